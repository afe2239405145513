#include "logger/sanitize.hpp"

#include <algorithm>

namespace logger {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendByteEscape(std::string& out, unsigned char b) {
  out += "\\x";
  out.push_back(kHex[b >> 4]);
  out.push_back(kHex[b & 0xF]);
}

void AppendRuneEscape(std::string& out, char32_t r) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(r >> shift) & 0xF]);
}

// The length of the valid UTF-8 sequence at s[i] (2 to 4) and its code
// point, or 0 when the bytes there are not one (overlong forms, surrogates
// and values above U+10FFFF included). s[i] is at least 0x80.
std::size_t DecodeRune(std::string_view s, std::size_t i, char32_t& rune) {
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = at(i);
  std::size_t len = 0;
  char32_t min = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, rune = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, rune = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, rune = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const unsigned char b = at(i + k);
    if ((b & 0xC0) != 0x80) return 0;
    rune = (rune << 6) | (b & 0x3F);
  }
  if (rune < min || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return 0;
  return len;
}

bool IsC1(char32_t r) { return r >= 0x80 && r <= 0x9F; }

// Runes that make a log viewer start a new line or show text in another
// order than it was written.
bool IsLayoutControl(char32_t r) {
  return r == 0x2028 || r == 0x2029 || (r >= 0x202A && r <= 0x202E) ||
         (r >= 0x2066 && r <= 0x2069) || r == 0x200E || r == 0x200F || r == 0x061C;
}

bool IsLineControlByte(unsigned char b) {
  return (b < 0x20 && b != '\n' && b != '\t') || b == 0x7F;
}

// Whether a multi-byte sequence at s[i] must be escaped by the line writer.
bool LineEscapesRuneAt(std::string_view s, std::size_t i, std::size_t& len) {
  char32_t r = 0;
  len = DecodeRune(s, i, r);
  return len == 0 || IsC1(r);
}

}  // namespace

std::string Sanitize(std::string_view value, std::size_t maxBytes) {
  // The cut is made on the escaped text, never inside an escape or a
  // character: escaping can make a value four times longer, and what the
  // limit bounds is what reaches the log.
  std::string out;
  out.reserve(std::min(value.size(), maxBytes));
  std::size_t i = 0;
  while (i < value.size()) {
    const auto b = static_cast<unsigned char>(value[i]);
    std::size_t used = 1;
    if (b >= 0x80) {
      char32_t r = 0;
      const std::size_t len = DecodeRune(value, i, r);
      if (len == 0) {
        if (out.size() + 4 > maxBytes) break;
        AppendByteEscape(out, b);
      } else if (IsC1(r) || IsLayoutControl(r)) {
        if (out.size() + 6 > maxBytes) break;
        AppendRuneEscape(out, r);
        used = len;
      } else {
        if (out.size() + len > maxBytes) break;
        out.append(value.substr(i, len));
        used = len;
      }
      i += used;
      continue;
    }
    const char* esc = nullptr;
    switch (b) {
      case '\\': esc = "\\\\"; break;
      case '\n': esc = "\\n"; break;
      case '\r': esc = "\\r"; break;
      case '\t': esc = "\\t"; break;
      default: break;
    }
    if (esc != nullptr) {
      if (out.size() + 2 > maxBytes) break;
      out += esc;
    } else if (b < 0x20 || b == 0x7F) {
      if (out.size() + 4 > maxBytes) break;
      AppendByteEscape(out, b);
    } else {
      if (out.size() + 1 > maxBytes) break;
      out.push_back(static_cast<char>(b));
    }
    ++i;
  }
  if (i < value.size()) out += "...(+" + std::to_string(value.size() - i) + " bytes)";
  return out;
}

bool HasLineControls(std::string_view message) {
  for (std::size_t i = 0; i < message.size();) {
    const auto b = static_cast<unsigned char>(message[i]);
    if (b < 0x80) {
      if (IsLineControlByte(b)) return true;
      ++i;
      continue;
    }
    std::size_t len = 0;
    if (LineEscapesRuneAt(message, i, len)) return true;
    i += len;
  }
  return false;
}

std::string EscapeLineControls(std::string_view message) {
  std::string out;
  out.reserve(message.size() + 16);
  for (std::size_t i = 0; i < message.size();) {
    const auto b = static_cast<unsigned char>(message[i]);
    if (b < 0x80) {
      if (IsLineControlByte(b)) {
        AppendByteEscape(out, b);
      } else {
        out.push_back(static_cast<char>(b));
      }
      ++i;
      continue;
    }
    std::size_t len = 0;
    if (!LineEscapesRuneAt(message, i, len)) {
      out.append(message.substr(i, len));
      i += len;
    } else if (len == 0) {
      AppendByteEscape(out, b);
      ++i;
    } else {
      char32_t r = 0;
      DecodeRune(message, i, r);
      AppendRuneEscape(out, r);
      i += len;
    }
  }
  return out;
}

}  // namespace logger
