#include "http/server.hpp"

#include <linux/sockios.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "common/text.hpp"
#include "http/router.hpp"
#include "logger/logger.hpp"
#include "metrics/metrics.hpp"

namespace http {

namespace net = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;
using boost::beast::error_code;
using Clock = std::chrono::steady_clock;
using RequestParser = bhttp::request_parser<bhttp::string_body>;

namespace {

// Above this many buffered bytes a response goes out without waiting for the
// handler to finish (as if it had flushed).
constexpr std::size_t kAutoFlushBytes = 64 * 1024;

// Sanitizer builds put red zones around every stack frame; their threads get
// a proportionally larger stack so the same handlers fit.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t kStackFactor = 4;
#else
constexpr std::size_t kStackFactor = 1;
#endif

bool BodyAllowedForStatus(int status) {
  return !((status >= 100 && status < 200) || status == 204 || status == 304);
}

bool ValidFieldName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c <= ' ' || c >= 0x7f || c == ':' || c == '(' || c == ')' || c == '<' || c == '>' ||
        c == '@' || c == ',' || c == ';' || c == '\\' || c == '"' || c == '/' || c == '[' ||
        c == ']' || c == '?' || c == '=' || c == '{' || c == '}')
      return false;
  }
  return true;
}

// A header value can never end the header early: line breaks become blanks.
std::string SafeFieldValue(std::string_view v) {
  std::string out(v);
  for (char& c : out) {
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  }
  return out;
}

std::optional<std::size_t> ParseSize(std::string_view s) {
  std::size_t n = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return n;
}

// Strict percent-decoding of a path; nullopt for a broken escape.
std::optional<std::string> UnescapePath(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size() || common::HexDigitValue(s[i + 1]) < 0 || common::HexDigitValue(s[i + 2]) < 0) return std::nullopt;
    out.push_back(static_cast<char>(common::HexDigitValue(s[i + 1]) * 16 + common::HexDigitValue(s[i + 2])));
    i += 2;
  }
  return out;
}

IPAddress AddressOf(const tcp::endpoint& ep) {
  const auto addr = ep.address();
  if (addr.is_v4()) return IPAddress::V4(addr.to_v4().to_bytes());
  return IPAddress::V6(addr.to_v6().to_bytes());
}

std::string EndpointText(const tcp::endpoint& ep) {
  const auto addr = ep.address();
  std::string host;
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    host = net::ip::make_address_v4(net::ip::v4_mapped, addr.to_v6()).to_string();
  } else if (addr.is_v6()) {
    host = "[" + addr.to_string() + "]";
  } else {
    host = addr.to_string();
  }
  return host + ":" + std::to_string(ep.port());
}

// Waits until fd is ready for `events` (or has failed or hung up, which the
// next call reports), at most until `deadline`. False when the time ran out.
bool WaitReady(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    int timeout = -1;
    if (deadline != Clock::time_point::max()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      timeout = left > INT_MAX ? INT_MAX : static_cast<int>(left);
    }
    pollfd p{fd, events, 0};
    const int rc = ::poll(&p, 1, timeout);
    if (rc > 0 || (rc < 0 && errno != EINTR)) return true;
  }
}

// Bytes written to the socket that the peer has not acknowledged yet.
std::optional<int> Unacknowledged(int fd) {
  int n = 0;
  if (::ioctl(fd, SIOCOUTQ, &n) != 0) return std::nullopt;
  return n;
}

// Waits until the socket takes more bytes. False when the peer acknowledged
// none of the queued ones for `stall_limit`. Room in the send buffer is only
// reported once a good part of it is free, so the queue itself is watched
// for progress: a client that reads slowly is not stalled.
bool WaitWritable(int fd, std::chrono::milliseconds stall_limit) {
  const auto slice = std::max<std::chrono::milliseconds>(stall_limit / 4, std::chrono::milliseconds(10));
  auto queued = Unacknowledged(fd);
  auto last_progress = Clock::now();
  for (;;) {
    const auto give_up = last_progress + stall_limit;
    const auto now = Clock::now();
    if (now >= give_up) return false;
    if (WaitReady(fd, POLLOUT, std::min(give_up, now + slice))) return true;
    const auto left = Unacknowledged(fd);
    if (left && queued && *left < *queued) last_progress = Clock::now();
    queued = left;
  }
}

// Writes all of `bufs` straight to the socket; false when it failed. A write
// the client takes no byte of for `stall_limit` fails too and ends the
// connection, so a client that stops reading cannot hold it; one that keeps
// reading, however slowly, is never cut.
bool SendAll(tcp::socket& sock, std::initializer_list<net::const_buffer> bufs,
             std::chrono::milliseconds stall_limit) {
  const int fd = sock.native_handle();
  std::vector<iovec> iov;
  for (const auto& b : bufs) {
    if (b.size() > 0) iov.push_back({const_cast<void*>(b.data()), b.size()});
  }
  std::size_t first = 0;
  while (first < iov.size()) {
    msghdr msg{};
    msg.msg_iov = iov.data() + first;
    msg.msg_iovlen = std::min<std::size_t>(iov.size() - first, IOV_MAX);
    const ssize_t n = ::sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
      if (!WaitWritable(fd, stall_limit)) {
        ::shutdown(fd, SHUT_RDWR);
        return false;
      }
      continue;
    }
    for (auto left = static_cast<std::size_t>(n); left > 0;) {
      const std::size_t step = std::min(left, iov[first].iov_len);
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + step;
      iov[first].iov_len -= step;
      left -= step;
      if (iov[first].iov_len == 0) ++first;
    }
  }
  return true;
}

// Reads what arrives into `buffer`, waiting for it until `deadline`. Errors:
// timed_out, eof, buffer_overflow (the buffer is at its limit), or the
// socket's own.
error_code ReadSome(int fd, boost::beast::flat_buffer& buffer, Clock::time_point deadline) {
  const std::size_t room = buffer.max_size() - buffer.size();
  if (room == 0) return bhttp::error::buffer_overflow;
  const std::size_t want =
      std::min(room, std::max<std::size_t>(4096, buffer.capacity() - buffer.size()));
  for (;;) {
    if (!WaitReady(fd, POLLIN, deadline)) return net::error::timed_out;
    const auto space = buffer.prepare(want);
    const ssize_t n = ::recv(fd, space.data(), space.size(), MSG_DONTWAIT);
    if (n > 0) {
      buffer.commit(static_cast<std::size_t>(n));
      return {};
    }
    if (n == 0) return net::error::eof;
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      return error_code(errno, boost::system::system_category());
    }
  }
}

// The end of the input in the middle of a message.
error_code EndOfInput(RequestParser& parser) {
  if (!parser.got_some()) return bhttp::error::end_of_stream;
  error_code ec;
  parser.put_eof(ec);
  return ec ? ec : bhttp::error::partial_message;
}

// Reads until `parser` holds a whole request head, by `deadline`. Its lines
// are counted as they arrive, so a head of more than `max_fields` fields is
// refused (header_limit) before any of it is parsed. Adds the head's size to
// *head_bytes.
error_code ReadHead(int fd, boost::beast::flat_buffer& buffer, RequestParser& parser,
                    Clock::time_point deadline, std::size_t max_fields, std::size_t* head_bytes) {
  HeadLineCounter lines;
  std::size_t scanned = 0;
  for (;;) {
    if (buffer.size() > scanned) {
      lines.Feed(std::string_view(static_cast<const char*>(buffer.data().data()) + scanned,
                                  buffer.size() - scanned));
      scanned = buffer.size();
      if (lines.Fields() > max_fields) return bhttp::error::header_limit;
      if (lines.Folded()) return bhttp::error::bad_value;
      error_code ec;
      const std::size_t used = parser.put(buffer.data(), ec);
      buffer.consume(used);
      scanned -= std::min(used, scanned);
      *head_bytes += used;
      if (!ec && parser.is_header_done()) return {};
      if (ec && ec != bhttp::error::need_more) return ec;
    }
    const error_code ec = ReadSome(fd, buffer, deadline);
    if (ec == net::error::eof) return EndOfInput(parser);
    if (ec) return ec;
  }
}

// Reads the rest of the message (the body, and trailers) by `deadline`.
error_code ReadBody(int fd, boost::beast::flat_buffer& buffer, RequestParser& parser,
                    Clock::time_point deadline) {
  while (!parser.is_done()) {
    if (buffer.size() > 0) {
      error_code ec;
      const std::size_t used = parser.put(buffer.data(), ec);
      buffer.consume(used);
      if (ec && ec != bhttp::error::need_more) return ec;
      if (!ec && used > 0) continue;
    }
    const error_code ec = ReadSome(fd, buffer, deadline);
    if (ec == net::error::eof) return EndOfInput(parser);
    if (ec) return ec;
  }
  return {};
}

// After an error answer: stop sending, then read and discard what the client
// still sends for a short while, so that closing does not reset the
// connection before the client has read the answer.
void LingerAndDiscard(int fd) {
  ::shutdown(fd, SHUT_WR);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  char buf[4096];
  std::size_t total = 0;
  while (total < (4u << 20)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) break;
    total += static_cast<std::size_t>(n);
  }
}

std::string PlainResponse(int status, std::string_view message) {
  std::string body(message);
  body.push_back('\n');
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(StatusText(status)) +
                    "\r\nContent-Type: text/plain; charset=utf-8\r\n"
                    "X-Content-Type-Options: nosniff\r\nConnection: close\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n";
  return out + body;
}

// The ResponseWriter of one request on a connection.
class ConnWriter final : public ResponseWriter {
 public:
  ConnWriter(tcp::socket& sock, const Request& req, bool keep_alive,
             std::chrono::milliseconds write_timeout)
      : sock_(sock),
        version_(req.version),
        head_(req.method == "HEAD"),
        write_timeout_(write_timeout),
        keep_alive_(keep_alive) {}

  Headers& Header() override { return headers_; }

  bool Cancelled() const override { return cancelled_.load(); }
  void Cancel() { cancelled_ = true; }
  // The connection closes after this response; says so if the header has
  // not gone out yet.
  void CloseAfter() { close_after_ = true; }
  // The header went out before the handler returned.
  bool Streaming() const { return streaming_.load(); }

  void WriteHeader(int status) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (status_ != 0) return;
    status_ = (status >= 100 && status <= 999) ? status : 500;
  }

  bool Write(std::string_view data) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (status_ == 0) status_ = 200;
    if (gone_) return false;
    if (data.empty()) return true;
    if (!header_sent_) {
      buffer_.append(data);
      if (buffer_.size() >= kAutoFlushBytes) return SendHeaderLocked(false);
      return true;
    }
    return SendBodyLocked(data);
  }

  bool Flush() override {
    std::lock_guard<std::mutex> lock(mu_);
    if (gone_) return false;
    if (status_ == 0) status_ = 200;
    if (!header_sent_) return SendHeaderLocked(false);
    return true;
  }

  // Completes the response after the handler returned. True when the
  // connection can carry another request.
  bool Finish() {
    std::lock_guard<std::mutex> lock(mu_);
    if (gone_) return false;
    if (status_ == 0) status_ = 200;
    if (!header_sent_) {
      SendHeaderLocked(true);
    } else if (chunked_) {
      static constexpr std::string_view kLast = "0\r\n\r\n";
      if (!SendAll(sock_, {net::buffer(kLast.data(), kLast.size())}, write_timeout_)) gone_ = true;
    } else if (fixed_length_ && sent_ < *fixed_length_ && body_on_wire_) {
      keep_alive_ = false;  // the client waits for bytes that never come
    }
    return !gone_ && keep_alive_;
  }

 private:
  bool SendHeaderLocked(bool final) {
    header_sent_ = true;
    streaming_ = !final;
    if (close_after_) keep_alive_ = false;
    const bool body_allowed = BodyAllowedForStatus(status_);
    body_on_wire_ = body_allowed && !head_;

    headers_.Del("Transfer-Encoding");
    if (!headers_.Has("Content-Type") && body_allowed && !buffer_.empty()) {
      headers_.Set("Content-Type", DetectContentType(buffer_));
    }
    if (!headers_.Has("Date")) headers_.Set("Date", common::HTTPDate(std::time(nullptr)));

    const std::optional<std::size_t> declared =
        headers_.Has("Content-Length") ? ParseSize(headers_.Get("Content-Length")) : std::nullopt;
    if (!body_allowed) {
      headers_.Del("Content-Length");
    } else if (final) {
      // Everything the handler wrote is here; HEAD keeps a declared length.
      if (!(head_ && declared && buffer_.empty())) {
        headers_.Set("Content-Length", std::to_string(buffer_.size()));
      }
      fixed_length_ = buffer_.size();
    } else if (declared) {
      fixed_length_ = *declared;
    } else {
      headers_.Del("Content-Length");
      if (version_ >= 11) {
        chunked_ = true;
        headers_.Set("Transfer-Encoding", "chunked");
      } else {
        keep_alive_ = false;  // the end of the body is the end of the connection
      }
    }
    if (!keep_alive_) {
      headers_.Set("Connection", "close");
    } else if (version_ < 11) {
      headers_.Set("Connection", "keep-alive");
    } else if (common::EqualFoldASCII(headers_.Get("Connection"), "close")) {
      keep_alive_ = false;
    }

    std::string head = version_ >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ";
    head += std::to_string(status_);
    head += ' ';
    head += StatusText(status_);
    head += "\r\n";
    for (const auto& [name, value] : headers_.All()) {
      if (!ValidFieldName(name)) continue;
      head += name;
      head += ": ";
      head += SafeFieldValue(value);
      head += "\r\n";
    }
    head += "\r\n";

    std::string body = std::move(buffer_);
    buffer_.clear();
    if (!body_on_wire_ || body.empty()) {
      if (!SendAll(sock_, {net::buffer(head)}, write_timeout_)) return MarkGone();
      return true;
    }
    return SendBodyLocked(body, &head);
  }

  // Body bytes after the header (or together with it, `head`).
  bool SendBodyLocked(std::string_view data, const std::string* head = nullptr) {
    if (!body_on_wire_) {
      if (head && !SendAll(sock_, {net::buffer(*head)}, write_timeout_)) return MarkGone();
      return true;
    }
    if (fixed_length_) {
      const std::size_t room = *fixed_length_ - std::min(sent_, *fixed_length_);
      data = data.substr(0, std::min(room, data.size()));
    }
    sent_ += data.size();
    const net::const_buffer h = head ? net::buffer(*head) : net::const_buffer();
    bool ok;
    if (chunked_ && !data.empty()) {
      char size_line[32];
      const int n = std::snprintf(size_line, sizeof size_line, "%zx\r\n", data.size());
      ok = SendAll(sock_,
                   {h, net::buffer(size_line, n), net::buffer(data.data(), data.size()),
                    net::buffer("\r\n", 2)},
                   write_timeout_);
    } else {
      ok = SendAll(sock_, {h, net::buffer(data.data(), data.size())}, write_timeout_);
    }
    return ok ? true : MarkGone();
  }

  bool MarkGone() {
    gone_ = true;
    buffer_.clear();
    buffer_.shrink_to_fit();
    return false;
  }

  tcp::socket& sock_;
  const int version_;
  const bool head_;
  const std::chrono::milliseconds write_timeout_;
  Headers headers_;
  std::mutex mu_;
  int status_ = 0;                          // guarded by mu_
  bool keep_alive_;                         // guarded by mu_
  bool header_sent_ = false;                // guarded by mu_
  bool body_on_wire_ = false;               // guarded by mu_
  bool chunked_ = false;                    // guarded by mu_
  bool gone_ = false;                       // guarded by mu_
  std::optional<std::size_t> fixed_length_;  // guarded by mu_
  std::size_t sent_ = 0;                    // guarded by mu_
  std::string buffer_;                      // guarded by mu_
  std::atomic<bool> cancelled_{false};
  std::atomic<bool> streaming_{false};
  std::atomic<bool> close_after_{false};
};

}  // namespace

struct Server::Impl : std::enable_shared_from_this<Impl> {
  Impl(Handler h, ServerOptions o)
      : handler(std::move(h)), options(std::move(o)), per_ip(options.max_connections_per_ip) {}

  const Handler handler;
  const ServerOptions options;
  ConnectionsPerAddress per_ip;  // peers that are not trusted proxies
  net::io_context ioc;
  std::optional<tcp::acceptor> acceptor;
  std::string listen_text;  // "127.0.0.1:0" as given, for error texts
  std::atomic<unsigned short> port{0};

  mutable std::mutex mu;
  std::condition_variable cv;
  std::unordered_set<int> open_fds;  // guarded by mu
  std::size_t threads = 0;           // guarded by mu: connection threads alive
  bool stopping = false;             // guarded by mu
  bool serving = false;              // guarded by mu

  // Connections turned away, waiting to be closed once the client has read
  // the 503 (or after a short while).
  struct Refused {
    int fd;
    std::chrono::steady_clock::time_point close_at;
  };
  std::deque<Refused> refused;  // guarded by mu
  std::thread reaper;           // started with Serve

  // What a shutdown needs to know of each connection.
  struct Activity {
    bool idle = false;            // waiting for the first byte of a request
    bool closed = false;          // shut by the drain
    ConnWriter* writer = nullptr; // the response being produced
  };
  std::unordered_map<int, Activity> activity;  // guarded by mu; by fd
  std::atomic<bool> draining{false};            // set under mu

  // Waits until the next request's first bytes arrive. False when the
  // connection is to close instead: nothing came by the deadline, the drain
  // shut it while it waited, or the drain had begun and no request was on
  // its way.
  bool AwaitRequest(int fd, Clock::time_point deadline);
  std::size_t StreamsLocked() const;
  // Shuts one connection waiting for a request with nothing on its way (its
  // thread then ends). False when there is none.
  bool CloseOneIdleLocked();

  void Session(tcp::socket& sock);
  bool ServeOne(tcp::socket& sock, boost::beast::flat_buffer& buffer, const std::string& remote,
                const IPAddress& peer, Clock::time_point head_deadline);
  void Refuse(tcp::socket&& sock);
  void ReaperLoop();
  // `counted`: the address the connection counts against in per_ip.
  void StartThread(tcp::socket&& sock, std::optional<IPAddress> counted);
};

namespace {

struct ThreadStart {
  std::shared_ptr<Server::Impl> impl;
  tcp::socket sock;
  std::optional<IPAddress> counted;
};

extern "C" void* ConnectionThread(void* arg) {
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(arg));
  auto impl = std::move(start->impl);
  const std::optional<IPAddress> counted = start->counted;
  {
    tcp::socket sock = std::move(start->sock);
    start.reset();
    try {
      impl->Session(sock);
    } catch (...) {
      // Beast or the allocator failed; the connection is dropped below.
    }
    const int fd = sock.native_handle();
    {
      std::lock_guard<std::mutex> lock(impl->mu);
      impl->open_fds.erase(fd);
      impl->activity.erase(fd);
    }
    error_code ec;
    sock.close(ec);
  }
  if (counted) impl->per_ip.Remove(*counted);
  std::lock_guard<std::mutex> lock(impl->mu);
  --impl->threads;
  impl->cv.notify_all();
  return nullptr;
}

}  // namespace

void Server::Impl::StartThread(tcp::socket&& sock, std::optional<IPAddress> counted) {
  const int fd = sock.native_handle();
  {
    std::lock_guard<std::mutex> lock(mu);
    open_fds.insert(fd);
    ++threads;
  }
  auto* start = new ThreadStart{shared_from_this(), std::move(sock), counted};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(
      &attr, std::max<std::size_t>(options.thread_stack_bytes, 64 * 1024) * kStackFactor);
  pthread_t tid;
  const int rc = pthread_create(&tid, &attr, ConnectionThread, start);
  pthread_attr_destroy(&attr);
  if (rc == 0) return;
  // No thread to be had: turn the client away like any other excess one.
  tcp::socket back = std::move(start->sock);
  delete start;
  {
    std::lock_guard<std::mutex> lock(mu);
    open_fds.erase(fd);
    --threads;
  }
  if (counted) per_ip.Remove(*counted);
  Refuse(std::move(back));
}

void Server::Impl::Refuse(tcp::socket&& sock) {
  error_code ec;
  const int fd = sock.release(ec);
  if (ec || fd < 0) return;
  char buf[4096];
  while (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
  }
  metrics::ConnectionRefused();
  static const std::string kBusy = PlainResponse(503, "Server busy");
  (void)!::send(fd, kBusy.data(), kBusy.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  std::lock_guard<std::mutex> lock(mu);
  if (refused.size() >= 4096) {
    ::close(fd);
    return;
  }
  refused.push_back({fd, std::chrono::steady_clock::now() + std::chrono::milliseconds(500)});
  cv.notify_all();
}

void Server::Impl::ReaperLoop() {
  std::unique_lock<std::mutex> lock(mu);
  for (;;) {
    if (refused.empty()) {
      cv.wait(lock, [&] { return stopping || !refused.empty(); });
    } else {
      cv.wait_for(lock, std::chrono::milliseconds(50), [&] { return stopping; });
    }
    const auto now = std::chrono::steady_clock::now();
    for (auto it = refused.begin(); it != refused.end();) {
      char buf[4096];
      ssize_t n;
      while ((n = ::recv(it->fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) {
      }
      const bool peer_done = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
      if (peer_done || now >= it->close_at || stopping) {
        ::close(it->fd);
        it = refused.erase(it);
      } else {
        ++it;
      }
    }
    if (stopping && refused.empty()) return;
  }
}

namespace {

// Makes the response being produced on a connection known to the drain.
class InFlight {
 public:
  InFlight(Server::Impl& s, int fd, ConnWriter& w) : s_(s), fd_(fd) {
    std::lock_guard<std::mutex> lock(s_.mu);
    s_.activity[fd_].writer = &w;
  }
  ~InFlight() {
    std::lock_guard<std::mutex> lock(s_.mu);
    s_.activity[fd_].writer = nullptr;
  }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;

 private:
  Server::Impl& s_;
  const int fd_;
};

// Bytes of a request are waiting on the socket.
bool Pending(int fd) {
  char c;
  return ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

}  // namespace

bool Server::Impl::AwaitRequest(int fd, Clock::time_point deadline) {
  {
    std::lock_guard<std::mutex> lock(mu);
    // Draining: only a request already on its way is served.
    if (draining) return Pending(fd);
    activity[fd].idle = true;
  }
  const bool ready = WaitReady(fd, POLLIN, deadline);
  std::lock_guard<std::mutex> lock(mu);
  Activity& a = activity[fd];
  a.idle = false;
  return ready && !a.closed;
}

bool Server::Impl::CloseOneIdleLocked() {
  for (auto& [fd, a] : activity) {
    if (a.idle && !a.closed && !Pending(fd)) {
      a.closed = true;
      ::shutdown(fd, SHUT_RDWR);
      return true;
    }
  }
  return false;
}

std::size_t Server::Impl::StreamsLocked() const {
  std::size_t n = 0;
  for (const auto& [fd, a] : activity) {
    if (a.writer && a.writer->Streaming()) ++n;
  }
  return n;
}

void Server::Impl::Session(tcp::socket& sock) {
  error_code ec;
  const auto peer = sock.remote_endpoint(ec);
  const std::string remote = ec ? std::string() : EndpointText(peer);
  const IPAddress peer_address = ec ? IPAddress() : AddressOf(peer);
  sock.set_option(tcp::no_delay(true), ec);
  // Unread input never grows past the head limit: chunk-size lines and
  // trailers are held in it whole, chunk data only passes through.
  boost::beast::flat_buffer buffer(std::max<std::size_t>(options.max_header_bytes, 1024));
  // The first head counts from the connection's start, a later one from its
  // first byte, after at most the idle time.
  Clock::time_point head_start = Clock::now();
  while (ServeOne(sock, buffer, remote, peer_address, head_start + options.timeouts.header)) {
    if (buffer.size() == 0 && !AwaitRequest(sock.native_handle(), Clock::now() + options.timeouts.idle)) {
      break;
    }
    head_start = Clock::now();
  }
  sock.shutdown(tcp::socket::shutdown_send, ec);
}

// Reads one request and answers it. True when the connection stays open.
bool Server::Impl::ServeOne(tcp::socket& sock, boost::beast::flat_buffer& buffer,
                            const std::string& remote, const IPAddress& peer,
                            Clock::time_point head_deadline) {
  const int fd = sock.native_handle();
  auto reject = [&](int status, std::string_view message) {
    const std::string answer = PlainResponse(status, message);
    SendAll(sock, {net::buffer(answer)}, options.timeouts.write);
    LingerAndDiscard(fd);
    return false;
  };
  RequestParser parser;
  auto read_failed = [&](const error_code& ec) {
    if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
      return reject(431, "Request Header Fields Too Large");
    }
    if (ec == bhttp::error::body_limit) return reject(413, "Request body too large");
    // Out of time: a client that has sent nothing of this request is just
    // closed on, like an idle one.
    if (ec == net::error::timed_out) return parser.got_some() && reject(408, "Request Timeout");
    if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message ||
        ec.category() != bhttp::make_error_code(bhttp::error::end_of_stream).category()) {
      return false;  // the client left or the socket failed
    }
    return reject(400, "Bad Request");
  };

  if (buffer.size() == 0 && !AwaitRequest(fd, head_deadline)) return false;
  parser.header_limit(static_cast<std::uint32_t>(options.max_header_bytes));
  parser.body_limit(options.max_body_bytes);
  std::size_t head_bytes = 0;
  error_code ec =
      ReadHead(fd, buffer, parser, head_deadline, options.max_header_fields, &head_bytes);
  if (ec) return read_failed(ec);

  const auto& head = parser.get();
  const int version = head.version() >= 11 ? 11 : 10;
  std::vector<std::string_view> codings;
  for (auto [it, end] = head.equal_range(bhttp::field::transfer_encoding); it != end; ++it) {
    codings.push_back(it->value());
  }
  // Anything but plain chunked could frame the body differently for us than
  // for a proxy in front: never guess, close.
  switch (CheckTransferEncoding(codings, version)) {
    case TransferEncodingCheck::none:
    case TransferEncodingCheck::chunked:
      break;
    case TransferEncodingCheck::not_implemented:
      return reject(501, "Not Implemented: unsupported Transfer-Encoding");
    case TransferEncodingCheck::bad_request:
      return reject(400, "Bad Request: invalid Transfer-Encoding");
  }
  const std::size_t head_fields = static_cast<std::size_t>(std::distance(head.begin(), head.end()));

  // Chunk extensions and trailers share what the head left of its limit.
  std::size_t budget = options.max_header_bytes - std::min(head_bytes, options.max_header_bytes);
  auto on_chunk = [&budget](std::uint64_t, boost::beast::string_view extensions, error_code& e) {
    if (extensions.size() > budget) {
      e = bhttp::error::header_limit;
      return;
    }
    budget -= extensions.size();
  };
  parser.on_chunk_header(on_chunk);

  if (version >= 11 && common::EqualFoldASCII(head[bhttp::field::expect], "100-continue") && !parser.is_done()) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    if (!SendAll(sock, {net::buffer(kContinue.data(), kContinue.size())}, options.timeouts.write)) {
      return false;
    }
  }
  if (!parser.is_done()) {
    ec = ReadBody(fd, buffer, parser, Clock::now() + options.timeouts.body);
    if (ec) return read_failed(ec);
  }
  const bool keep_alive = parser.keep_alive();
  bhttp::request<bhttp::string_body> msg = parser.release();
  std::size_t trailer_bytes = 0;
  std::size_t index = 0;
  for (const auto& field : msg) {
    if (index++ >= head_fields) trailer_bytes += field.name_string().size() + field.value().size() + 4;
  }
  if (trailer_bytes > budget) return reject(431, "Request Header Fields Too Large");

  Request req;
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  req.version = msg.version() >= 11 ? 11 : 10;
  req.remote_addr = remote;
  index = 0;
  for (const auto& field : msg) {
    if (index++ >= head_fields) break;  // trailers: read, never taken for header fields
    req.headers.Add(std::string(field.name_string()), std::string(field.value()));
  }
  req.client_ip = options.trusted_proxies.ClientIP(peer, req.headers.Values("X-Forwarded-For"));
  // Two Host fields name two sites, and not every hop would pick the same.
  if (req.headers.Values("Host").size() > 1) return reject(400, "Bad Request: more than one Host header");
  // The host is the Host field only: an absolute target without one (HTTP/1.0)
  // would let any client name the site the pages point to.
  req.host = req.headers.Get("Host");
  req.body = std::move(msg.body());

  std::string_view target = req.target;
  if (target.starts_with("http://") || target.starts_with("https://")) {
    const std::size_t authority = target.find("//") + 2;
    const std::size_t slash = target.find_first_of("/?", authority);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  const std::size_t q = target.find('?');
  std::string_view raw_path = target.substr(0, q);
  if (q != std::string_view::npos) req.raw_query = std::string(target.substr(q + 1));
  if (raw_path.empty() && q != std::string_view::npos) raw_path = "/";
  if (!(raw_path.starts_with('/') || (raw_path == "*" && req.method == "OPTIONS"))) {
    return reject(400, "Bad Request");
  }
  std::optional<std::string> path = UnescapePath(raw_path);
  if (!path) return reject(400, "Bad Request");
  req.path = std::move(*path);
  if (req.version >= 11 && !req.headers.Has("Host")) {
    return reject(400, "Bad Request: missing required Host header");
  }

  ConnWriter writer(sock, req, keep_alive && !draining, options.timeouts.write);
  InFlight in_flight(*this, fd, writer);
  try {
    handler(writer, req);
  } catch (const std::exception& e) {
    logger::Error("http: panic serving %s: %s", remote, e.what());
    return false;
  } catch (...) {
    logger::Error("http: panic serving %s: %s", remote, "unknown exception");
    return false;
  }
  return writer.Finish() && !draining;
}

Server::Server(Handler handler, ServerOptions options)
    : impl_(std::make_shared<Impl>(std::move(handler), options)) {}

Server::~Server() { Stop(); }

common::Status Server::Listen(std::string_view host, unsigned short port) {
  Impl& s = *impl_;
  s.listen_text = std::string(host) + ":" + std::to_string(port);
  auto fail = [&](std::string_view step, const error_code& ec) {
    s.acceptor.reset();
    return common::Unavailable("listen tcp " + s.listen_text + ": " + std::string(step) + ": " +
                               ec.message());
  };
  error_code ec;
  tcp::endpoint ep;
  if (host.empty()) {
    ep = tcp::endpoint(net::ip::address_v6::any(), port);
  } else {
    std::string h(host);
    if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    if (h == "localhost") h = "127.0.0.1";
    const auto addr = net::ip::make_address(h, ec);
    if (ec) return fail("address", ec);
    ep = tcp::endpoint(addr, port);
  }
  s.acceptor.emplace(s.ioc);
  s.acceptor->open(ep.protocol(), ec);
  if (ec && host.empty()) {  // no IPv6 on this machine: all IPv4 interfaces
    ep = tcp::endpoint(net::ip::address_v4::any(), port);
    ec = {};
    s.acceptor->open(ep.protocol(), ec);
  }
  if (ec) return fail("socket", ec);
  if (ep.protocol() == tcp::v6()) s.acceptor->set_option(net::ip::v6_only(false), ec);
  s.acceptor->set_option(net::socket_base::reuse_address(true), ec);
  s.acceptor->bind(ep, ec);
  if (ec) return fail("bind", ec);
  s.acceptor->listen(net::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen", ec);
  s.port = s.acceptor->local_endpoint(ec).port();
  return common::Ok();
}

unsigned short Server::Port() const { return impl_->port; }

std::size_t Server::OpenConnections() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->threads;
}

common::Status Server::Serve() {
  Impl& s = *impl_;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.stopping) return common::Ok();
    if (!s.acceptor) return common::Fail("http: Serve called before Listen");
    if (s.serving) return common::Fail("http: Serve called twice");
    s.serving = true;
  }
  s.reaper = std::thread([&s] { s.ReaperLoop(); });
  auto done = [&](common::Status st) {
    std::lock_guard<std::mutex> lock(s.mu);
    s.serving = false;
    s.cv.notify_all();
    return st;
  };

  std::chrono::milliseconds backoff(0);
  for (;;) {
    tcp::socket sock(s.ioc);
    error_code ec;
    s.acceptor->accept(sock, ec);
    bool stopping;
    {
      std::lock_guard<std::mutex> lock(s.mu);
      stopping = s.stopping || s.draining;
    }
    if (stopping) {
      error_code ignored;
      sock.close(ignored);
      return done(common::Ok());
    }
    if (ec) {
      // Out of descriptors or memory for a moment: wait and go on, like the
      // accept loop of any long-running server.
      const int e = ec.value();
      if (ec.category() == boost::system::system_category() &&
          (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM || e == ECONNABORTED ||
           e == EINTR || e == EPROTO || e == EPERM)) {
        backoff = backoff.count() == 0 ? std::chrono::milliseconds(5)
                                       : std::min(backoff * 2, std::chrono::milliseconds(1000));
        std::this_thread::sleep_for(backoff);
        continue;
      }
      return done(common::Unavailable("accept tcp " + s.listen_text + ": " + ec.message()));
    }
    backoff = std::chrono::milliseconds(0);
    const auto remote = sock.remote_endpoint(ec);
    if (ec) continue;  // already gone
    // One address beyond its share is turned away alone; proxies carry many
    // clients and are not capped this way.
    std::optional<IPAddress> counted;
    if (s.options.max_connections_per_ip > 0) {
      const IPAddress peer = AddressOf(remote);
      if (!s.options.trusted_proxies.Contains(peer)) {
        if (!s.per_ip.TryAdd(peer)) {
          s.Refuse(std::move(sock));
          continue;
        }
        counted = peer;
      }
    }
    bool full;
    {
      std::lock_guard<std::mutex> lock(s.mu);
      full = s.threads >= s.options.max_connections;
      if (full && s.options.close_idle_when_full) full = !s.CloseOneIdleLocked();
    }
    if (full) {
      if (counted) s.per_ip.Remove(*counted);
      s.Refuse(std::move(sock));
    } else {
      s.StartThread(std::move(sock), counted);
    }
  }
}

std::size_t Server::OpenStreams() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->StreamsLocked();
}

Server::DrainReport Server::Drain(std::chrono::milliseconds grace, std::chrono::milliseconds wrap_up) {
  Impl& s = *impl_;
  DrainReport report;
  std::unique_lock<std::mutex> lock(s.mu);
  report.connections = s.threads;
  report.streams = s.StreamsLocked();
  s.draining = true;
  // The listener closes at once: Serve returns, connecting clients are refused.
  if (s.acceptor) ::shutdown(s.acceptor->native_handle(), SHUT_RDWR);
  for (auto& [fd, a] : s.activity) {
    if (a.writer) a.writer->CloseAfter();
    if (a.idle && !Pending(fd)) {
      a.closed = true;
      ::shutdown(fd, SHUT_RDWR);
    }
  }
  s.cv.notify_all();
  auto all_done = [&] { return s.threads == 0; };
  using std::chrono::steady_clock;
  if (!s.cv.wait_until(lock, steady_clock::now() + grace, all_done)) {
    for (auto& [fd, a] : s.activity) {
      if (a.writer) {
        a.writer->Cancel();
        ++report.cancelled;
      }
    }
    if (!s.cv.wait_until(lock, steady_clock::now() + wrap_up, all_done)) {
      for (int fd : s.open_fds) {
        ::shutdown(fd, SHUT_RDWR);
        ++report.cut;
      }
      s.cv.wait_until(lock, steady_clock::now() + std::chrono::seconds(1), all_done);
    }
  }
  report.left = s.threads;
  return report;
}

void Server::Stop() {
  Impl& s = *impl_;
  std::unique_lock<std::mutex> lock(s.mu);
  if (!s.stopping) {
    s.stopping = true;
    for (int fd : s.open_fds) ::shutdown(fd, SHUT_RDWR);
    if (s.acceptor) ::shutdown(s.acceptor->native_handle(), SHUT_RDWR);
    s.cv.notify_all();
  }
  s.cv.wait(lock, [&] { return s.threads == 0 && !s.serving; });
  lock.unlock();
  if (s.reaper.joinable()) s.reaper.join();
  lock.lock();
  if (s.acceptor) {
    error_code ec;
    s.acceptor->close(ec);
    s.acceptor.reset();
  }
}

common::Status ListenAndServe(std::string_view addr, Handler handler, ServerOptions options) {
  const std::size_t colon = addr.rfind(':');
  std::string_view host = colon == std::string_view::npos ? std::string_view() : addr.substr(0, colon);
  std::string_view port_text = colon == std::string_view::npos ? addr : addr.substr(colon + 1);
  unsigned port = 0;
  auto [p, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc() || p != port_text.data() + port_text.size() || port > 65535) {
    return common::InvalidArgument("listen tcp " + std::string(addr) + ": address " +
                                   std::string(port_text) + ": invalid port");
  }
  auto server = std::make_unique<Server>(std::move(handler), options);
  if (auto st = server->Listen(host, static_cast<unsigned short>(port)); !st) return st;
  // Serving lasts as long as the process, so the server is never destroyed:
  // that would wait for every open stream before the caller could report a
  // failure. The pointer keeps it reachable.
  static std::mutex mu;
  static auto* serving = new std::vector<Server*>;  // guarded by mu
  Server* s = server.release();
  {
    std::lock_guard lock(mu);
    serving->push_back(s);
  }
  return s->Serve();
}

}  // namespace http
