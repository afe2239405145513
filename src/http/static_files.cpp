/*
 * Turns a URL path into a file below a root directory and writes it, a listing, a redirect or an
 * error. StaticFiles binds prefix and root into a handler that calls ServeFile for each request.
 * ServeFile checks the URL text first, then resolves links and compares the result with the
 * resolved root before it opens anything. ServeContent settles preconditions, content type and
 * range, in that order, before it writes the status, because headers changed later have no effect.
 */
#include "http/static_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "common/text.hpp"
#include "http/router.hpp"
#include "http/server.hpp"

namespace http {
namespace {

// The most that ServeContent reads from the file at a time; a shorter body gets a buffer of just
// its own length.
constexpr std::size_t kCopyChunk = 32 * 1024;

// Closes a descriptor when it goes out of scope.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    // A failed open leaves a negative number here, which callers test through get() and which must
    // not be closed.
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same number twice, and by the second time another thread may have been
  // given it for a different file.
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// The three date forms HTTP allows; nullopt for anything else.
std::optional<std::time_t> ParseHTTPDate(const std::string& s) {
  static constexpr const char* kForms[] = {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT",
                                           "%a %b %e %H:%M:%S %Y"};
  for (const char* form : kForms) {
    // Cleared for each form, so fields filled in by a failed attempt do not leak into the next.
    std::tm tm{};
    const char* end = strptime(s.c_str(), form, &tm);
    // strptime stops after the form is used up, so trailing text has to be ruled out here. timegm
    // reads the fields as UTC whatever the local time zone is.
    if (end != nullptr && *end == '\0') return timegm(&tm);
  }
  return std::nullopt;
}

// A path under the root as the operating system sees it, with every link
// resolved; nullopt (and errno) when it cannot be resolved.
std::optional<std::string> RealPath(const std::string& path) {
  // realpath requires room for PATH_MAX bytes. It also fails for a path that does not exist, which
  // is how a missing file reaches ErrorForErrno as ENOENT.
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

// Compares whole path components: for the root "/srv/www", "/srv/www/a" is inside, but
// "/srv/www2/a" is not, as '2' follows the shared prefix. The root "/" already ends in the
// separator and needs no such check. Both arguments must come from RealPath, since this is a plain
// text comparison.
bool Within(const std::string& real, const std::string& root_real) {
  return real == root_real || (real.starts_with(root_real) && real.size() > root_real.size() &&
                               (root_real == "/" || real[root_real.size()] == '/'));
}

// Pass errno on directly after the failing call, before anything else can overwrite it. An
// overlong name or a loop of links counts as not found.
void ErrorForErrno(ResponseWriter& w, int err) {
  if (err == ENOENT || err == ENOTDIR || err == ENAMETOOLONG || err == ELOOP) {
    Error(w, "404 page not found", 404);
  } else if (err == EACCES || err == EPERM) {
    Error(w, "403 Forbidden", 403);
  } else {
    Error(w, "500 Internal Server Error", 500);
  }
}

std::optional<std::int64_t> ParseInt(std::string_view s) {
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be a number: "12x" stops early, and a value too large for 64 bits sets ec.
  // A leading '-' is accepted, so callers check the sign themselves.
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

struct ByteRange {
  std::int64_t start;
  std::int64_t length;
};

// Keeps a malformed header (invalid) apart from a well-formed one that selects no byte of the file
// (no_overlap); only the latter is answered with the file's size in Content-Range.
enum class RangeError { none, invalid, no_overlap };

// "bytes=a-b, c-, -n" against a file of `size` bytes.
RangeError ParseRange(std::string_view header, std::int64_t size, std::vector<ByteRange>& out) {
  constexpr std::string_view kUnit = "bytes=";
  if (!header.starts_with(kUnit)) return RangeError::invalid;
  header.remove_prefix(kUnit.size());
  bool no_overlap = false;
  for (bool more = true; more;) {
    const std::size_t comma = header.find(',');
    std::string_view spec = common::TrimHTTPSpace(header.substr(0, comma));
    more = comma != std::string_view::npos;
    if (more) header.remove_prefix(comma + 1);
    // Empty list elements, as in "bytes=0-1,,4-5", are skipped.
    if (!spec.empty()) {
      const std::size_t dash = spec.find('-');
      if (dash == std::string_view::npos) return RangeError::invalid;
      std::string_view first = common::TrimHTTPSpace(spec.substr(0, dash));
      std::string_view last = common::TrimHTTPSpace(spec.substr(dash + 1));
      ByteRange r{};
      if (first.empty()) {
        const auto n = ParseInt(last);
        // The test for '-' catches "--0": its number parses as zero and would pass the sign check.
        if (!n || *n < 0 || last.starts_with('-')) return RangeError::invalid;
        if (*n == 0) {
          no_overlap = true;
        } else {
          // A suffix longer than the file means all of it: "-500" of 300 bytes gives start 0 and
          // length 300. For an empty file the length becomes 0, which counts as no overlap.
          r.start = size - std::min(*n, size);
          r.length = size - r.start;
          if (r.length == 0) {
            no_overlap = true;
          } else {
            out.push_back(r);
          }
        }
      } else {
        const auto a = ParseInt(first);
        if (!a || *a < 0) return RangeError::invalid;
        // A start past the end only sets the flag, as another range in the list may still be
        // usable.
        if (*a >= size) {
          no_overlap = true;
        } else {
          r.start = *a;
          if (last.empty()) {
            r.length = size - r.start;
          } else {
            const auto b = ParseInt(last);
            if (!b || *b < r.start) return RangeError::invalid;
            // The last position is inclusive and cut to the file: "900-2000" of 1000 bytes gives
            // 999 - 900 + 1 = 100 bytes.
            r.length = std::min(*b, size - 1) - r.start + 1;
          }
          out.push_back(r);
        }
      }
    }
  }
  // One usable range is enough for success. A header with nothing but empty elements, such as
  // "bytes=,", ends up invalid.
  if (out.empty()) return no_overlap ? RangeError::no_overlap : RangeError::invalid;
  return RangeError::none;
}

// A 304 carries no body, so headers that describe one are removed before the status is written.
void WriteNotModified(ResponseWriter& w) {
  Headers& h = w.Header();
  h.Del("Content-Type");
  h.Del("Content-Length");
  h.Del("Content-Encoding");
  w.WriteHeader(304);
}

bool IsGetOrHead(const Request& r) { return r.method == "GET" || r.method == "HEAD"; }

// True when If-Modified-Since says the client's copy is current.
bool NotModifiedSince(const Request& r, std::time_t mtime) {
  // If-None-Match takes precedence over the date in HTTP, so its mere presence turns the date
  // check off.
  if (!IsGetOrHead(r) || r.headers.Has("If-None-Match")) return false;
  const std::string ims = r.Header("If-Modified-Since");
  // A modification time of zero or less is treated as unknown and never matches.
  if (ims.empty() || mtime <= 0) return false;
  const auto t = ParseHTTPDate(ims);
  return t && mtime <= *t;
}

void ServeDirectoryListing(ResponseWriter& w, const Request& r, const std::string& dir,
                           std::time_t mtime) {
  if (NotModifiedSince(r, mtime)) return WriteNotModified(w);
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    Error(w, "Error reading directory", 500);
    return;
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // stat follows links, so a link to a directory also gets the slash. An entry that cannot be
    // examined is still listed, without one.
    if (::stat((dir + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) name.push_back('/');
    names.push_back(std::move(name));
  }
  ::closedir(d);
  // readdir promises no order. The slashes take part in the comparison, so "a.txt" comes before
  // "a/".
  std::sort(names.begin(), names.end());

  if (mtime > 0) w.Header().Set("Last-Modified", common::HTTPDate(mtime));
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  std::string body = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const std::string& name : names) {
    std::string href = EscapePath(name);
    // A colon in the first segment would read as a URL scheme.
    const std::size_t colon = href.find(':');
    // Without a slash the second find returns npos, the largest value, so the comparison also
    // holds for plain file names.
    if (colon != std::string::npos && colon < href.find('/')) href = "./" + href;
    // The link is escaped twice for two readers: EscapePath for the URL, then EscapeHTML for the
    // attribute.
    body += "<a href=\"" + common::EscapeHTML(href) + "\">" + common::EscapeHTML(name) + "</a>\n";
  }
  body += "</pre>\n";
  if (r.method != "HEAD") w.Write(body);
}

void ServeContent(ResponseWriter& w, const Request& r, std::string_view name, int fd,
                  const struct stat& st) {
  const std::time_t mtime = st.st_mtime;
  const std::int64_t size = st.st_size;

  // Preconditions.
  if (const std::string ius = r.Header("If-Unmodified-Since"); !ius.empty() && mtime > 0) {
    // A date that does not parse is ignored; equal times pass, and only a later modification fails
    // the precondition.
    if (const auto t = ParseHTTPDate(ius); t && mtime > *t) {
      w.WriteHeader(412);
      return;
    }
  }
  if (NotModifiedSince(r, mtime)) return WriteNotModified(w);
  if (mtime > 0) w.Header().Set("Last-Modified", common::HTTPDate(mtime));

  Headers& h = w.Header();
  // A type set before this call wins over both the extension and the content.
  if (!h.Has("Content-Type")) {
    std::string type = ContentTypeByExtension(name);
    if (type.empty()) {
      char head[512];
      // pread takes its own offset and leaves the file position alone, so sniffing does not
      // disturb the copy loop below.
      const ssize_t n = ::pread(fd, head, sizeof head, 0);
      if (n < 0) {
        Error(w, "seeker can't seek", 500);
        return;
      }
      type = DetectContentType(std::string_view(head, static_cast<std::size_t>(n)));
    }
    h.Set("Content-Type", type);
  }

  std::int64_t start = 0;
  std::int64_t length = size;
  int status = 200;
  std::string range = IsGetOrHead(r) ? r.Header("Range") : "";
  if (!range.empty()) {
    if (const std::string if_range = r.Header("If-Range"); !if_range.empty()) {
      // Only a date can match: this server sends no entity tags.
      const auto t = ParseHTTPDate(if_range);
      // The date must match exactly. Otherwise, or when it does not parse, the range is dropped
      // and the whole file goes out with status 200.
      if (!t || *t != mtime) range.clear();
    }
  }
  if (!range.empty()) {
    std::vector<ByteRange> ranges;
    switch (ParseRange(range, size, ranges)) {
      case RangeError::no_overlap:
        // Must be set before Error, which writes the status.
        h.Set("Content-Range", "bytes */" + std::to_string(size));
        Error(w, "invalid range: failed to overlap", 416);
        return;
      case RangeError::invalid:
        Error(w, "invalid range", 416);
        return;
      case RangeError::none:
        break;
    }
    // One range is answered as such; several are answered with the whole file.
    if (ranges.size() == 1) {
      start = ranges[0].start;
      length = ranges[0].length;
      status = 206;
      // Positions are inclusive: start 0 and length 100 of 1000 bytes give "bytes 0-99/1000" with
      // Content-Length 100.
      h.Set("Content-Range", "bytes " + std::to_string(start) + "-" +
                                 std::to_string(start + length - 1) + "/" + std::to_string(size));
    }
  }

  h.Set("Accept-Ranges", "bytes");
  h.Set("Content-Length", std::to_string(length));
  w.WriteHeader(status);
  // HEAD gets the same status and headers as GET, including the length of the body it does not
  // receive.
  if (r.method == "HEAD") return;

  std::string buf(static_cast<std::size_t>(std::min<std::int64_t>(length, kCopyChunk)), '\0');
  std::int64_t off = start;
  std::int64_t left = length;
  // pread may return less than asked for, so offset and remainder advance by what was actually
  // read. An empty file skips the loop.
  while (left > 0) {
    const ssize_t n = ::pread(fd, buf.data(), static_cast<std::size_t>(std::min<std::int64_t>(
                                                  left, static_cast<std::int64_t>(buf.size()))),
                              off);
    if (n <= 0) return;  // the file shrank: the connection closes short
    if (!w.Write(std::string_view(buf.data(), static_cast<std::size_t>(n)))) return;
    off += n;
    left -= n;
  }
}

// The last component without trailing slashes: "/css/" gives "css", while "/" gives an empty
// string.
std::string BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

void ServeFile(ResponseWriter& w, const Request& r, const std::string& prefix,
               const std::string& root) {
  if (!r.path.starts_with(prefix)) {
    Error(w, "404 page not found", 404);
    return;
  }
  // The path below the root, beginning with "/".
  std::string upath = "/" + r.path.substr(prefix.size());
  // A zero byte would cut the path short where c_str() hands it to the system.
  if (upath.find('\\') != std::string::npos || upath.find('\0') != std::string::npos) {
    Error(w, "invalid URL path", 400);
    return;
  }
  // Walks the path segment by segment and refuses any that is exactly "..", so "/a/../b" fails and
  // "/a..b" passes. It has to run on the uncleaned path, where the segments are still as
  // requested.
  for (std::size_t i = 0; i != std::string::npos;) {
    const std::size_t j = upath.find('/', i);
    if (upath.substr(i, j == std::string::npos ? std::string::npos : j - i) == "..") {
      Error(w, "invalid URL path", 400);
      return;
    }
    i = j == std::string::npos ? j : j + 1;
  }
  const std::string name = CleanPath(upath);

  const std::string query = r.raw_query.empty() ? "" : "?" + r.raw_query;
  // "/x/index.html" is known as "/x/".
  if (r.path.ends_with("/index.html")) {
    const std::string dir = r.path.substr(0, r.path.size() - std::string_view("index.html").size());
    Redirect(w, r, EscapePath(dir) + query, 301);
    return;
  }

  // Resolved anew for each request, so a root that is itself a link may be pointed elsewhere while
  // the server runs.
  const auto root_real = RealPath(root);
  if (!root_real) {
    ErrorForErrno(w, errno);
    return;
  }
  std::string full = *root_real + (name == "/" ? "" : name);
  // With a trailing slash a regular file would fail to resolve. Removing it lets "/file/" get as
  // far as the redirect below.
  if (!full.empty() && full.back() == '/' && full.size() > 1) full.pop_back();
  auto real = RealPath(full);
  if (!real) {
    ErrorForErrno(w, errno);
    return;
  }
  // A link that leads out of the root gets the same answer as a missing file.
  if (!Within(*real, *root_real)) {
    Error(w, "404 page not found", 404);
    return;
  }

  struct stat st {};
  if (::stat(real->c_str(), &st) != 0) {
    ErrorForErrno(w, errno);
    return;
  }
  const bool is_dir = S_ISDIR(st.st_mode);
  // Browsers resolve relative links against the last slash: from "/dir", a link to "a.css" would
  // ask for "/a.css".
  if (is_dir && !r.path.ends_with('/')) {
    Redirect(w, r, EscapePath(r.path + "/") + query, 301);
    return;
  }
  if (!is_dir && r.path.ends_with('/')) {
    Redirect(w, r, EscapePath(r.path.substr(0, r.path.size() - 1)) + query, 301);
    return;
  }

  std::string file = *real;
  // Taken from the URL and not from the resolved file, so a link "a.css" to "data.bin" is typed by
  // ".css".
  std::string file_name = BaseName(name);
  if (is_dir) {
    const std::string index = *real + "/index.html";
    struct stat ist {};
    const auto index_real = RealPath(index);
    // The index file may be a link too and must pass the same containment check; if it fails any
    // of these tests, the directory is listed instead.
    if (index_real && Within(*index_real, *root_real) && ::stat(index_real->c_str(), &ist) == 0 &&
        !S_ISDIR(ist.st_mode)) {
      file = *index_real;
      file_name = "index.html";
      st = ist;
    } else {
      ServeDirectoryListing(w, r, *real, st.st_mtime);
      return;
    }
  }
  // Checked before the open because opening a FIFO for reading would block until a writer appears.
  if (!S_ISREG(st.st_mode)) {
    Error(w, "404 page not found", 404);
    return;
  }
  FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    ErrorForErrno(w, errno);
    return;
  }
  // The path may name something else by now, so type, size and time are taken again from the
  // descriptor that will be read.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    Error(w, "404 page not found", 404);
    return;
  }
  ServeContent(w, r, file_name, fd.get(), st);
}

}  // namespace

std::string ContentTypeByExtension(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  // A slash after the last dot means the dot belongs to a directory, as in "a.b/c".
  if (dot == std::string_view::npos || name.find('/', dot) != std::string_view::npos) return "";
  std::string ext(name.substr(dot));
  // tolower is undefined for negative values, which a plain char can hold for bytes from 0x80 up.
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static const std::pair<const char*, const char*> kTypes[] = {
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".csv", "text/csv; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/vnd.microsoft.icon"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".md", "text/markdown; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".mp3", "audio/mpeg"},
      {".mp4", "video/mp4"},
      {".otf", "font/otf"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".webm", "video/webm"},
      {".webmanifest", "application/manifest+json"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".xml", "text/xml; charset=utf-8"},
      {".zip", "application/zip"},
  };
  for (const auto& [e, type] : kTypes) {
    if (ext == e) return type;
  }
  return "";
}

Handler StaticFiles(std::string prefix, std::string root) {
  // Ensures that "/static" does not also claim "/staticfoo", and that ServeFile can put its own
  // "/" before the rest.
  if (!prefix.ends_with('/')) prefix.push_back('/');
  // The handler owns its copies of both strings and only reads them, so concurrent calls share no
  // changing state.
  return [prefix = std::move(prefix), root = std::move(root)](ResponseWriter& w, const Request& r) {
    ServeFile(w, r, prefix, root);
  };
}

}  // namespace http
