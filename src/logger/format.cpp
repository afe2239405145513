#include "logger/format.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cwctype>
#include <locale.h>
#include <utility>

#include "common/text.hpp"
#include "common/utf8.hpp"

namespace logger {
namespace {

// Decodes one UTF-8 sequence at s[i]. Returns the code point and its length,
// or -1 with length 1 for an invalid byte (overlong forms and surrogates
// included).
std::pair<std::int32_t, int> DecodeRune(std::string_view s, size_t i) {
  const common::DecodedRune d = common::DecodeUTF8(s, i);
  return {d.rune, d.length};
}

// Unicode's graphic characters plus the ASCII space. Separators other than
// U+0020, format characters, private-use and unassigned code points are not
// printable.
bool IsPrint(std::int32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r < 0xA0) return false;  // C1 controls
  switch (r) {
    case 0xA0: case 0xAD: case 0x061C: case 0x06DD: case 0x070F: case 0x1680:
    case 0x180E: case 0x202F: case 0x205F: case 0x3000: case 0xFEFF:
      return false;
    default:
      break;
  }
  // The mask test catches the last two code points of every plane, which are never characters:
  // 0x1FFFF & 0xFFFE is 0xFFFE.
  if ((r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202E) ||
      (r >= 0x2060 && r <= 0x206F) || (r >= 0xFFF9 && r <= 0xFFFB) ||
      (r >= 0xE000 && r <= 0xF8FF) || r >= 0xF0000 || (r >= 0xE0000 && r <= 0xE007F) ||
      (r & 0xFFFE) == 0xFFFE || (r >= 0xFDD0 && r <= 0xFDEF)) {
    return false;
  }
  // The other format characters (the C library counts them as printable).
  static constexpr std::pair<std::int32_t, std::int32_t> kFormat[] = {
      {0x0600, 0x0605}, {0x0890, 0x0891}, {0x08E2, 0x08E2},   {0x110BD, 0x110BD},
      {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
  };
  for (const auto& [lo, hi] : kFormat) {
    if (r >= lo && r <= hi) return false;
  }
  // Characters of Unicode 15.0 that the C library's tables (Unicode 14) do
  // not know yet; among them the newer emoji, which must reach the widget as
  // themselves (an escaped \U form is not JSON).
  static constexpr std::pair<std::int32_t, std::int32_t> kUnicode15[] = {
      {0x0CF3, 0x0CF3},   {0x0ECE, 0x0ECE},   {0x10EFD, 0x10EFF}, {0x1123F, 0x11241},
      {0x11B00, 0x11B09}, {0x11F00, 0x11F10}, {0x11F12, 0x11F3A}, {0x11F3E, 0x11F59},
      {0x13440, 0x13455}, {0x1B132, 0x1B132}, {0x1B155, 0x1B155}, {0x1D2C0, 0x1D2D3},
      {0x1DF25, 0x1DF2A}, {0x1E030, 0x1E06D}, {0x1E08F, 0x1E08F}, {0x1E4D0, 0x1E4F9},
      {0x1F6DC, 0x1F6DC}, {0x1F774, 0x1F776}, {0x1F77B, 0x1F77F}, {0x1F7D9, 0x1F7D9},
      {0x1FA75, 0x1FA77}, {0x1FA87, 0x1FA88}, {0x1FAAD, 0x1FAAF}, {0x1FABB, 0x1FABD},
      {0x1FABF, 0x1FABF}, {0x1FACE, 0x1FACF}, {0x1FADA, 0x1FADB}, {0x1FAE8, 0x1FAE8},
      {0x1FAF7, 0x1FAF8}, {0x31350, 0x323AF},
  };
  // Has to come before the library call, which would report these as not printable.
  for (const auto& [lo, hi] : kUnicode15) {
    if (r >= lo && r <= hi) return true;
  }
  // Unassigned code points: the C library's Unicode tables know them.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  // The locale object is created once, on first use, and kept for the life of the process; the
  // program's own locale setting plays no part. Where "C.UTF-8" does not exist, whatever got this
  // far counts as printable.
  if (utf8 != static_cast<locale_t>(0)) return iswprint_l(static_cast<wint_t>(r), utf8) != 0;
  return true;
}

// Quote's rules, or with `json` the JSON forms of QuoteJSON.
void AppendQuoted(std::string& out, std::string_view s, bool json = false) {
  static constexpr char kHex[] = "0123456789abcdef";
  auto hex4 = [&](std::int32_t u) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(u >> shift) & 0xF]);
  };
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = DecodeRune(s, i);
    // Each invalid byte is replaced on its own and decoding resumes at the next one, so a broken
    // sequence cannot swallow valid text after it.
    if (r < 0) {
      const auto b = static_cast<unsigned char>(s[i]);
      if (json) {
        out += "\xef\xbf\xbd";  // U+FFFD
      } else {
        out += "\\x";
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0xF]);
      }
      i += 1;
      continue;
    }
    // Both are printable, so this test must precede IsPrint or they would go out unescaped.
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (IsPrint(r)) {
      out.append(s.substr(i, n));
    } else {
      switch (r) {
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\a':
          if (json) hex4(r); else out += "\\a";
          break;
        case '\v':
          if (json) hex4(r); else out += "\\v";
          break;
        default:
          if (r < 0x20 || r == 0x7F) {
            if (json) {
              hex4(r);
            } else {
              out += "\\x";
              out.push_back(kHex[(r >> 4) & 0xF]);
              out.push_back(kHex[r & 0xF]);
            }
          } else if (r <= 0xFFFF) {
            hex4(r);
          } else if (json) {  // a UTF-16 surrogate pair
            hex4(0xD800 + ((r - 0x10000) >> 10));
            hex4(0xDC00 + ((r - 0x10000) & 0x3FF));
          } else {
            out += fmt::format("\\U{:08x}", r);
          }
      }
    }
    i += n;
  }
  out.push_back('"');
}

constexpr int kMaxWidth = 1'000'000;

// One parsed directive. Width and precision use -1 for "not given", because zero is a meaningful
// precision: "%.0f" differs from "%f".
struct Spec {
  bool plus = false, minus = false, zero = false, sharp = false, space = false;
  int width = -1;
  int precision = -1;
  char verb = 0;
};

// Characters in s, an invalid byte counting as one.
size_t RuneCount(std::string_view s) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); i += DecodeRune(s, i).second) ++count;
  return count;
}

// The first `runes` characters of s (never part of one).
std::string TruncateRunes(std::string s, int runes) {
  // A negative limit means no precision was given and keeps everything.
  if (runes < 0) return s;
  size_t i = 0;
  for (int k = 0; k < runes && i < s.size(); ++k) i += DecodeRune(s, i).second;
  s.resize(i);
  return s;
}

// Pads s to the width in characters: spaces on the right with "-", else
// zeros or spaces on the left.
std::string Pad(std::string s, const Spec& sp) {
  if (sp.width < 0) return s;
  const size_t runes = RuneCount(s);
  // Text that is already wide enough is returned whole; a width never cuts.
  if (runes >= static_cast<size_t>(sp.width)) return s;
  const size_t fill = sp.width - runes;
  // Left alignment wins over the zero flag, since zeros on the right would change a number.
  if (sp.minus) return s + std::string(fill, ' ');
  return std::string(fill, sp.zero ? '0' : ' ') + s;
}

// A number's sign: "-", or for one that is not negative "+" with the plus
// flag, " " with the space flag, else nothing.
std::string Sign(bool negative, const Spec& sp) {
  if (negative) return "-";
  if (sp.plus) return "+";
  if (sp.space) return " ";
  return "";
}

// Pads a number: zero padding goes between the sign and the digits.
std::string PadNumber(const std::string& sign, const std::string& digits, const Spec& sp) {
  if (sp.zero && !sp.minus && sp.width > 0) {
    Spec rest = sp;
    // The sign uses up part of the width: -42 with "%06d" leaves 5 for the digits, giving
    // "-00042".
    rest.width = std::max(0, sp.width - static_cast<int>(sign.size()));
    return sign + Pad(digits, rest);
  }
  return Pad(sign + digits, sp);
}

// A float as Go's %v and %g write it without a precision: the shortest
// digits that read back as the same number, in exponent form when the
// exponent is below -4 or at least 6 ("1e+06", "1.5e-05", "123456").
// Infinities are "+Inf" and "-Inf", NaN is "NaN"; the sign is left to the
// caller (`mag` is not negative).
std::string ShortestFloat(double mag) {
  if (std::isnan(mag)) return "NaN";
  if (std::isinf(mag)) return "Inf";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, mag, std::chars_format::scientific);
  if (ec != std::errc()) return fmt::format("{}", mag);
  const std::string_view sci(buf, static_cast<size_t>(end - buf));
  const size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exp = 0;
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  if (exp < -4 || exp >= 6) {
    std::string out(1, digits[0]);
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += exp < 0 ? "e-" : "e+";
    const int a = exp < 0 ? -exp : exp;
    if (a < 10) out.push_back('0');
    return out + std::to_string(a);
  }
  auto [fend, fec] = std::to_chars(buf, buf + sizeof buf, mag, std::chars_format::fixed);
  if (fec != std::errc()) return fmt::format("{}", mag);
  return std::string(buf, static_cast<size_t>(fend - buf));
}

// A float's sign and magnitude in Go's plain form ("-1.5", "+Inf", "NaN").
std::string GoFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-Inf" : "+Inf";
  return (std::signbit(v) ? "-" : "") + ShortestFloat(std::fabs(v));
}

// An integer's digits with at least `precision` of them ("%.3d" of 7 is
// "007"); a precision of 0 writes nothing for 0.
std::string IntegerDigits(std::string digits, const Spec& sp) {
  if (sp.precision < 0) return digits;
  if (sp.precision == 0 && digits == "0") return "";
  if (digits.size() < static_cast<size_t>(sp.precision)) digits.insert(0, sp.precision - digits.size(), '0');
  return digits;
}

// Pads an integer: with a precision the zero flag gives way to spaces, and
// a precision of 0 on the value 0 leaves only the padding.
std::string PadInteger(bool negative, const std::string& digits, bool zero_value, const Spec& sp) {
  if (sp.precision < 0) return PadNumber(Sign(negative, sp), digits, sp);
  Spec spaces = sp;
  spaces.zero = false;
  if (sp.precision == 0 && zero_value) return Pad("", spaces);
  return Pad(Sign(negative, sp) + IntegerDigits(digits, sp), spaces);
}

std::string PlainText(const Arg& a, bool plus) {
  switch (a.kind) {
    case Arg::Kind::text: return a.text;
    case Arg::Kind::int_: return fmt::format("{}", a.i);
    case Arg::Kind::uint_: return fmt::format("{}", a.u);
    case Arg::Kind::float_: return GoFloat(a.f);
    case Arg::Kind::boolean: return a.b ? "true" : "false";
    case Arg::Kind::custom: return plus ? a.text_plus : a.text;
    case Arg::Kind::list: {
      std::string out = "[";
      for (size_t i = 0; i < a.list.size(); ++i) {
        if (i) out.push_back(' ');
        out += a.list[i];
      }
      out.push_back(']');
      return out;
    }
  }
  return {};
}

std::string FormatOne(const Arg& a, const Spec& sp) {
  switch (sp.verb) {
    case 'v':
      if (a.kind == Arg::Kind::text) return Pad(TruncateRunes(a.text, sp.precision), sp);
      if (a.kind == Arg::Kind::float_) {
        Spec g = sp;
        g.verb = 'g';
        return FormatOne(a, g);
      }
      return Pad(PlainText(a, sp.plus), sp);
    case 's':
      return Pad(TruncateRunes(PlainText(a, false), sp.precision), sp);
    case 'q':
      if (a.kind == Arg::Kind::list) {
        std::string out = "[";
        for (size_t i = 0; i < a.list.size(); ++i) {
          if (i) out.push_back(' ');
          AppendQuoted(out, a.list[i]);
        }
        return Pad(out + "]", sp);
      }
      return Pad(Quote(TruncateRunes(PlainText(a, false), sp.precision)), sp);
    case 't':
      return Pad(PlainText(a, false), sp);
    case 'd':
      if (a.kind == Arg::Kind::int_) {
        const std::uint64_t mag = a.i < 0 ? 0 - static_cast<std::uint64_t>(a.i) : static_cast<std::uint64_t>(a.i);
        return PadInteger(a.i < 0, fmt::format("{}", mag), mag == 0, sp);
      }
      if (a.kind == Arg::Kind::uint_) return PadInteger(false, fmt::format("{}", a.u), a.u == 0, sp);
      if (a.kind == Arg::Kind::float_) return Pad("%!d(float64=" + GoFloat(a.f) + ")", sp);
      return Pad(PlainText(a, false), sp);
    case 'f': case 'F': case 'e': case 'g': {
      double v = a.kind == Arg::Kind::float_ ? a.f
                 : a.kind == Arg::Kind::int_ ? static_cast<double>(a.i)
                 : a.kind == Arg::Kind::uint_ ? static_cast<double>(a.u)
                                              : 0.0;
      if (a.kind != Arg::Kind::float_ && a.kind != Arg::Kind::int_ && a.kind != Arg::Kind::uint_) {
        return Pad(PlainText(a, false), sp);
      }
      if (!std::isfinite(v)) {
        // Not a number to pad with zeros. An infinity always shows its sign
        // (a blank for + with the space flag); NaN only when asked for.
        Spec spaces = sp;
        spaces.zero = false;
        if (std::isnan(v)) return Pad((sp.plus ? "+" : sp.space ? " " : "") + std::string("NaN"), spaces);
        return Pad((v < 0 ? "-" : sp.plus ? "+" : sp.space ? " " : "+") + std::string("Inf"), spaces);
      }
      const double mag = std::fabs(v);
      std::string s;
      if (sp.verb == 'g') {
        s = sp.precision < 0 ? ShortestFloat(mag) : fmt::format("{:.{}g}", mag, sp.precision);
      } else if (sp.verb == 'e') {
        s = fmt::format("{:.{}e}", mag, sp.precision < 0 ? 6 : sp.precision);
      } else {
        s = fmt::format("{:.{}f}", mag, sp.precision < 0 ? 6 : sp.precision);
      }
      return PadNumber(Sign(std::signbit(v), sp), s, sp);
    }
    case 'x': case 'X': {
      std::string s;
      if (a.kind == Arg::Kind::int_ || a.kind == Arg::Kind::uint_) {
        const bool negative = a.kind == Arg::Kind::int_ && a.i < 0;
        const std::uint64_t mag = a.kind == Arg::Kind::uint_ ? a.u
                                  : negative ? 0 - static_cast<std::uint64_t>(a.i)
                                             : static_cast<std::uint64_t>(a.i);
        s = sp.verb == 'X' ? fmt::format("{:X}", mag) : fmt::format("{:x}", mag);
        return PadInteger(negative, s, mag == 0, sp);
      }
      static constexpr char kHex[] = "0123456789abcdef";
      // A precision counts the text's bytes that are written.
      std::string text = PlainText(a, false);
      if (sp.precision >= 0 && static_cast<size_t>(sp.precision) < text.size()) text.resize(sp.precision);
      for (unsigned char c : text) {
        s.push_back(kHex[c >> 4]);
        s.push_back(kHex[c & 0xF]);
      }
      if (sp.verb == 'X') {
        for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      }
      return Pad(s, sp);
    }
    case 'c':
      if (a.kind == Arg::Kind::int_) {
        std::string s;
        common::AppendUTF8(s, static_cast<char32_t>(a.i));
        return Pad(s, sp);
      }
      return Pad(PlainText(a, false), sp);
    default:
      return fmt::format("%!{}({})", sp.verb, PlainText(a, false));
  }
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuoted(out, s);
  return out;
}

std::string QuoteJSON(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuoted(out, s, true);
  return out;
}

std::string FormatArgs(std::string_view format, std::span<const Arg> args) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    const char c = format[i];
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    if (i + 1 >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    Spec sp;
    size_t j = i + 1;
    for (; j < format.size(); ++j) {
      const char f = format[j];
      if (f == '+') sp.plus = true;
      else if (f == '-') sp.minus = true;
      else if (f == '0') sp.zero = true;
      else if (f == '#') sp.sharp = true;
      else if (f == ' ') sp.space = true;
      else break;
    }
    // A number grown past a million before its next digit is no width or
    // precision: the rest of the format is dropped for "%!(NOVERB)".
    auto number = [&](int& n) {
      while (j < format.size() && format[j] >= '0' && format[j] <= '9') {
        if (n > kMaxWidth) {
          j = format.size();
          return;
        }
        n = (n < 0 ? 0 : n * 10) + (format[j] - '0');
        ++j;
      }
    };
    number(sp.width);
    if (j < format.size() && format[j] == '.') {
      ++j;
      sp.precision = 0;
      number(sp.precision);
    }
    if (j >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    sp.verb = format[j];
    i = j;
    if (sp.verb == '%') {
      out.push_back('%');
      continue;
    }
    if (next >= args.size()) {
      out += fmt::format("%!{}(MISSING)", sp.verb);
      continue;
    }
    out += FormatOne(args[next++], sp);
  }
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = next; k < args.size(); ++k) {
      if (k > next) out += ", ";
      out += PlainText(args[k], false);
    }
    out += ")";
  }
  return out;
}

}  // namespace logger
