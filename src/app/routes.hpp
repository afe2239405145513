// app/routes.hpp: the route table of the service.
//
//   /static/                        static files from the directory "static"
//   /                               "/" -> 301 to the product page, "/testbot"
//                                   -> the test page, else 404
//   /iframe                         the widget page
//   /api/ai-chat/message            the chat message endpoint
//   /api/ai-chat/track-conversion   the conversion tracking endpoint
//   /healthz, /readyz               health and readiness (app/health.hpp),
//                                   when their handlers are set
//
// Every route is counted in the metrics (app/observe.hpp); the chat endpoint
// also counts its turns. The handlers come in a RouteHandlers record so tests can build the table
// with stand-ins; ServiceHandlers() gives the real ones. The router is built
// at start-up and only read afterwards.
//
//   http::Router router;
//   app::RegisterStaticRoute(router);
//   auto templates = app::LoadTemplatesOrExit();
//   app::RegisterRoutes(router, app::ServiceHandlers(mode, templates));
#pragma once

#include <memory>
#include <string>

#include "http/router.hpp"
#include "http/types.hpp"

namespace web {
class TemplateSet;
}

namespace app {

struct RouteHandlers {
  http::Handler test_page;         // /testbot
  http::Handler iframe;            // /iframe
  http::Handler chat_message;      // /api/ai-chat/message
  http::Handler track_conversion;  // /api/ai-chat/track-conversion
  http::Handler healthz;           // /healthz (not registered when empty)
  http::Handler readyz;            // /readyz (not registered when empty)
};

// The real handlers: the pages get the run mode and the parsed templates;
// readiness pings the process-wide pool with a 1 s limit.
RouteHandlers ServiceHandlers(const std::string& mode,
                              std::shared_ptr<const web::TemplateSet> templates);

// "/static/" -> http::StaticFiles("/static/", static_dir).
void RegisterStaticRoute(http::Router& router, const std::string& static_dir = "static");

// "/", "/iframe", "/api/ai-chat/message", "/api/ai-chat/track-conversion",
// then "/healthz" and "/readyz" when set.
void RegisterRoutes(http::Router& router, const RouteHandlers& handlers);

// The "/" handler: "/" exactly -> 301 to common::kProductPageURL, "/testbot"
// exactly -> test_page, anything else 404 "404 page not found".
http::Handler RootHandler(http::Handler test_page);

}  // namespace app
