/*
 * Tests static file serving over HTTP against a temporary directory tree that holds ordinary
 * files, listings, symlinks and a secret placed beside the served root. Most tests build a request
 * in memory, pass it through the router and inspect the recorded response. Tables drive the
 * conditional and range headers, the path handling and the extension lookup. A further fixture
 * puts the same router behind a real loopback server, so that percent-encoded paths go through the
 * server's own decoding. Expected dates, lengths and ranges all derive from hello.txt, with its 11
 * bytes and fixed modification time.
 */
#include "http/static_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "http/raw_client.hpp"
#include "http/recorder.hpp"
#include "http/router.hpp"
#include "http/server.hpp"

namespace {

namespace fs = std::filesystem;

// Parent directories come first because ofstream does not create them. The stream is a temporary,
// so it is flushed and closed when the statement ends and the file is complete before the caller
// goes on. An existing file is overwritten.
void WriteFile(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

// A temporary tree:
//   outside/secret.txt           not below the served root
//   root/hello.txt               "hello world", modified at kMtime
//   root/page                    HTML without an extension
//   root/site/index.html
//   root/list/<names needing escapes>, root/list/sub/
//   root/escape -> ../outside/secret.txt, root/outdir -> ../outside
//   root/inner -> hello.txt
class StaticFilesTest : public testing::Test {
 protected:
  // The dates in the conditional table are written around this value, so changing it means
  // changing those rows and the Last-Modified check too.
  static constexpr std::time_t kMtime = 1700000000;  // Tue, 14 Nov 2023 22:13:20 GMT

  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/static_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    root_ = dir_ / "root";
    WriteFile(dir_ / "outside" / "secret.txt", "TOP SECRET");
    WriteFile(root_ / "hello.txt", "hello world");
    utimbuf times{kMtime, kMtime};
    // Has to follow the write, which would otherwise set the modification time to the present.
    utime((root_ / "hello.txt").c_str(), &times);
    WriteFile(root_ / "page", "<!DOCTYPE html><p>hi</p>");
    WriteFile(root_ / "site" / "index.html", "<html>index</html>");
    WriteFile(root_ / "list" / "a b.txt", "1");
    WriteFile(root_ / "list" / "<b>&\"q'.txt", "2");
    fs::create_directories(root_ / "list" / "sub");
    // Relative link targets resolve from the directory holding the link, so this one leads from
    // root/ up to dir_ and down into outside/. The link itself lies below the root, so checking
    // only the request path would not reveal that it leaves the tree.
    fs::create_symlink("../outside/secret.txt", root_ / "escape");
    fs::create_symlink("../outside", root_ / "outdir");
    fs::create_symlink("hello.txt", root_ / "inner");

    router_.Handle("/static/", http::StaticFiles("/static/", root_.string()));
    router_.Handle("/", [](http::ResponseWriter& w, const http::Request&) {
      http::Error(w, "404 page not found", 404);
    });
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Serves a request whose path is already decoded, through the router.
  std::unique_ptr<http::ResponseRecorder> Get(const std::string& path,
                                              std::vector<std::pair<std::string, std::string>> headers = {},
                                              const std::string& method = "GET") {
    http::Request r;
    r.method = method;
    // Nothing here decodes percent escapes, which is why the encoded traversal attempts go through
    // a socket instead.
    r.path = path;
    r.target = path;
    for (auto& [k, v] : headers) r.headers.Add(k, v);
    auto w = std::make_unique<http::ResponseRecorder>();
    router_.ServeHTTP(*w, r);
    return w;
  }

  // root_ is a child of dir_, so removing dir_ clears both the served files and the secret next to
  // them.
  fs::path dir_, root_;
  http::Router router_;
};

TEST_F(StaticFilesTest, ServesAFileWithTypeLengthAndDate) {
  auto w = Get("/static/hello.txt");
  EXPECT_EQ(w->Status(), 200);
  EXPECT_EQ(w->Body(), "hello world");
  EXPECT_EQ(w->HeaderFields().Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w->HeaderFields().Get("Content-Length"), "11");
  EXPECT_EQ(w->HeaderFields().Get("Last-Modified"), "Tue, 14 Nov 2023 22:13:20 GMT");
  EXPECT_EQ(w->HeaderFields().Get("Accept-Ranges"), "bytes");
}

TEST_F(StaticFilesTest, UnknownExtensionIsSniffed) {
  // The name has no extension to look up, so the type has to come from the content, which begins
  // with an HTML doctype.
  auto w = Get("/static/page");
  EXPECT_EQ(w->Status(), 200);
  EXPECT_EQ(w->HeaderFields().Get("Content-Type"), "text/html; charset=utf-8");
}

TEST_F(StaticFilesTest, HeadSendsNoBody) {
  auto w = Get("/static/hello.txt", {}, "HEAD");
  EXPECT_EQ(w->Status(), 200);
  // HEAD reports the length a GET would send, here 11, although no body follows.
  EXPECT_EQ(w->HeaderFields().Get("Content-Length"), "11");
  EXPECT_EQ(w->Body(), "");
}

// One set of request headers for hello.txt and the answer it should get. The headers are a list so
// that a row can combine two, as Range with If-Range does.
struct ConditionalCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> headers;
  int status;
  std::string body;
  std::string content_range;
};

class StaticConditionalTest : public StaticFilesTest,
                              public testing::WithParamInterface<ConditionalCase> {};

TEST_P(StaticConditionalTest, Answers) {
  const ConditionalCase& c = GetParam();
  auto w = Get("/static/hello.txt", c.headers);
  EXPECT_EQ(w->Status(), c.status);
  EXPECT_EQ(w->Body(), c.body);
  EXPECT_EQ(w->HeaderFields().Get("Content-Range"), c.content_range);
  // A 304 carries no content, so the headers describing content must be absent, not merely blank.
  if (c.status == 304) {
    EXPECT_FALSE(w->HeaderFields().Has("Content-Type"));
    EXPECT_FALSE(w->HeaderFields().Has("Content-Length"));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, StaticConditionalTest,
    testing::Values(
        ConditionalCase{"NotModifiedSameDate",
                        {{"If-Modified-Since", "Tue, 14 Nov 2023 22:13:20 GMT"}}, 304, "", ""},
        ConditionalCase{"NotModifiedLaterDate",
                        {{"If-Modified-Since", "Wed, 15 Nov 2023 00:00:00 GMT"}}, 304, "", ""},
        ConditionalCase{"ModifiedSinceOlderDate",
                        {{"If-Modified-Since", "Tue, 14 Nov 2023 22:13:19 GMT"}}, 200,
                        "hello world", ""},
        ConditionalCase{"UnparsableDateIgnored", {{"If-Modified-Since", "yesterday"}}, 200,
                        "hello world", ""},
        ConditionalCase{"UnmodifiedSinceFails",
                        {{"If-Unmodified-Since", "Mon, 13 Nov 2023 00:00:00 GMT"}}, 412, "", ""},
        ConditionalCase{"RangeStart", {{"Range", "bytes=0-4"}}, 206, "hello", "bytes 0-4/11"},
        ConditionalCase{"RangeOpenEnd", {{"Range", "bytes=6-"}}, 206, "world", "bytes 6-10/11"},
        ConditionalCase{"RangeSuffix", {{"Range", "bytes=-5"}}, 206, "world", "bytes 6-10/11"},
        ConditionalCase{"RangeEndClamped", {{"Range", "bytes=6-100"}}, 206, "world",
                        "bytes 6-10/11"},
        ConditionalCase{"RangeBeyondEnd", {{"Range", "bytes=20-"}}, 416,
                        "invalid range: failed to overlap\n", "bytes */11"},
        ConditionalCase{"RangeGarbage", {{"Range", "bytes=a-b"}}, 416, "invalid range\n", ""},
        ConditionalCase{"RangeWrongUnit", {{"Range", "lines=1-2"}}, 416, "invalid range\n", ""},
        ConditionalCase{"RangeReversed", {{"Range", "bytes=5-1"}}, 416, "invalid range\n", ""},
        ConditionalCase{"SeveralRangesGetWholeFile", {{"Range", "bytes=0-1,4-5"}}, 200,
                        "hello world", ""},
        ConditionalCase{"IfRangeMatching",
                        {{"Range", "bytes=0-4"}, {"If-Range", "Tue, 14 Nov 2023 22:13:20 GMT"}},
                        206, "hello", "bytes 0-4/11"},
        ConditionalCase{"IfRangeStale",
                        {{"Range", "bytes=0-4"}, {"If-Range", "Mon, 13 Nov 2023 00:00:00 GMT"}},
                        200, "hello world", ""}),
    [](const testing::TestParamInfo<ConditionalCase>& i) { return std::string(i.param.name); });

struct PathCase {
  const char* name;
  std::string path;
  int status;
  // Holds the Location header when status is 301 and the exact body otherwise.
  std::string body_or_location;
};

class StaticPathTest : public StaticFilesTest, public testing::WithParamInterface<PathCase> {};

TEST_P(StaticPathTest, Answers) {
  const PathCase& c = GetParam();
  auto w = Get(c.path);
  EXPECT_EQ(w->Status(), c.status);
  if (c.status == 301) {
    EXPECT_EQ(w->HeaderFields().Get("Location"), c.body_or_location);
  } else {
    EXPECT_EQ(w->Body(), c.body_or_location);
  }
  // Checked for every row, redirects included, since their bodies are not compared above.
  EXPECT_EQ(w->Body().find("TOP SECRET"), std::string::npos);
}

// "/static/index.html" redirects although the root holds no such file, so that redirect cannot
// depend on the file existing. "FileBelowAFile" uses a regular file as a directory, a different
// system error from a missing name, yet still a 404. The "NulByte" string needs its explicit
// length, 17 + 1 + 4 = 22, because construction from a plain literal would stop at the zero byte
// and request hello.txt itself.
INSTANTIATE_TEST_SUITE_P(
    Table, StaticPathTest,
    testing::Values(
        PathCase{"Missing", "/static/nope.css", 404, "404 page not found\n"},
        PathCase{"MissingInMissingDir", "/static/no/such/file", 404, "404 page not found\n"},
        PathCase{"FileBelowAFile", "/static/hello.txt/x", 404, "404 page not found\n"},
        PathCase{"DirectoryGetsSlash", "/static/list", 301, "/static/list/"},
        PathCase{"FileLosesSlash", "/static/hello.txt/", 301, "/static/hello.txt"},
        PathCase{"IndexNamedRedirectsToDir", "/static/site/index.html", 301, "/static/site/"},
        PathCase{"RootIndexNamedRedirects", "/static/index.html", 301, "/static/"},
        PathCase{"DirectoryIndex", "/static/site/", 200, "<html>index</html>"},
        PathCase{"LinkInsideServed", "/static/inner", 200, "hello world"},
        PathCase{"LinkOutsideRefused", "/static/escape", 404, "404 page not found\n"},
        PathCase{"LinkedDirOutsideRefused", "/static/outdir/secret.txt", 404,
                 "404 page not found\n"},
        PathCase{"DotDotCleanedByRouter", "/static/../outside/secret.txt", 301,
                 "/outside/secret.txt"},
        PathCase{"Backslash", "/static/..\\outside\\secret.txt", 400, "invalid URL path\n"},
        PathCase{"NulByte", std::string("/static/hello.txt\0.png", 22), 400,
                 "invalid URL path\n"}),
    [](const testing::TestParamInfo<PathCase>& i) { return std::string(i.param.name); });

// Each name is escaped twice over: percent-encoded in the link, then HTML-escaped in both link and
// text. Thus & stays unencoded in the URL but appears as &amp;, while a quote is %22 in the link
// and &#34; in the text. Entries are sorted by name with directories mixed in, so "<" comes before
// "a". The links are relative, which is why a directory URL needs its trailing slash: from
// "/static/list", "sub/" would resolve to "/static/sub/".
TEST_F(StaticFilesTest, DirectoryListingEscapesNames) {
  auto w = Get("/static/list/");
  EXPECT_EQ(w->Status(), 200);
  EXPECT_EQ(w->HeaderFields().Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(w->Body(),
            "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n"
            "<a href=\"%3Cb%3E&amp;%22q%27.txt\">&lt;b&gt;&amp;&#34;q&#39;.txt</a>\n"
            "<a href=\"a%20b.txt\">a b.txt</a>\n"
            "<a href=\"sub/\">sub/</a>\n"
            "</pre>\n");
}

TEST_F(StaticFilesTest, PrefixAloneListsTheRoot) {
  // The root has no index.html, so this produces a listing, unlike "/static/site/".
  auto w = Get("/static/");
  EXPECT_EQ(w->Status(), 200);
  EXPECT_NE(w->Body().find("<a href=\"hello.txt\">hello.txt</a>"), std::string::npos);
  EXPECT_NE(w->Body().find("<a href=\"site/\">site/</a>"), std::string::npos);
}

TEST_F(StaticFilesTest, LargeFileArrivesWhole) {
  std::string big(300 * 1024, '\0');
  // The pattern repeats every 26 bytes, which divides no power of two, so a repeated or swapped
  // block of such a size would show up in the comparison.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  WriteFile(root_ / "big.txt", big);
  auto w = Get("/static/big.txt");
  EXPECT_EQ(w->Status(), 200);
  EXPECT_EQ(w->HeaderFields().Get("Content-Length"), std::to_string(big.size()));
  EXPECT_EQ(w->Body(), big);
}

// Encoded traversal attempts as they come over the wire, decoded by the server.
class StaticOverTheWireTest : public StaticFilesTest,
                              public testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    // The base builds the tree and registers the routes first, so the server starts with a
    // complete router.
    StaticFilesTest::SetUp();
    server_ = std::make_unique<http::Server>(router_.AsHandler());
    // Port 0 lets the system pick a free port, which the tests read back through Port().
    ASSERT_TRUE(server_->Listen("127.0.0.1", 0));
    serve_ = std::thread([this] { (void)server_->Serve(); });
  }
  void TearDown() override {
    // The server is stopped and its thread joined before the base deletes the tree, so no request
    // can be running while files disappear. Joining first would wait on a server nobody had told
    // to stop.
    server_->Stop();
    serve_.join();
    StaticFilesTest::TearDown();
  }
  std::unique_ptr<http::Server> server_;
  std::thread serve_;
};

// Any status but 200 passes, since an attempt may be redirected, rejected or not found. A response
// is still required, so a dropped connection fails. For the passwd path the status is the check
// that matters, as that file would not contain the secret's text.
TEST_P(StaticOverTheWireTest, NeverServesTheSecret) {
  httptest::RawConn c(server_->Port());
  ASSERT_TRUE(c.Send(std::string("GET ") + GetParam() + " HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_NE(r->status, 200);
  EXPECT_EQ(r->body.find("TOP SECRET"), std::string::npos);
}

// The escapes %2e, %2f and %5c stand for dot, slash and backslash, tried in both letter cases and
// partly mixed with plain characters. The two link paths need no encoding.
INSTANTIATE_TEST_SUITE_P(Attempts, StaticOverTheWireTest,
                         testing::Values("/static/%2e%2e/outside/secret.txt",
                                         "/static/..%2foutside%2fsecret.txt",
                                         "/static/%2E%2E%2Foutside/secret.txt",
                                         "/static/..%5coutside%5csecret.txt",
                                         "/static/escape", "/static/outdir/secret.txt",
                                         "/static/%2e%2e%2f%2e%2e%2f%2e%2e%2fetc/passwd"));

// Shows that the server does deliver files, so the refusals above cannot pass merely because
// nothing is served. TEST_F has no parameter, so GetParam must not be called here.
TEST_F(StaticOverTheWireTest, ServesAFileOverTheWire) {
  httptest::RawConn c(server_->Port());
  ASSERT_TRUE(c.Send("GET /static/hello.txt HTTP/1.1\r\nHost: t\r\nRange: bytes=6-\r\n\r\n"));
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 206);
  EXPECT_EQ(r->body, "world");
}

struct TypeCase {
  const char* name;
  const char* type;
};

class ContentTypeByExtensionTest : public testing::TestWithParam<TypeCase> {};

TEST_P(ContentTypeByExtensionTest, Maps) {
  EXPECT_EQ(http::ContentTypeByExtension(GetParam().name), GetParam().type);
}

// "A.JS" shows that case is ignored. In "dir.d/file" the dot belongs to the directory, so the file
// counts as having no extension.
INSTANTIATE_TEST_SUITE_P(Extensions, ContentTypeByExtensionTest,
                         testing::Values(TypeCase{"a.css", "text/css; charset=utf-8"},
                                         TypeCase{"A.JS", "text/javascript; charset=utf-8"},
                                         TypeCase{"x.svg", "image/svg+xml"},
                                         TypeCase{"x.woff2", "font/woff2"},
                                         TypeCase{"x.json", "application/json"},
                                         TypeCase{"x.unknown", ""}, TypeCase{"noext", ""},
                                         TypeCase{"dir.d/file", ""}));

}  // namespace
