// http/limits.hpp: the server's defences against hostile clients that do not
// depend on how connections are driven (one thread per connection today, an
// event loop later): the time limits of a connection, open connections per
// client address, the trusted proxies and the client address they forward,
// the check of a request's Transfer-Encoding, the count of head lines and
// the folded lines among them.
//
//   auto proxies = http::TrustedProxies::Parse("127.0.0.1, 10.0.0.0/8");
//   http::ConnectionsPerAddress open(256);
//   if (!open.TryAdd(peer)) ... answer 503 and close ...
//   req.client_ip = proxies->ClientIP(peer, req.headers.Values("X-Forwarded-For"));
//
// IPAddress, IPNetwork, TrustedProxies, the free functions and
// HeadLineCounter are plain values; ConnectionsPerAddress is thread-safe.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/error.hpp"

namespace http {

// The time limits of one connection. Each is a deadline for one phase, so a
// client cannot hold a connection (and its thread) by sending or reading
// slowly; a response that keeps moving is never cut.
struct ConnectionTimeouts {
  // The request head (request line and fields) complete: counted from the
  // connection's start for its first request, from the first byte of a
  // later one.
  std::chrono::milliseconds header{std::chrono::seconds(10)};
  // The whole body, counted from the end of the head.
  std::chrono::milliseconds body{std::chrono::seconds(30)};
  // Between requests on a kept-alive connection, until the next first byte.
  std::chrono::milliseconds idle{std::chrono::seconds(75)};
  // A response write during which no byte is taken by the client.
  std::chrono::milliseconds write{std::chrono::seconds(60)};
};

// An IPv4 or IPv6 address. IPv4 addresses are kept in their IPv4-mapped IPv6
// form, so "192.0.2.1" and "::ffff:192.0.2.1" are the same address.
class IPAddress {
 public:
  using Bytes = std::array<std::uint8_t, 16>;

  IPAddress() = default;  // ::
  static IPAddress V4(const std::array<std::uint8_t, 4>& bytes);
  static IPAddress V6(const Bytes& bytes);
  // "192.0.2.1", "2001:db8::1", "::ffff:192.0.2.1"; nullopt for anything else
  // (no brackets, ports, zone ids or blanks).
  static std::optional<IPAddress> Parse(std::string_view text);

  bool IsV4() const;
  const Bytes& bytes() const { return bytes_; }
  // "192.0.2.1" for IPv4 (mapped or not), "2001:db8::1" for IPv6.
  std::string ToString() const;

  friend bool operator==(const IPAddress&, const IPAddress&) = default;

 private:
  Bytes bytes_{};
};

struct IPAddressHash {
  std::size_t operator()(const IPAddress& a) const noexcept;
};

// An address with a prefix length: "10.0.0.0/8", "2001:db8::/32", or a single
// address ("192.0.2.7" is 192.0.2.7/32).
class IPNetwork {
 public:
  // Bits below the prefix are ignored ("10.1.2.3/8" is 10.0.0.0/8).
  static std::optional<IPNetwork> Parse(std::string_view text);
  bool Contains(const IPAddress& a) const;

 private:
  IPAddress base_;
  int prefix_ = 128;  // in bits of the 16-byte form
};

// The proxies in front of the service (TRUSTED_PROXIES). Connections from
// them are not capped per address, and their X-Forwarded-For names the
// client.
class TrustedProxies {
 public:
  TrustedProxies() = default;  // trusts nobody
  // Comma-separated addresses and CIDR networks, blanks allowed around
  // entries; "" trusts nobody. An entry that is neither is an error naming it.
  static common::Result<TrustedProxies> Parse(std::string_view list);

  bool Empty() const { return networks_.empty(); }
  bool Contains(const IPAddress& a) const;

  // The address that per-client limits count a request against. For a peer
  // that is not trusted, the peer. For a trusted one, the X-Forwarded-For
  // entries (every field's list, in order) are read from the right: the first
  // one that is not itself trusted is the client. When every entry is
  // trusted, the left-most is; when the walk meets an entry that is not a
  // bare address ("unknown", "203.0.113.9:4711", junk), the last trusted hop
  // reached is, since nothing left of it can be believed. Without the field:
  // the peer.
  std::string ClientIP(const IPAddress& peer, const std::vector<std::string>& forwarded_for) const;

 private:
  std::vector<IPNetwork> networks_;
};

// What per-client limits count an address under: an IPv4 address itself, an
// IPv6 address by its /64 network (the bits below are zero). One subscriber
// is handed a whole /64 and can pick a new address per connection.
IPAddress ClientNetwork(const IPAddress& a);

// Open connections per client (ClientNetwork of the address). Thread-safe.
class ConnectionsPerAddress {
 public:
  explicit ConnectionsPerAddress(std::size_t limit) : limit_(limit) {}
  // Counts one more connection from `a`'s network, unless it already has
  // `limit` (then nothing is counted and the answer is false).
  bool TryAdd(const IPAddress& a);
  // Counts one connection from `a` less (one TryAdd that returned true).
  void Remove(const IPAddress& a);
  std::size_t Count(const IPAddress& a) const;

 private:
  const std::size_t limit_;
  mutable std::mutex mu_;
  std::unordered_map<IPAddress, std::size_t, IPAddressHash> open_;  // guarded by mu_
};

// How a request's body is framed, judged from its Transfer-Encoding fields
// (RFC 9112 section 6): only exactly "chunked" is understood.
enum class TransferEncodingCheck {
  none,             // no Transfer-Encoding field: Content-Length or no body
  chunked,          // one coding, "chunked" (any case, empty list elements ignored)
  not_implemented,  // another coding or list ("gzip", "chunked, identity"): 501, then close
  bad_request,      // an empty field, or any Transfer-Encoding in HTTP/1.0: 400, then close
};
// `values`: the value of every Transfer-Encoding field, in order; `version`
// 10 or 11.
TransferEncodingCheck CheckTransferEncoding(const std::vector<std::string_view>& values, int version);

// Counts the lines of a request head as its bytes arrive, so that a head of
// very many small fields can be refused before it is parsed. Feed every byte
// of the connection's input from the head's first one on; bytes after the
// blank line that ends the head are not looked at.
class HeadLineCounter {
 public:
  void Feed(std::string_view bytes);
  // The blank line that ends the head was seen.
  bool Complete() const { return complete_; }
  // Field lines so far (the request line is not one).
  std::size_t Fields() const { return lines_ > 0 ? lines_ - 1 : 0; }
  // A line after the request line began with a blank: a folded field value
  // (obs-fold) or white space before the first field, both refused with 400
  // (RFC 9112 sections 2.2 and 5.2). A parser that joins the fold would read
  // a field another one in the chain reads differently.
  bool Folded() const { return folded_; }

 private:
  std::size_t lines_ = 0;       // lines ended so far, the blank one not included
  std::size_t line_bytes_ = 0;  // bytes of the current line before its '\n'
  bool cr_only_ = false;        // the current line so far is a lone "\r"
  bool complete_ = false;
  bool folded_ = false;
};

}  // namespace http
