// http/raw_client.hpp (tests): a byte-level HTTP/1.x client over a loopback
// socket, so server tests can send exactly what they mean (malformed lines,
// pipelined requests, early closes) and read the answer piece by piece.
// Every read gives up after a few seconds, so a broken server fails the test
// instead of hanging it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace httptest {

struct RawResponse {
  std::string version;  // "HTTP/1.1"
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::vector<std::string> chunks;  // when chunked

  std::string Header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (k.size() == name.size() &&
          std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) ==
                   std::tolower(static_cast<unsigned char>(b));
          }))
        return v;
    }
    return "";
  }
  bool Has(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (Lower(k) == Lower(std::string(name))) return true;
    }
    return false;
  }
  static std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }
};

class RawConn {
 public:
  // `from`: the loopback address to connect from ("127.0.0.2"), so one test
  // can be several clients; "" lets the system choose.
  explicit RawConn(unsigned short port, std::chrono::milliseconds patience = std::chrono::seconds(5),
                   const std::string& from = "")
      : patience_(patience) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (!from.empty()) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
      ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawConn() { Close(); }
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  bool Connected() const { return connected_; }

  bool Send(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  void ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Closes with a reset instead of a clean end.
  void Reset() {
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    Close();
  }

  // Text up to and including delim; nullopt on close or when patience runs out.
  std::optional<std::string> ReadUntil(std::string_view delim) {
    for (;;) {
      if (const std::size_t at = buf_.find(delim); at != std::string::npos) {
        std::string out = buf_.substr(0, at + delim.size());
        buf_.erase(0, at + delim.size());
        return out;
      }
      if (!Fill()) return std::nullopt;
    }
  }
  std::optional<std::string> ReadExactly(std::size_t n) {
    while (buf_.size() < n) {
      if (!Fill()) return std::nullopt;
    }
    std::string out = buf_.substr(0, n);
    buf_.erase(0, n);
    return out;
  }
  // Everything until the server closes the connection.
  std::optional<std::string> ReadToClose() {
    while (Fill()) {
    }
    if (!closed_) return std::nullopt;
    std::string out = std::move(buf_);
    buf_.clear();
    return out;
  }
  // True when the server has closed (read returns end of stream or reset).
  bool ServerClosed() {
    if (!buf_.empty()) return false;
    while (Fill()) {
      if (!buf_.empty()) return false;
    }
    return closed_;
  }

  // The status line and header fields of the next response.
  std::optional<RawResponse> ReadHead() {
    auto head = ReadUntil("\r\n\r\n");
    if (!head) return std::nullopt;
    RawResponse r;
    std::string_view h = *head;
    std::size_t eol = h.find("\r\n");
    std::string_view line = h.substr(0, eol);
    r.version = std::string(line.substr(0, line.find(' ')));
    r.status = std::stoi(std::string(line.substr(line.find(' ') + 1, 3)));
    h.remove_prefix(eol + 2);
    while ((eol = h.find("\r\n")) != 0 && eol != std::string_view::npos) {
      std::string_view f = h.substr(0, eol);
      const std::size_t colon = f.find(':');
      std::string_view v = f.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
      r.headers.emplace_back(std::string(f.substr(0, colon)), std::string(v));
      h.remove_prefix(eol + 2);
    }
    return r;
  }

  // One chunk of a chunked body ("" for the last one); nullopt on failure.
  std::optional<std::string> ReadChunk() {
    auto size_line = ReadUntil("\r\n");
    if (!size_line) return std::nullopt;
    const std::size_t n = std::stoul(*size_line, nullptr, 16);
    auto data = ReadExactly(n + 2);
    if (!data) return std::nullopt;
    return data->substr(0, n);
  }

  // A whole response. `head_request`: no body follows whatever the fields say.
  std::optional<RawResponse> ReadResponse(bool head_request = false) {
    auto r = ReadHead();
    if (!r) return std::nullopt;
    if (head_request || r->status == 304 || r->status == 204 || r->status / 100 == 1) return r;
    if (RawResponse::Lower(r->Header("Transfer-Encoding")) == "chunked") {
      for (;;) {
        auto c = ReadChunk();
        if (!c) return std::nullopt;
        if (c->empty()) break;
        r->chunks.push_back(*c);
        r->body += *c;
      }
    } else if (r->Has("Content-Length")) {
      auto body = ReadExactly(std::stoul(r->Header("Content-Length")));
      if (!body) return std::nullopt;
      r->body = *body;
    } else {
      auto body = ReadToClose();
      if (!body) return std::nullopt;
      r->body = *body;
    }
    return r;
  }

 private:
  bool Fill() {
    if (fd_ < 0 || closed_) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(patience_.count())) <= 0) return false;
    char tmp[16384];
    const ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) {
      closed_ = true;
      return false;
    }
    buf_.append(tmp, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
  std::chrono::milliseconds patience_;
  std::string buf_;
};

}  // namespace httptest
