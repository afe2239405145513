// app/observe.hpp: the metrics of the routes, taken around their handlers so
// that the handlers themselves need no counting code.
//
// Observed counts every request of a route by its status class. ObservedTurns
// (the chat endpoint) also counts each turn (every method but OPTIONS) by its
// outcome and answering mode, and times it: time to the first event and the
// whole turn for turns that streamed, with the open-streams gauge while the
// stream is written. The mode comes from metrics::TurnAnswered, called by the
// generation on the request's thread.
//
//   router.Handle("/iframe", app::Observed("/iframe", handlers.iframe));
#pragma once

#include <string>

#include "http/types.hpp"

namespace app {

http::Handler Observed(std::string route, http::Handler handler);
http::Handler ObservedTurns(std::string route, http::Handler handler);

}  // namespace app
