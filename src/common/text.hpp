// common/text.hpp: the small text helpers every module needs, in one place.
//
// Byte-oriented and locale-free unless a name says otherwise. Where callers
// need different rules (which bytes are white space, how a quote is written
// in HTML), each rule has its own named function rather than a flag, so a call
// site says which one it means:
//
//   common::TrimASCIISpace("  hi \v")   -> "hi"      (C isspace: also \v)
//   common::TrimHTMLSpace("\v hi ")     -> "\v hi"   (HTML white space: no \v)
//   common::EscapeHTML("\"a\"")         -> "&#34;a&#34;"
//   common::EscapeHTMLNamedQuotes("\"") -> "&quot;"
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace common {

// ------------------------------------------------------------ white space

// The byte sets; each Is*/Trim* below uses exactly one of them.
inline constexpr std::string_view kASCIISpace = " \t\n\v\f\r";  // C isspace in the "C" locale
inline constexpr std::string_view kHTMLSpace = " \t\n\f\r";     // HTML's ASCII white space
inline constexpr std::string_view kJSONSpace = " \t\n\r";       // JSON's insignificant white space
inline constexpr std::string_view kHTTPSpace = " \t";           // HTTP's optional white space (OWS)

constexpr bool IsASCIISpace(char c) { return kASCIISpace.find(c) != std::string_view::npos; }
constexpr bool IsHTMLSpace(char c) { return kHTMLSpace.find(c) != std::string_view::npos; }
constexpr bool IsJSONSpace(char c) { return kJSONSpace.find(c) != std::string_view::npos; }

// s without leading and trailing bytes of `set`.
std::string_view TrimSet(std::string_view s, std::string_view set);
inline std::string_view TrimASCIISpace(std::string_view s) { return TrimSet(s, kASCIISpace); }
inline std::string_view TrimHTTPSpace(std::string_view s) { return TrimSet(s, kHTTPSpace); }

// True when s holds nothing but ASCII white space (or nothing).
inline bool IsASCIIBlank(std::string_view s) { return TrimASCIISpace(s).empty(); }

// ------------------------------------------------------------ letter case (ASCII only)

constexpr char ToLowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
std::string ToLowerASCII(std::string_view s);
// Equal when ASCII letters are compared without case; other bytes exactly.
bool EqualFoldASCII(std::string_view a, std::string_view b);
bool StartsWithFoldASCII(std::string_view s, std::string_view prefix);

// ------------------------------------------------------------ hex and percent-encoding

// The value of one hex digit (either case), or -1.
constexpr int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
constexpr bool IsHexDigit(char c) { return HexDigitValue(c) >= 0; }

// "%XX" (upper-case hex) for every byte `keep` does not accept; `keep` is any
// callable bool(unsigned char).
template <class Keep>
std::string PercentEncode(std::string_view s, Keep keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (keep(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

constexpr bool IsASCIIAlnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// ------------------------------------------------------------ HTML

// &, <, >, " and ' as character references, the quotes numeric (&#34; &#39;).
std::string EscapeHTML(std::string_view s);
// The same five, the double quote as &quot; (the form mail bodies carry).
std::string EscapeHTMLNamedQuotes(std::string_view s);

// The first `maxBytes` bytes of text, cut on a character boundary and ending
// in "\u2026" when anything was cut (the mark counts against maxBytes).
std::string CutText(std::string_view text, std::size_t maxBytes);

// ------------------------------------------------------------ HTTP

// RFC 7231 IMF-fixdate in GMT: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string HTTPDate(std::time_t t);

// ------------------------------------------------------------ UTF-8

// One decoded sequence: the code point, or -1 for an invalid byte, and how
// many bytes it took (1 for an invalid byte).
struct DecodedRune {
  std::int32_t rune;
  int length;
};

// Strict decoding: overlong forms, surrogates and values past U+10FFFF are
// invalid, as is a sequence cut short. s must not be empty at i.
DecodedRune DecodeUTF8(std::string_view s, std::size_t i);

// Decoding by the shape of the lead and continuation bytes only (overlong
// forms and surrogates pass); what template escaping and character splitting
// have always used.
DecodedRune DecodeUTF8Lenient(std::string_view s, std::size_t i);

}  // namespace common
