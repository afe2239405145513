/*
 * Sends hand-built requests through the router into a recorder, so routing and redirects are
 * checked without a server. Named gives each pattern a handler that writes its own name, and the
 * body then tells which pattern won. Redirect, CleanPath and EscapePath are also tested on their
 * own, because the table's 301 answers depend on cleaning and escaping.
 */
#include "http/router.hpp"

#include <gtest/gtest.h>

#include <string>

#include "http/recorder.hpp"

namespace {

// Takes the path as already decoded and sets just the fields named here; the rest keep their
// defaults. "/static" with "v=2" gives the target "/static/?v=2" only after the router redirects;
// here it is "/static?v=2".
http::Request MakeRequest(std::string method, std::string path, std::string query = "") {
  http::Request r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.raw_query = std::move(query);
  r.target = r.path + (r.raw_query.empty() ? "" : "?" + r.raw_query);
  return r;
}

http::Handler Named(std::string name) {
  // Captures name by value, because the handler outlives this call.
  return [name](http::ResponseWriter& w, const http::Request&) { w.Write(name); };
}

struct RouteCase {
  const char* name;
  const char* method;
  std::string path;
  std::string query;
  int status;
  std::string body_or_location;  // the handler's name for 200, the Location for 301
};

class RouterTest : public testing::TestWithParam<RouteCase> {
 protected:
  // "/static/" ends in a slash and covers a subtree, "/iframe" matches just itself, and "/"
  // catches what is left.
  RouterTest() {
    router_.Handle("/static/", Named("static"));
    router_.Handle("/", Named("root"));
    router_.Handle("/iframe", Named("iframe"));
    router_.Handle("/api/ai-chat/message", Named("chat"));
  }
  http::Router router_;
};

TEST_P(RouterTest, Routes) {
  const RouteCase& c = GetParam();
  http::ResponseRecorder w;
  router_.ServeHTTP(w, MakeRequest(c.method, c.path, c.query));
  EXPECT_EQ(w.Status(), c.status);
  // A redirect is judged by its Location and any other answer by its body, so one table column
  // serves both.
  if (c.status == 301) {
    EXPECT_EQ(w.HeaderFields().Get("Location"), c.body_or_location);
  } else {
    EXPECT_EQ(w.Body(), c.body_or_location);
  }
}

// An unclean path is redirected, not served: "/static/../iframe" answers 301 to "/iframe", so one
// resource keeps one URL, and the query is carried over. "/static" redirects to "/static/"
// although "/" would match it. The path is cleaned first and escaped afterwards: "/a b//c" becomes
// "/a b/c", then "/a%20b/c".
INSTANTIATE_TEST_SUITE_P(
    Table, RouterTest,
    testing::Values(
        RouteCase{"ExactPath", "GET", "/iframe", "", 200, "iframe"},
        RouteCase{"ExactPathAnyMethod", "DELETE", "/iframe", "", 200, "iframe"},
        RouteCase{"TrailingSlashFallsToRoot", "GET", "/iframe/", "", 200, "root"},
        RouteCase{"LongerExactPath", "POST", "/api/ai-chat/message", "", 200, "chat"},
        RouteCase{"ExactPathDoesNotTakeChildren", "POST", "/api/ai-chat/message/x", "", 200, "root"},
        RouteCase{"PrefixItself", "GET", "/static/", "", 200, "static"},
        RouteCase{"UnderPrefix", "GET", "/static/css/a.css", "", 200, "static"},
        RouteCase{"CatchAll", "GET", "/anything/else", "", 200, "root"},
        RouteCase{"Root", "POST", "/", "", 200, "root"},
        RouteCase{"PrefixWithoutSlashRedirects", "GET", "/static", "", 301, "/static/"},
        RouteCase{"PrefixRedirectKeepsQuery", "GET", "/static", "v=2", 301, "/static/?v=2"},
        RouteCase{"DoubleSlash", "GET", "/static//css/a.css", "", 301, "/static/css/a.css"},
        RouteCase{"DotSegment", "GET", "/static/./a.css", "", 301, "/static/a.css"},
        RouteCase{"DotDotLeavesPrefix", "GET", "/static/../iframe", "q=1", 301, "/iframe?q=1"},
        RouteCase{"DotDotAboveRoot", "GET", "/../../etc/passwd", "", 301, "/etc/passwd"},
        RouteCase{"TrailingDotDot", "GET", "/static/..", "", 301, "/"},
        RouteCase{"CleanedPathIsEscaped", "GET", "/a b//c", "", 301, "/a%20b/c"}),
    [](const testing::TestParamInfo<RouteCase>& i) { return std::string(i.param.name); });

TEST(RouterNotFoundTest, NoMatchingPatternIs404PlainText) {
  http::Router router;
  // No "/" is registered, so nothing catches the unknown path.
  router.Handle("/iframe", Named("iframe"));
  http::ResponseRecorder w;
  router.ServeHTTP(w, MakeRequest("GET", "/nope"));
  EXPECT_EQ(w.Status(), 404);
  EXPECT_EQ(w.Body(), "404 page not found\n");
  EXPECT_EQ(w.HeaderFields().Get("Content-Type"), "text/plain; charset=utf-8");
}

TEST(RouterNotFoundTest, LongestPrefixWins) {
  http::Router router;
  // Registered shortest first, so a router that took the first match would answer "root".
  router.Handle("/", Named("root"));
  router.Handle("/a/", Named("a"));
  router.Handle("/a/b/", Named("ab"));
  http::ResponseRecorder w;
  router.ServeHTTP(w, MakeRequest("GET", "/a/b/c"));
  EXPECT_EQ(w.Body(), "ab");
}

TEST(RedirectTest, GetGetsALinkBodyOtherMethodsNone) {
  http::ResponseRecorder get;
  http::Redirect(get, MakeRequest("GET", "/"), "https://velto.chat/?a=<b>", 301);
  EXPECT_EQ(get.Status(), 301);
  EXPECT_EQ(get.HeaderFields().Get("Location"), "https://velto.chat/?a=<b>");
  EXPECT_EQ(get.HeaderFields().Get("Content-Type"), "text/html; charset=utf-8");
  // The Location holds the URL as given, while the body is HTML and must escape "<b>", or the
  // browser would read it as markup.
  EXPECT_EQ(get.Body(), "<a href=\"https://velto.chat/?a=&lt;b&gt;\">Moved Permanently</a>.\n\n");

  http::ResponseRecorder post;
  http::Redirect(post, MakeRequest("POST", "/"), "https://velto.chat/", 301);
  EXPECT_EQ(post.Status(), 301);
  EXPECT_EQ(post.HeaderFields().Get("Location"), "https://velto.chat/");
  EXPECT_EQ(post.Body(), "");
}

TEST(RedirectTest, RelativeTargetIsResolvedAgainstTheRequestDirectory) {
  http::ResponseRecorder w;
  // Resolved against the directory "/static/sub/": "/static/sub/../x/" cleans to "/static/x/",
  // with its trailing slash kept.
  http::Redirect(w, MakeRequest("GET", "/static/sub/index.html"), "../x/", 302);
  EXPECT_EQ(w.HeaderFields().Get("Location"), "/static/x/");
}

struct PathCase {
  const char* in;
  const char* out;
};

class CleanPathTest : public testing::TestWithParam<PathCase> {};

TEST_P(CleanPathTest, Cleans) { EXPECT_EQ(http::CleanPath(GetParam().in), GetParam().out); }

// A trailing slash survives cleaning ("/a/b/../" gives "/a/"), but a final dot does not add one
// ("/a/./b/." gives "/a/b"). Climbing above the root stops there, and "..." is an ordinary name.
INSTANTIATE_TEST_SUITE_P(Paths, CleanPathTest,
                         testing::Values(PathCase{"", "/"}, PathCase{"/", "/"},
                                         PathCase{"a/b", "/a/b"}, PathCase{"/a/b/", "/a/b/"},
                                         PathCase{"//a///b", "/a/b"}, PathCase{"/a/./b/.", "/a/b"},
                                         PathCase{"/a/../../b", "/b"}, PathCase{"/a/b/../", "/a/"},
                                         PathCase{"/..", "/"}, PathCase{"/.../x", "/.../x"}));

TEST(EscapePathTest, EscapesWhatAURLPathCannotHold) {
  // Escaping works on bytes: the two UTF-8 bytes of "ü" become %C3%BC. An unescaped "?" or "#"
  // would end the path, and a raw CR LF would break the Location field.
  EXPECT_EQ(http::EscapePath("/a b/ü?#%\r\n"), "/a%20b/%C3%BC%3F%23%25%0D%0A");
  EXPECT_EQ(http::EscapePath("/a-b_c.d~e/$&+,:;=@"), "/a-b_c.d~e/$&+,:;=@");
}

}  // namespace
