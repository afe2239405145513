#include "http/limits.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>

namespace http {
namespace {

constexpr std::array<std::uint8_t, 12> kV4MappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The sizes are compared first because std::equal reads as many characters from b as a has. The
// lambda takes unsigned char since std::tolower is undefined for negative values.
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

// Splits a comma-separated list, calling f(element) with blanks trimmed;
// empty elements are passed too.
template <class F>
void ForEachElement(std::string_view list, F f) {
  // "a,,b" yields "a", "" and "b"; an empty list still yields one empty element.
  for (;;) {
    const std::size_t comma = list.find(',');
    f(TrimBlanks(list.substr(0, comma)));
    if (comma == std::string_view::npos) return;
    list.remove_prefix(comma + 1);
  }
}

}  // namespace

IPAddress IPAddress::V4(const std::array<std::uint8_t, 4>& bytes) {
  IPAddress a;
  std::copy(kV4MappedPrefix.begin(), kV4MappedPrefix.end(), a.bytes_.begin());
  std::copy(bytes.begin(), bytes.end(), a.bytes_.begin() + 12);
  return a;
}

IPAddress IPAddress::V6(const Bytes& bytes) {
  IPAddress a;
  a.bytes_ = bytes;
  return a;
}

std::optional<IPAddress> IPAddress::Parse(std::string_view text) {
  // inet_pton wants a terminated string; no address is longer than this.
  char buf[INET6_ADDRSTRLEN + 1];
  // Leaves room for the terminator in buf, and rejects longer text before it is copied.
  if (text.empty() || text.size() >= sizeof buf) return std::nullopt;
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  std::array<std::uint8_t, 4> v4{};
  if (::inet_pton(AF_INET, buf, v4.data()) == 1) return V4(v4);
  Bytes v6{};
  if (text.find(':') != std::string_view::npos && ::inet_pton(AF_INET6, buf, v6.data()) == 1) {
    return V6(v6);
  }
  return std::nullopt;
}

// Also true for an address parsed from the "::ffff:" notation, since its bytes are the same;
// ToString then prints it in dotted form.
bool IPAddress::IsV4() const {
  return std::equal(kV4MappedPrefix.begin(), kV4MappedPrefix.end(), bytes_.begin());
}

std::string IPAddress::ToString() const {
  char buf[INET6_ADDRSTRLEN];
  const char* s = IsV4() ? ::inet_ntop(AF_INET, bytes_.data() + 12, buf, sizeof buf)
                         : ::inet_ntop(AF_INET6, bytes_.data(), buf, sizeof buf);
  return s ? std::string(s) : std::string();
}

std::size_t IPAddressHash::operator()(const IPAddress& a) const noexcept {
  // FNV-1a over the 16 bytes.
  std::uint64_t h = 1469598103934665603ull;
  for (std::uint8_t b : a.bytes()) {
    h ^= b;
    h *= 1099511628211ull;
  }
  return static_cast<std::size_t>(h);
}

std::optional<IPNetwork> IPNetwork::Parse(std::string_view text) {
  const std::size_t slash = text.find('/');
  const auto addr = IPAddress::Parse(text.substr(0, slash));
  if (!addr) return std::nullopt;
  const int width = addr->IsV4() ? 32 : 128;
  // Without a slash the full width stays, so the network is that single address.
  int bits = width;
  if (slash != std::string_view::npos) {
    const std::string_view p = text.substr(slash + 1);
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), bits);
    // The number must use up the whole text after the slash: "8x", "-1" and an empty prefix are
    // refused, as is 33 for IPv4.
    if (p.empty() || ec != std::errc() || end != p.data() + p.size() || bits < 0 || bits > width) {
      return std::nullopt;
    }
  }
  IPNetwork n;
  // Counts the prefix over all 16 bytes, so an IPv4 /8 becomes 8 + 96 = 104.
  n.prefix_ = bits + (128 - width);
  IPAddress::Bytes b = addr->bytes();
  for (int i = 0; i < 16; ++i) {
    const int keep = std::clamp(n.prefix_ - i * 8, 0, 8);
    // The low byte of the shift is the mask: keep 0 gives 0x00, 3 gives 0xe0 and 8 gives 0xff.
    // Clearing the host bits here lets Contains mask only the address it tests.
    b[i] &= static_cast<std::uint8_t>(0xff00 >> keep);
  }
  n.base_ = IPAddress::V6(b);
  return n;
}

bool IPNetwork::Contains(const IPAddress& a) const {
  const auto& x = a.bytes();
  const auto& y = base_.bytes();
  for (int i = 0; i < 16; ++i) {
    const int keep = std::clamp(prefix_ - i * 8, 0, 8);
    // The prefix ends here, so the remaining bytes are free. An IPv6 /0 stops at once and matches
    // IPv4 too, while an IPv4 /0 still compares the first 12 bytes.
    if (keep == 0) return true;
    const auto mask = static_cast<std::uint8_t>(0xff00 >> keep);
    if ((x[i] & mask) != y[i]) return false;
  }
  return true;
}

common::Result<TrustedProxies> TrustedProxies::Parse(std::string_view list) {
  TrustedProxies out;
  // A blank list means no trusted proxies. Without this check, ForEachElement would pass one empty
  // element and the list would be refused.
  if (TrimBlanks(list).empty()) return out;
  std::string bad;
  ForEachElement(list, [&](std::string_view entry) {
    // The callback cannot stop the iteration, so it ignores what follows the first bad entry,
    // which is the one reported.
    if (!bad.empty()) return;
    auto n = IPNetwork::Parse(entry);
    if (!n) {
      bad = entry.empty() ? std::string("an empty entry") : "\"" + std::string(entry) + "\"";
      return;
    }
    out.networks_.push_back(*n);
  });
  if (!bad.empty()) {
    return common::InvalidArgument("trusted proxies: " + bad +
                                   " is not an IP address or CIDR network");
  }
  return out;
}

bool TrustedProxies::Contains(const IPAddress& a) const {
  return std::any_of(networks_.begin(), networks_.end(),
                     [&](const IPNetwork& n) { return n.Contains(a); });
}

std::string TrustedProxies::ClientIP(const IPAddress& peer,
                                     const std::vector<std::string>& forwarded_for) const {
  // The forwarded fields are ignored unless the direct peer is trusted, because any client can
  // send them.
  if (!Contains(peer)) return peer.ToString();
  IPAddress client = peer;
  // From the last field's last entry leftwards; stop at the first entry
  // that is not a trusted address.
  for (auto field = forwarded_for.rbegin(); field != forwarded_for.rend(); ++field) {
    std::string_view rest = *field;
    for (;;) {
      // Takes entries from the right, where the nearest proxy appends. For "A, B, P" with only P
      // trusted, P is passed over and B is returned; A is not looked at.
      const std::size_t comma = rest.rfind(',');
      const std::string_view entry =
          TrimBlanks(comma == std::string_view::npos ? rest : rest.substr(comma + 1));
      if (!entry.empty()) {
        const auto a = IPAddress::Parse(entry);
        // An unreadable entry ends the walk, and the last address accepted before it is the
        // answer.
        if (!a) return client.ToString();
        client = *a;
        if (!Contains(client)) return client.ToString();
      }
      if (comma == std::string_view::npos) break;
      rest = rest.substr(0, comma);
    }
  }
  // Every entry was trusted, so this is the leftmost one, or the peer if there were none.
  return client.ToString();
}

IPAddress ClientNetwork(const IPAddress& a) {
  if (a.IsV4()) return a;
  IPAddress::Bytes b = a.bytes();
  std::fill(b.begin() + 8, b.end(), std::uint8_t{0});
  return IPAddress::V6(b);
}

bool ConnectionsPerAddress::TryAdd(const IPAddress& a) {
  const IPAddress key = ClientNetwork(a);
  std::lock_guard<std::mutex> lock(mu_);
  std::size_t& n = open_[key];
  if (n >= limit_) {
    if (n == 0) open_.erase(key);
    return false;
  }
  ++n;
  return true;
}

void ConnectionsPerAddress::Remove(const IPAddress& a) {
  const IPAddress key = ClientNetwork(a);
  std::lock_guard<std::mutex> lock(mu_);
  const auto it = open_.find(key);
  if (it == open_.end()) return;
  if (--it->second == 0) open_.erase(it);
}

std::size_t ConnectionsPerAddress::Count(const IPAddress& a) const {
  const IPAddress key = ClientNetwork(a);
  std::lock_guard<std::mutex> lock(mu_);
  const auto it = open_.find(key);
  return it == open_.end() ? 0 : it->second;
}

TransferEncodingCheck CheckTransferEncoding(const std::vector<std::string_view>& values,
                                            int version) {
  if (values.empty()) return TransferEncodingCheck::none;
  // HTTP/1.0 has no transfer codings: the framing cannot be trusted.
  if (version < 11) return TransferEncodingCheck::bad_request;
  std::size_t codings = 0;
  bool only_chunked = true;
  for (std::string_view v : values) {
    ForEachElement(v, [&](std::string_view coding) {
      if (coding.empty()) return;
      ++codings;
      if (!EqualFold(coding, "chunked")) only_chunked = false;
    });
  }
  // The header was present but held only blanks and commas.
  if (codings == 0) return TransferEncodingCheck::bad_request;
  // Only a single "chunked", in any letter case, passes. "gzip, chunked" and "chunked, chunked"
  // both count two codings and end as not_implemented.
  if (codings == 1 && only_chunked) return TransferEncodingCheck::chunked;
  return TransferEncodingCheck::not_implemented;
}

void HeadLineCounter::Feed(std::string_view bytes) {
  while (!complete_ && !bytes.empty()) {
    const std::size_t nl = bytes.find('\n');
    const std::string_view part = bytes.substr(0, nl);
    if (!part.empty()) {
      if (line_bytes_ == 0 && lines_ > 0 && (part[0] == ' ' || part[0] == '\t')) folded_ = true;
      cr_only_ = line_bytes_ == 0 && part == "\r";
      line_bytes_ += part.size();
    }
    if (nl == std::string_view::npos) return;
    const bool blank = line_bytes_ == 0 || (line_bytes_ == 1 && cr_only_);
    if (blank && lines_ > 0) {
      complete_ = true;
      return;
    }
    ++lines_;
    line_bytes_ = 0;
    cr_only_ = false;
    bytes.remove_prefix(nl + 1);
  }
}

}  // namespace http
