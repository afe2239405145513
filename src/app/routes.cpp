#include "app/routes.hpp"

#include <chrono>
#include <utility>

#include "app/health.hpp"
#include "app/observe.hpp"
#include "app/pages.hpp"
#include "common/deployment.hpp"
#include "db/first_writes.hpp"
#include "db/pool.hpp"
#include "handlers/chat.hpp"
#include "handlers/conversion.hpp"
#include "http/static_files.hpp"

namespace app {

RouteHandlers ServiceHandlers(const std::string& mode,
                              std::shared_ptr<const web::TemplateSet> templates) {
  auto pages = std::make_shared<const Pages>(PagesConfig{
      .templates = std::move(templates), .environment = mode, .get_bot = {}, .get_history = {}});
  RouteHandlers h;
  h.test_page = [pages](http::ResponseWriter& w, const http::Request& r) {
    pages->HandleTestBot(w, r);
  };
  h.iframe = [pages](http::ResponseWriter& w, const http::Request& r) {
    pages->HandleIframe(w, r);
  };
  h.chat_message = handlers::HandleChatMessage;
  h.track_conversion = handlers::HandleConversionTrack;
  h.healthz = HealthzHandler();
  h.readyz = ReadyzHandler([] { return db::CheckReady(db::DB(), std::chrono::seconds(1)); });
  return h;
}

void RegisterStaticRoute(http::Router& router, const std::string& static_dir) {
  router.Handle("/static/", Observed("/static/", http::StaticFiles("/static/", static_dir)));
}

void RegisterRoutes(http::Router& router, const RouteHandlers& handlers) {
  // One handler takes every other path; the test page is counted apart
  // from the redirect and the 404s.
  const http::Handler root = RootHandler(handlers.test_page);
  router.Handle("/", [asRoot = Observed("/", root), asTestPage = Observed("/testbot", root)](
                         http::ResponseWriter& w, const http::Request& r) {
    if (r.path == "/testbot") {
      asTestPage(w, r);
    } else {
      asRoot(w, r);
    }
  });
  router.Handle("/iframe", Observed("/iframe", handlers.iframe));
  router.Handle("/api/ai-chat/message", ObservedTurns("/api/ai-chat/message", handlers.chat_message));
  router.Handle("/api/ai-chat/track-conversion",
                Observed("/api/ai-chat/track-conversion", handlers.track_conversion));
  if (handlers.healthz) router.Handle("/healthz", Observed("/healthz", handlers.healthz));
  if (handlers.readyz) router.Handle("/readyz", Observed("/readyz", handlers.readyz));
}

http::Handler RootHandler(http::Handler test_page) {
  // With an empty test_page, "/testbot" ends in the 404 branch instead of calling an empty
  // handler; "/testbot/" is a 404 too.
  return [test_page = std::move(test_page)](http::ResponseWriter& w, const http::Request& r) {
    if (r.path == "/") {
      http::Redirect(w, r, common::kProductPageURL, 301);
    } else if (r.path == "/testbot" && test_page) {
      test_page(w, r);
    } else {
      http::Error(w, "404 page not found", 404);
    }
  };
}

}  // namespace app
