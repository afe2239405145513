#include "rag/number_form.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace rag {
namespace {

// Shortest round-trip digits of |v| (no leading zeros) and the decimal
// exponent of the first digit: v = d.ddd x 10^exp.
struct Digits {
  std::string digits;
  int exp = 0;
};

Digits ShortestDigits(double v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(r.ptr - buf));
  const auto e = s.find('e');
  Digits d;
  for (char c : s.substr(0, e)) {
    if (c != '.') d.digits.push_back(c);
  }
  d.exp = std::atoi(std::string(s.substr(e + 1)).c_str());
  while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
  return d;
}

std::string Fixed(const Digits& d) {
  std::string out;
  const int n = static_cast<int>(d.digits.size());
  if (d.exp >= 0) {
    if (n <= d.exp + 1) {
      out = d.digits + std::string(static_cast<size_t>(d.exp + 1 - n), '0');
    } else {
      out = d.digits.substr(0, static_cast<size_t>(d.exp + 1)) + "." +
            d.digits.substr(static_cast<size_t>(d.exp + 1));
    }
  } else {
    out = "0." + std::string(static_cast<size_t>(-d.exp - 1), '0') + d.digits;
  }
  return out;
}

std::string Exponent(const Digits& d, bool two_digit_exponent) {
  std::string out = d.digits.substr(0, 1);
  if (d.digits.size() > 1) out += "." + d.digits.substr(1);
  out.push_back('e');
  out.push_back(d.exp < 0 ? '-' : '+');
  std::string e = std::to_string(std::abs(d.exp));
  if (two_digit_exponent && e.size() < 2) e = "0" + e;
  return out + e;
}

}  // namespace

std::string FormatShortest(double v, bool json_form) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  const std::string sign = std::signbit(v) ? "-" : "";
  if (v == 0) return sign + "0";
  const Digits d = ShortestDigits(v);
  const double a = std::fabs(v);
  if (json_form) {
    const bool exponent = a < 1e-6 || a >= 1e21;
    return sign + (exponent ? Exponent(d, false) : Fixed(d));
  }
  // Plain-value form: exponent form when the decimal exponent is below -4
  // or 6 and above (1e+06), with at least two exponent digits.
  const bool exponent = d.exp < -4 || d.exp >= 6;
  return sign + (exponent ? Exponent(d, true) : Fixed(d));
}

}  // namespace rag
