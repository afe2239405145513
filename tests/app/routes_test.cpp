#include "app/routes.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "http/recorder.hpp"

namespace {

// The name is captured by copy because the handler outlives this call.
http::Handler Named(std::string name) {
  return [name](http::ResponseWriter& w, const http::Request&) { w.Write(name); };
}

// `name` becomes the suffix of the generated test name, so it must be unique in the table and made
// of characters googletest accepts there.
struct RouteCase {
  const char* name;
  const char* method;
  std::string path;
  int status;
  std::string body_or_location;  // body, or Location for 301
};

// The service's route table with stand-in handlers and a scratch static dir.
class RoutesTest : public testing::TestWithParam<RouteCase> {
 protected:
  // Runs once before the first case; the cases only read the directory, so they can share it.
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/routes_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    static_dir_ = new std::filesystem::path(tmpl);
    std::filesystem::create_directories(*static_dir_ / "css");
    std::ofstream(*static_dir_ / "css" / "w.css") << "body{}";
  }
  static void TearDownTestSuite() {
    std::filesystem::remove_all(*static_dir_);
    delete static_dir_;
  }
  // googletest constructs a new fixture for each case, so no router state carries over.
  // static_dir_ is already set by then.
  RoutesTest() {
    app::RegisterStaticRoute(router_, static_dir_->string());
    app::RegisterRoutes(router_, {.test_page = Named("testbot"),
                                  .iframe = Named("iframe"),
                                  .chat_message = Named("chat"),
                                  .track_conversion = Named("conversion")});
  }
  // Owned by the suite: allocated in SetUpTestSuite and deleted in TearDownTestSuite.
  static std::filesystem::path* static_dir_;
  http::Router router_;
};
std::filesystem::path* RoutesTest::static_dir_ = nullptr;

TEST_P(RoutesTest, Routes) {
  const RouteCase& c = GetParam();
  http::Request r;
  r.method = c.method;
  r.path = c.path;
  // No path in the table has a query string, so target and path are the same.
  r.target = c.path;
  http::ResponseRecorder w;
  router_.ServeHTTP(w, r);
  EXPECT_EQ(w.Status(), c.status);
  // For a 301 only the Location is compared; the body is left unchecked.
  if (c.status == 301) {
    EXPECT_EQ(w.HeaderFields().Get("Location"), c.body_or_location);
  } else {
    EXPECT_EQ(w.Body(), c.body_or_location);
  }
}

// The trailing slash matters in both directions: "/testbot/" does not match "/testbot" and gives
// 404, while "/static" redirects to "/static/". The POST, OPTIONS and GET rows expect routing to
// ignore the method, which leaves any method check to the handlers.
INSTANTIATE_TEST_SUITE_P(
    Table, RoutesTest,
    testing::Values(
        RouteCase{"RootRedirectsToProductPage", "GET", "/", 301, "https://velto.chat/"},
        RouteCase{"RootRedirectsForPostToo", "POST", "/", 301, "https://velto.chat/"},
        RouteCase{"TestPage", "GET", "/testbot", 200, "testbot"},
        RouteCase{"TestPageWithSlashIs404", "GET", "/testbot/", 404, "404 page not found\n"},
        RouteCase{"Iframe", "GET", "/iframe", 200, "iframe"},
        RouteCase{"IframeAnyMethod", "OPTIONS", "/iframe", 200, "iframe"},
        RouteCase{"IframeWithSlashIs404", "GET", "/iframe/", 404, "404 page not found\n"},
        RouteCase{"ChatMessage", "POST", "/api/ai-chat/message", 200, "chat"},
        RouteCase{"ChatMessageGetReachesHandler", "GET", "/api/ai-chat/message", 200, "chat"},
        RouteCase{"TrackConversion", "POST", "/api/ai-chat/track-conversion", 200, "conversion"},
        RouteCase{"StaticFile", "GET", "/static/css/w.css", 200, "body{}"},
        RouteCase{"StaticWithoutSlash", "GET", "/static", 301, "/static/"},
        RouteCase{"StaticMissing", "GET", "/static/nope.js", 404, "404 page not found\n"},
        RouteCase{"Unknown", "GET", "/favicon.ico", 404, "404 page not found\n"}),
    [](const testing::TestParamInfo<RouteCase>& i) { return std::string(i.param.name); });

}  // namespace
