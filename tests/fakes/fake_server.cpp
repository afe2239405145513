#include "fakes/fake_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <list>
#include <set>
#include <stdexcept>

#include "http/types.hpp"

namespace fakes {
namespace {

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char above 0x7F can have.
std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

const char* Reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Status";
  }
}

// MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE could
// end the whole test process.
bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // send() may take part of the data, so the loop goes on with the rest.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

// ReadRequest stores names in lower case, so lowering the wanted name is enough. With repeated
// headers the first one wins.
std::string FakeRequest::Header(std::string_view name) const {
  const std::string want = Lower(name);
  for (const auto& [k, v] : headers) {
    if (k == want) return v;
  }
  return {};
}

// Compares decoded keys pair by pair. For "a=1&flag", asking for "flag" skips the first pair and
// returns an empty string, the same result as for an absent key.
std::string FakeRequest::QueryValue(std::string_view key) const {
  std::string_view q = query;
  while (!q.empty()) {
    const auto amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    const auto eq = pair.find('=');
    if (http::QueryUnescape(pair.substr(0, eq)) == key) {
      return eq == std::string_view::npos ? std::string() : http::QueryUnescape(pair.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return {};
}

struct FakeServer::Impl {
  FakeHandler handler;  // guarded by mu
  int listen_fd = -1;
  std::atomic<bool> stopping{false};
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<FakeRequest> requests;  // guarded by mu
  std::set<int> open_fds;             // guarded by mu
  size_t accepted = 0;                // guarded by mu
  std::list<std::thread> threads;     // guarded by mu
  // List iterators stay valid while other entries come and go, which is why the threads live in a
  // list. A thread cannot join itself, so it leaves its iterator here.
  std::vector<std::list<std::thread>::iterator> finished;  // guarded by mu; joined by the acceptor
  std::thread acceptor;

  void AcceptLoop();
  void Serve(int fd);
  void JoinFinished();
};

namespace {

class ConnResponder : public Responder {
 public:
  // Made anew for each request, and borrows the socket; Serve closes it.
  ConnResponder(int fd, const std::atomic<bool>& stopping) : fd_(fd), stopping_(stopping) {}

  void Reply(int status, std::string_view body, std::string_view content_type,
             const std::vector<std::pair<std::string, std::string>>& headers) override {
    // The first answer wins: a later Reply() or StartStream() on the same request writes nothing.
    if (done_) return;
    done_ = true;
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " + Reason(status) + "\r\n";
    if (!content_type.empty()) head += "Content-Type: " + std::string(content_type) + "\r\n";
    for (const auto& [k, v] : headers) head += k + ": " + v + "\r\n";
    head += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    alive_ = WriteAll(fd_, head) && WriteAll(fd_, body);
  }

  bool StartStream(int status, std::string_view content_type,
                   const std::vector<std::pair<std::string, std::string>>& headers) override {
    if (done_) return false;
    done_ = true;
    streaming_ = true;
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " + Reason(status) + "\r\n";
    if (!content_type.empty()) head += "Content-Type: " + std::string(content_type) + "\r\n";
    for (const auto& [k, v] : headers) head += k + ": " + v + "\r\n";
    head += "Transfer-Encoding: chunked\r\n\r\n";
    alive_ = WriteAll(fd_, head);
    return alive_;
  }

  // Works only between a successful StartStream() and the first failed write; after a failure each
  // call returns false.
  bool Send(std::string_view data) override {
    if (!streaming_ || !alive_) return false;
    // A chunk of size zero would end the chunked body, so empty data is skipped.
    if (data.empty()) return true;
    char size[32];
    // The chunk size is written in hexadecimal: 26 bytes of data are announced as "1a".
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    alive_ = WriteAll(fd_, size) && WriteAll(fd_, data) && WriteAll(fd_, "\r\n");
    return alive_;
  }

  // Marking the exchange done keeps Finish() from writing a 500. The descriptor stays open until
  // Serve closes it, and the zero linger time takes effect at that close.
  void Reset() override {
    done_ = true;
    alive_ = false;
    reset_ = true;
    linger l{1, 0};  // close with RST, as a crashed peer does
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::shutdown(fd_, SHUT_RDWR);
  }

  void Hangup() override {
    done_ = true;
    alive_ = false;
    reset_ = true;  // the connection carries nothing more
    ::shutdown(fd_, SHUT_RDWR);
  }

  bool Stopping() const override { return stopping_.load(); }

  // Ends the exchange; returns whether the connection can carry another request.
  bool Finish() {
    // A handler that returned without answering gets a 500, so the client is not left waiting. A
    // stream is ended here with the zero-size chunk, so handlers never send that themselves.
    if (reset_) return false;
    if (!done_) Reply(500, "fake server: no reply scripted", "text/plain", {});
    if (streaming_ && alive_) alive_ = WriteAll(fd_, "0\r\n\r\n");
    return alive_;
  }

 private:
  int fd_;
  const std::atomic<bool>& stopping_;
  bool done_ = false, streaming_ = false, alive_ = true, reset_ = false;
};

// Reads one request from fd into req; buf keeps bytes of the next request.
bool ReadRequest(int fd, std::string& buf, FakeRequest& req, const std::atomic<bool>& stopping) {
  // Appends whatever bytes arrive to buf. It waits at most 100 ms at a time so that a quiet
  // connection still notices stopping; false means stopped, closed or failed.
  auto fill = [&]() {
    char tmp[16384];
    while (!stopping.load()) {
      pollfd p{fd, POLLIN, 0};
      const int r = ::poll(&p, 1, 100);
      if (r < 0 && errno != EINTR) return false;
      if (r <= 0) continue;
      const ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
      if (n <= 0) return false;
      buf.append(tmp, static_cast<size_t>(n));
      return true;
    }
    return false;
  };
  size_t end;
  // One recv() may deliver part of a head or more than one request, so buf is searched again after
  // each fill.
  while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) return false;
  }
  std::string head = buf.substr(0, end);
  buf.erase(0, end + 4);

  req = FakeRequest{};
  size_t pos = head.find("\r\n");
  std::string line = head.substr(0, pos);
  const auto sp1 = line.find(' ');
  const auto sp2 = line.find(' ', sp1 + 1);
  if (sp1 == std::string::npos || sp2 == std::string::npos) return false;
  req.method = line.substr(0, sp1);
  req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  // Without a '?' the position is npos, and substr then makes path the whole target.
  const auto qm = req.target.find('?');
  req.path = req.target.substr(0, qm);
  if (qm != std::string::npos) req.query = req.target.substr(qm + 1);

  // Here pos marks the line break before the next header; npos from the start means the request
  // had a request line and no headers.
  while (pos != std::string::npos) {
    const size_t next = head.find("\r\n", pos + 2);
    std::string h = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
    pos = next;
    const auto colon = h.find(':');
    if (colon == std::string::npos) continue;
    std::string v = h.substr(colon + 1);
    while (!v.empty() && v.front() == ' ') v.erase(0, 1);
    while (!v.empty() && v.back() == ' ') v.pop_back();
    req.headers.emplace_back(Lower(h.substr(0, colon)), v);
  }

  if (Lower(req.Header("transfer-encoding")).find("chunked") != std::string::npos) {
    for (;;) {
      size_t eol;
      while ((eol = buf.find("\r\n")) == std::string::npos) {
        if (!fill()) return false;
      }
      // strtoul stops at the first character that is not a hex digit, so an extension after the
      // size is ignored. For "5\r\nhello\r\n" eol is 1, and the loop below waits for 1 + 2 + 5 + 2
      // = 10 bytes.
      const size_t n = std::strtoul(buf.substr(0, eol).c_str(), nullptr, 16);
      while (buf.size() < eol + 2 + n + 2) {
        if (!fill()) return false;
      }
      req.body += buf.substr(eol + 2, n);
      buf.erase(0, eol + 2 + n + 2);
      if (n == 0) break;
    }
  } else {
    const std::string cl = req.Header("content-length");
    // No Content-Length means an empty body, as for a usual GET.
    const size_t n = cl.empty() ? 0 : std::strtoul(cl.c_str(), nullptr, 10);
    while (buf.size() < n) {
      if (!fill()) return false;
    }
    req.body = buf.substr(0, n);
    buf.erase(0, n);
  }
  return true;
}

}  // namespace

// Joins outside the lock so that serving threads are not held up. The erase must follow the join,
// since destroying a joinable std::thread terminates the process.
void FakeServer::Impl::JoinFinished() {
  std::vector<std::list<std::thread>::iterator> done;
  {
    std::lock_guard lock(mu);
    done.swap(finished);
  }
  for (auto it : done) it->join();
  std::lock_guard lock(mu);
  for (auto it : done) threads.erase(it);
}

// The 100 ms poll limit bounds how long Stop() waits for this loop. Finished threads are collected
// on each pass, so a long test does not pile them up.
void FakeServer::Impl::AcceptLoop() {
  while (!stopping.load()) {
    JoinFinished();
    pollfd p{listen_fd, POLLIN, 0};
    const int r = ::poll(&p, 1, 100);
    if (r <= 0) continue;
    // Close-on-exec, so child processes started by tests never hold our sockets.
    const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Sends small writes at once, so that slowly streamed chunks reach the client with their
    // intended timing.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard lock(mu);
    // Stop() may have begun since the loop test; such a connection is closed unserved.
    if (stopping.load()) {
      ::close(fd);
      break;
    }
    open_fds.insert(fd);
    ++accepted;
    // The empty entry comes first so that the lambda can capture its own iterator. The new thread
    // needs mu before it can list itself as finished, so holding the lock here guarantees that the
    // handle has been stored by then.
    threads.emplace_back();
    auto it = std::prev(threads.end());
    *it = std::thread([this, fd, it] {
      Serve(fd);
      std::lock_guard done(mu);
      // Once stopping, Stop() takes over the whole list and joins each thread itself.
      if (!stopping.load()) finished.push_back(it);
    });
  }
}

void FakeServer::Impl::Serve(int fd) {
  // Lives outside the loop because bytes of a following request may already have been read with
  // the current one.
  std::string buf;
  for (;;) {
    FakeRequest req;
    if (!ReadRequest(fd, buf, req, stopping)) break;
    FakeHandler h;
    {
      // The handler is copied so that it runs unlocked and may itself query the server.
      // SetHandler() therefore takes effect from the next request.
      std::lock_guard lock(mu);
      requests.push_back(req);
      h = handler;
    }
    // Waiters wake before the handler runs, so WaitForRequests() can succeed while the reply is
    // still unsent.
    cv.notify_all();
    ConnResponder out(fd, stopping);
    if (h) h(req, out);
    if (!out.Finish()) break;
    if (Lower(req.Header("connection")) == "close") break;
  }
  // Erasing and closing under one lock keeps Stop() from shutting down a descriptor number that
  // has already been reused.
  std::lock_guard lock(mu);
  open_fds.erase(fd);
  ::close(fd);
}

FakeServer::FakeServer(FakeHandler handler, unsigned short port) : impl_(new Impl) {
  impl_->handler = std::move(handler);
  impl_->listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(impl_->listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A port already in use ends in this exception, before any thread has been started.
  if (::bind(impl_->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(impl_->listen_fd, 4096) != 0) {
    throw std::runtime_error(std::string("fake server: cannot listen: ") + std::strerror(errno));
  }
  // With port 0 the kernel picks a free port, and getsockname() reports which one.
  socklen_t len = sizeof addr;
  ::getsockname(impl_->listen_fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  impl_->acceptor = std::thread([this] { impl_->AcceptLoop(); });
}

FakeServer::~FakeServer() { Stop(); }

std::string FakeServer::BaseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeServer::SetHandler(FakeHandler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->handler = std::move(handler);
}

std::vector<FakeRequest> FakeServer::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

size_t FakeServer::ConnectionCount() const {
  std::lock_guard lock(impl_->mu);
  return impl_->accepted;
}

size_t FakeServer::RequestCount() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests.size();
}

void FakeServer::ClearRequests() {
  std::lock_guard lock(impl_->mu);
  impl_->requests.clear();
}

// Counts the requests currently recorded, so ClearRequests() starts the count again. If enough are
// there already it returns without waiting.
testing::AssertionResult FakeServer::WaitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  if (impl_->cv.wait_for(lock, timeout, [&] { return impl_->requests.size() >= n; })) {
    return testing::AssertionSuccess();
  }
  return testing::AssertionFailure() << "stand-in got " << impl_->requests.size() << " requests, wanted "
                                     << n << " within " << timeout.count() << " ms";
}

void FakeServer::Stop() {
  // The exchange lets one caller through, which makes a Stop() before the destructor harmless.
  if (!impl_ || impl_->stopping.exchange(true)) return;
  // After this join no new connection can be added, so the shutdown loop below sees them all.
  if (impl_->acceptor.joinable()) impl_->acceptor.join();
  ::close(impl_->listen_fd);
  std::list<std::thread> threads;
  {
    std::lock_guard lock(impl_->mu);
    // Shutdown wakes threads blocked on their sockets. Joining happens after the lock is released,
    // because each thread needs it to close its socket. A handler that ignores Stopping() delays
    // the join.
    for (int fd : impl_->open_fds) ::shutdown(fd, SHUT_RDWR);
    threads.swap(impl_->threads);
  }
  for (auto& t : threads) t.join();
}

// Sleeps in slices of at most 20 ms. The cast rounds down, so 1 ms is added: with 0.4 ms left it
// sleeps 1 ms instead of spinning on 0. A zero or negative d returns true at once.
bool SleepUnlessStopping(const Responder& out, std::chrono::milliseconds d) {
  const auto until = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < until) {
    if (out.Stopping()) return false;
    std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(
        std::chrono::milliseconds(20),
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()) +
            std::chrono::milliseconds(1)));
  }
  return true;
}

}  // namespace fakes
