// http/types.hpp: the request, response-writer and handler types every
// endpoint is written against (the server in server.hpp adapts Beast to them).
//
// A handler is a function of (ResponseWriter&, const Request&). It sets
// headers, then writes the status and the body. Until the first Flush() the
// response is buffered and sent with a Content-Length when the handler
// returns; after Flush() it streams with chunked transfer encoding, every
// Flush() putting what was written on the wire at once.
//
//   void Hello(http::ResponseWriter& w, const http::Request& r) {
//     w.Header().Set("Content-Type", "text/plain; charset=utf-8");
//     w.Write("hello " + r.Query("name"));
//   }
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http {

// Header fields with case-insensitive names, kept in arrival order.
class Headers {
 public:
  // First value of the field, or "" when absent.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  // Replaces every value of the field with one value.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& All() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct Request {
  std::string method;      // "GET", "POST", "OPTIONS", ...
  std::string target;      // as on the request line: "/iframe?botId=7"
  std::string path;        // decoded path without the query: "/iframe"
  std::string raw_query;   // text after '?', undecoded: "botId=7"
  Headers headers;
  std::string body;
  std::string host;        // the Host header
  std::string remote_addr; // "ip:port" of the peer
  // The visitor's IP address (no port) that per-client limits count against:
  // the peer's own, or the one a trusted proxy forwarded.
  std::string client_ip;
  bool tls = false;        // the connection itself is TLS (never, behind the proxy)
  int version = 11;        // 10 or 11

  // First value of header name, or "".
  std::string Header(std::string_view name) const { return headers.Get(name); }
  // First value of the query key, URL-decoded; "" when absent.
  std::string Query(std::string_view key) const;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // Header fields to send; changes after the header went out have no effect.
  virtual Headers& Header() = 0;
  // Sets the status; only the first call counts. Write() implies 200.
  virtual void WriteHeader(int status) = 0;
  // Appends body bytes. Returns false once the client is known to be gone.
  virtual bool Write(std::string_view data) = 0;
  // Sends the header (if not yet sent) and everything written so far.
  // Returns false when the client is gone.
  virtual bool Flush() = 0;
  // False for writers that cannot stream (none of ours; tests may fake it).
  virtual bool CanFlush() const { return true; }
  // True once the server has asked this response to end (a shutdown whose
  // grace time ran out): the handler should stop producing, keep what it has
  // and return. A client that leaves does not cancel.
  virtual bool Cancelled() const { return false; }
};

using Handler = std::function<void(ResponseWriter&, const Request&)>;

// The plain-text error answer: Content-Type "text/plain; charset=utf-8",
// X-Content-Type-Options "nosniff", the status, then message + "\n".
// Headers already set (CORS) stay.
void Error(ResponseWriter& w, std::string_view message, int status);

// Decodes %XX and '+' as in a form query; invalid escapes are kept as written.
std::string QueryUnescape(std::string_view s);

}  // namespace http
