// http/server.hpp: the service's HTTP/1.1 server (Boost.Beast underneath,
// hidden in server.cpp).
//
// Every accepted connection is served on its own thread with a small stack;
// requests on one connection are read one after another (keep-alive). Each
// phase of a connection has a time limit (`timeouts`, see
// ConnectionTimeouts): a head or body that is not complete in time gets 408
// and the connection closes, an idle connection is closed, and a response
// write the client takes nothing of for `timeouts.write` ends the connection
// (the handler's writes fail from then on, as when the visitor leaves). The
// limits are kept by the connection's own thread: it waits in poll() with
// the phase's deadline before every read and write, so they cost no memory
// and no other thread.
//
// Beyond `max_connections` open connections, or `max_connections_per_ip`
// from one peer (an IPv4 address, an IPv6 /64: ClientNetwork; peers in
// `trusted_proxies` excepted), a new one gets 503 "Server busy" and is
// closed, unless `close_idle_when_full` lets it take the place of a
// connection waiting idle for a request. A request whose head exceeds
// `max_header_bytes` or `max_header_fields` gets 431; chunk extensions and
// trailers count against the same byte limit (431). A body over
// `max_body_bytes` gets 413 "Request body too large" (not read). A
// Transfer-Encoding other than exactly "chunked" gets 501, a malformed
// request 400 (a folded field line and a second Host field included); each
// of these closes the connection. Request::host is the Host field only, never
// the authority of an absolute-form target. Trailer fields are read
// and dropped, never merged into the request's header fields.
//
// Request::client_ip is the peer's address, or for a trusted proxy the
// client it names in X-Forwarded-For (TrustedProxies::ClientIP).
//
// The ResponseWriter handed to the handler buffers until the first Flush():
// a handler that never flushes sends one response with Content-Length; after
// Flush() the response is chunked (HTTP/1.0: sent as is, then the connection
// closes). Without a Content-Type of the handler's, one is detected from the
// first body bytes (DetectContentType). A write the client does not take
// marks it gone: Write() and Flush() return false and later writes are
// dropped. An exception escaping a handler ends that request and its
// connection only.
//
// Thread-safety: Listen/Serve/Stop/Drain may be called from different
// threads; Stop() and Drain() may be called at any time, also concurrently
// with Serve().
//
// Shutdown: Drain(grace) closes the listener at once (Serve returns Ok, new
// connections are refused), closes connections idle between requests, and
// lets requests in flight and requests already arriving run; responses
// from then on carry "Connection: close". When `grace` runs out, every
// handler still running sees ResponseWriter::Cancelled() and gets `wrap_up`
// to return; connections still open after that are shut (their writes fail).
//
//   auto report = server.Drain(std::chrono::seconds(30));
//
//   http::Server server(handler);
//   if (auto st = server.Listen("127.0.0.1", 0); !st) ...
//   std::thread t([&] { server.Serve(); });
//   ... talk to 127.0.0.1:server.Port() ...
//   server.Stop(); t.join();
//
// Production: `auto st = http::ListenAndServe(":8080", handler, options);`
// returns only when the listener fails, with the error.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "http/limits.hpp"
#include "http/types.hpp"

namespace http {

struct ServerOptions {
  // Open connections served at once; more are answered 503 "Server busy".
  std::size_t max_connections = 10000;
  // Stack of each connection thread (four times this in sanitizer builds).
  // Handlers (JSON, RE2, libcurl, TLS) stay well inside it; its untouched
  // part costs no memory.
  std::size_t thread_stack_bytes = 256 * 1024;
  // Request line plus header fields; chunk extensions and trailers of the
  // request count against it too.
  std::size_t max_header_bytes = 64 * 1024;
  std::size_t max_body_bytes = 1 << 20;
  // Header fields of one request.
  std::size_t max_header_fields = 100;
  // Open connections from one peer address; 0 = no cap of its own.
  std::size_t max_connections_per_ip = 256;
  // Peers not capped per address whose X-Forwarded-For names the client.
  TrustedProxies trusted_proxies;
  // At `max_connections`, a new connection closes one that is waiting for
  // its next (or first) request instead of being refused: a listener for a
  // few known clients (the metrics scraper) stays reachable however many
  // idle connections others open.
  bool close_idle_when_full = false;
  ConnectionTimeouts timeouts;
};

class Server {
 public:
  explicit Server(Handler handler, ServerOptions options = {});
  ~Server();  // Stop()
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens. `host` "" means all interfaces; port 0 picks a free one.
  // Errors read like "listen tcp :8080: bind: Address already in use".
  common::Status Listen(std::string_view host, unsigned short port);
  // The bound port (after Listen).
  unsigned short Port() const;
  // Accepts connections until Stop() (then returns Ok) or until the listener
  // fails (then returns the error).
  common::Status Serve();
  // Closes the listener and every open connection and waits until every
  // connection thread has ended. Handlers still running must return by
  // themselves (their writes fail from now on).
  void Stop();

  // Connections being served now (for tests and diagnostics).
  std::size_t OpenConnections() const;
  // Responses streaming now (flushed before their handler returned).
  std::size_t OpenStreams() const;

  struct DrainReport {
    std::size_t connections = 0;  // open when the drain began
    std::size_t streams = 0;      // streaming when the drain began
    std::size_t cancelled = 0;    // handlers still running at the grace time
    std::size_t cut = 0;          // connections shut after the wrap-up time
    std::size_t left = 0;         // connection threads still running at return
  };
  // See the banner. Returns when every connection thread has ended, or about
  // a second after the wrap-up time with `left` > 0. Call once.
  DrainReport Drain(std::chrono::milliseconds grace,
                    std::chrono::milliseconds wrap_up = std::chrono::seconds(5));

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// Listens on addr ("host:port"; ":8080" means all interfaces) and serves
// until the listener fails; returns that error.
common::Status ListenAndServe(std::string_view addr, Handler handler, ServerOptions options = {});

// The content type of data from its first bytes (at most 512 are looked at):
// "text/html; charset=utf-8" for HTML, "text/plain; charset=utf-8" for other
// text, image, font, archive and document types by their signatures,
// "application/octet-stream" for other binary data.
std::string DetectContentType(std::string_view data);

}  // namespace http
