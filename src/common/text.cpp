#include "common/text.hpp"

namespace common {
namespace {

template <bool kNamedQuote>
std::string EscapeHTMLWith(std::string_view s) {
  std::string out;
  out.reserve(s.size() + s.size() / 8);
  // One pass over the input, so the ampersands written by a replacement are not escaped again.
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += kNamedQuote ? "&quot;" : "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string_view TrimSet(std::string_view s, std::string_view set) {
  const std::size_t b = s.find_first_not_of(set);
  // Past this check at least one byte is kept, so the search from the end cannot fail.
  if (b == std::string_view::npos) return {};
  const std::size_t e = s.find_last_not_of(set);
  return s.substr(b, e - b + 1);
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ToLowerASCII(c);
  return out;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ToLowerASCII(a[i]) != ToLowerASCII(b[i])) return false;
  return true;
}

bool StartsWithFoldASCII(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualFoldASCII(s.substr(0, prefix.size()), prefix);
}

std::string EscapeHTML(std::string_view s) { return EscapeHTMLWith<false>(s); }
std::string EscapeHTMLNamedQuotes(std::string_view s) { return EscapeHTMLWith<true>(s); }

std::string HTTPDate(std::time_t t) {
  std::tm tm{};
  // gmtime_r fills the local tm, not a buffer shared between threads.
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

DecodedRune DecodeUTF8(std::string_view s, std::size_t i) {
  constexpr DecodedRune kInvalid{-1, 1};
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  auto cont = [&](std::size_t k) -> int {
    if (i + k >= s.size()) return -1;
    const auto b = static_cast<unsigned char>(s[i + k]);
    return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
  };
  // Leads 0xC0 and 0xC1 are left out because they could only spell values below 0x80.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    const int c1 = cont(1);
    if (c1 < 0) return kInvalid;
    return {((b0 & 0x1F) << 6) | c1, 2};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    const int c1 = cont(1), c2 = c1 < 0 ? -1 : cont(2);
    if (c1 < 0 || c2 < 0) return kInvalid;
    const std::int32_t r = ((b0 & 0x0F) << 12) | (c1 << 6) | c2;
    // E0 80 AF has the right shape but gives 0x2F, below 0x800, so it is refused as overlong.
    if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) return kInvalid;
    return {r, 3};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    const int c1 = cont(1), c2 = c1 < 0 ? -1 : cont(2), c3 = c2 < 0 ? -1 : cont(3);
    if (c1 < 0 || c2 < 0 || c3 < 0) return kInvalid;
    const std::int32_t r = ((b0 & 0x07) << 18) | (c1 << 12) | (c2 << 6) | c3;
    // F4 90 80 80 gives 0x110000, one past the limit, so the lead byte check alone is not enough.
    if (r < 0x10000 || r > 0x10FFFF) return kInvalid;
    return {r, 4};
  }
  return kInvalid;
}

DecodedRune DecodeUTF8Lenient(std::string_view s, std::size_t i) {
  constexpr DecodedRune kInvalid{-1, 1};
  const auto c = static_cast<unsigned char>(s[i]);
  // The shifts test the lead's top bits alone: C0 80 passes as length 2 and decodes to 0, which
  // DecodeUTF8 refuses.
  const int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (len == 0 || i + static_cast<std::size_t>(len) > s.size()) return kInvalid;
  std::int32_t r = len == 1 ? c : len == 2 ? (c & 0x1f) : len == 3 ? (c & 0x0f) : (c & 0x07);
  for (int k = 1; k < len; ++k) {
    const auto cc = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
    if ((cc & 0xc0) != 0x80) return kInvalid;
    r = (r << 6) | (cc & 0x3f);
  }
  return {r, len};
}

std::string CutText(std::string_view text, std::size_t maxBytes) {
  if (text.size() <= maxBytes) return std::string(text);
  constexpr std::string_view kMark = "\u2026";
  std::size_t cut = maxBytes > kMark.size() ? maxBytes - kMark.size() : 0;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  std::string out(text.substr(0, cut));
  out += kMark;
  return out;
}

}  // namespace common
