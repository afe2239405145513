// app/health.hpp: the health and readiness answers for load balancers and
// orchestrators, on the main port.
//
// Both are outside the origin policy and answer as text/plain with
// Cache-Control: no-store, to GET and HEAD (other methods: 405).
//   /healthz  200 "ok" while the process serves; touches nothing else and
//             logs nothing.
//   /readyz   200 "ready" when `ping` succeeds (the database, within 1 s),
//             else 503 "not ready"; 503 from MarkDraining() on. A change of
//             readiness is logged once, not every probe.
//
// Thread-safe.
#pragma once

#include <functional>

#include "common/error.hpp"
#include "http/types.hpp"

namespace app {

http::Handler HealthzHandler();
http::Handler ReadyzHandler(std::function<common::Status()> ping);

// The process is shutting down: /readyz answers 503 from now on.
void MarkDraining();
bool IsDraining();

}  // namespace app
