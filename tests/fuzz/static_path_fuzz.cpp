// Path cleaning and the static file handler behind the router, on arbitrary
// request targets and range/date headers. Never crashes, and
//  - CleanPath gives a rooted path without empty, "." or ".." elements, keeps
//    a trailing slash, and is idempotent;
//  - nothing outside the served directory is ever sent: not a file beside
//    it, not one behind a symbolic link pointing out, not one in a sibling
//    directory whose name begins with the root's;
//  - a redirect stays on this site (one leading '/', no "//" or "/\" start)
//    and the path of its Location holds no control byte, blank or non-ASCII
//    byte.
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "http/recorder.hpp"
#include "http/router.hpp"
#include "http/static_files.hpp"

namespace {

constexpr std::string_view kSecret = "OUTSIDE-THE-ROOT";

std::string g_base;  // temporary directory holding root/, root-evil/ and secret.txt

void Write(const std::string& path, std::string_view text) { std::ofstream(path) << text; }

void MakeTree() {
  char tmpl[] = "/tmp/velto-fuzz-static-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) std::abort();
  g_base = tmpl;
  const std::string root = g_base + "/root";
  ::mkdir(root.c_str(), 0755);
  ::mkdir((root + "/sub").c_str(), 0755);
  ::mkdir((root + "/empty").c_str(), 0755);
  ::mkdir((g_base + "/root-evil").c_str(), 0755);
  Write(g_base + "/secret.txt", kSecret);
  Write(g_base + "/root-evil/x.txt", kSecret);
  Write(root + "/a.txt", "hello from a\n");
  Write(root + "/page.html", "<!doctype html><p>page</p>");
  Write(root + "/sub/index.html", "<p>sub index</p>");
  Write(root + "/sub/style.css", "body{color:red}");
  Write(root + "/noext", "\x89PNG\r\n\x1a\n....");
  (void)::symlink("../secret.txt", (root + "/link-out").c_str());
  (void)::symlink("..", (root + "/up").c_str());
  (void)::symlink("../root-evil", (root + "/evil").c_str());
  (void)::symlink("a.txt", (root + "/link-in").c_str());
  std::atexit([] {
    const std::string cmd = "rm -rf '" + g_base + "'";
    (void)std::system(cmd.c_str());
  });
}

const http::Router& Routes() {
  static const http::Router r = [] {
    http::Router router;
    router.Handle("/static/", http::StaticFiles("/static/", g_base + "/root"));
    router.Handle("/", [](http::ResponseWriter& w, const http::Request&) { w.Write("home"); });
    return router;
  }();
  return r;
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The server's decoding of the path of a request target.
std::optional<std::string> Unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size() || Hex(s[i + 1]) < 0 || Hex(s[i + 2]) < 0) return std::nullopt;
    out.push_back(static_cast<char>(Hex(s[i + 1]) * 16 + Hex(s[i + 2])));
    i += 2;
  }
  return out;
}

void CheckClean(std::string_view in) {
  const std::string c = http::CleanPath(in);
  if (c.empty() || c[0] != '/') FUZZ_FAIL();
  if (c.find("//") != std::string::npos || c.find("/./") != std::string::npos ||
      c.find("/../") != std::string::npos || c.ends_with("/.") || c.ends_with("/..")) {
    FUZZ_FAIL();
  }
  if (c != "/" && c.ends_with('/') != (!in.empty() && in.back() == '/')) FUZZ_FAIL();
  if (http::CleanPath(c) != c) FUZZ_FAIL();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  MakeTree();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  static constexpr const char* kMethods[] = {"GET", "HEAD", "POST", "OPTIONS"};
  const std::string method = kMethods[in.ConsumeIntegralInRange<int>(0, 3)];
  const std::string range = in.ConsumeBool() ? in.ConsumeRandomLengthString(48) : "";
  const std::string since = in.ConsumeBool() ? in.ConsumeRandomLengthString(40) : "";
  std::string target = in.ConsumeRemainingBytesAsString();
  CheckClean(target);

  // A request line carries no control byte or blank; the path begins with '/'.
  for (char& c : target) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) c = '_';
  }
  if (!target.starts_with('/')) target = "/static/" + target;
  http::Request r;
  r.method = method;
  r.target = target;
  const std::size_t q = target.find('?');
  if (q != std::string::npos) r.raw_query = target.substr(q + 1);
  auto path = Unescape(std::string_view(target).substr(0, q));
  if (!path || !path->starts_with('/')) return 0;
  r.path = *path;
  r.host = "chat.example";
  if (!range.empty()) r.headers.Add("Range", range);
  if (!since.empty()) r.headers.Add("If-Modified-Since", since);
  CheckClean(r.path);

  http::ResponseRecorder w;
  Routes().ServeHTTP(w, r);
  if (w.Body().find(kSecret) != std::string::npos) FUZZ_FAIL();
  const int status = w.Status();
  if (status == 301) {
    const std::string loc = w.Header().Get("Location");
    if (!loc.starts_with('/') || loc.starts_with("//") || loc.starts_with("/\\")) FUZZ_FAIL();
    // The path part is escaped; the query goes back as the client sent it.
    for (unsigned char c : std::string_view(loc).substr(0, loc.find('?'))) {
      if (c <= 0x20 || c >= 0x7f) FUZZ_FAIL();
    }
  }
  if (status >= 500) FUZZ_FAIL();  // nothing here is a server fault
  return 0;
}
