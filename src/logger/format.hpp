// logger/format.hpp: printf-style formatting with the service's verbs.
//
//   %s  text            %d  decimal integer        %v  plain value
//   %f  six decimals    %.Nf N decimals            %+v record with field names
//   %q  double-quoted literal with backslash escapes (Quote below)
//   %x  lower-case hex  %%  a percent sign
//
// Flags, width and precision as in Go's fmt: width counts characters (UTF-8
// runes, an invalid byte as one), and so does the precision of a text (%.5s
// keeps five characters, never part of one); "-" pads on the right; "0" pads
// numbers with zeros after their sign (%07.2f of -1 is "-001.00"), but never
// an infinity or NaN, which get spaces; "+" and " " put a sign or a blank
// before a number that is not negative. The precision of %d and %x is the
// least number of digits (%.3d of 7 is "007", and then "0" pads with
// spaces); of %x on a text, the number of its bytes written. A width or
// precision that grows past a million before its next digit ends the
// format with "%!(NOVERB)".
//
// Floats: %v and %g write the shortest digits that read back as the same
// number, with an exponent below -4 or from 6 up (1e+06, 1.5e-05, 123456);
// infinities are "+Inf" and "-Inf", NaN is "NaN".
//
// %v prints an error as its message, a flag as true/false, a list of texts as
// "[a b c]". A value of a type of ours is printed through a free function
//   std::string FormatValue(const T&, bool with_field_names)
// found by argument-dependent lookup. A verb without an argument prints
// "%!v(MISSING)"; extra arguments are appended as "%!(EXTRA ...)".
//
//   Sprintf("Bot %d: %q", 7, "hi\n")  ->  Bot 7: "hi\n"
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/error.hpp"

namespace logger {

// Quote writes s as a double-quoted literal: \" and \\ escaped; \a \b \f \n \r
// \t \v; other control bytes and invalid UTF-8 as \xHH; non-printable runes as
// \uHHHH or \UHHHHHHHH; printable runes (emoji included) as themselves.
std::string Quote(std::string_view s);

// QuoteJSON writes s as a JSON string that a JSON parser reads back as s,
// each byte that is not valid UTF-8 as U+FFFD. It is Quote's output wherever
// that output is JSON, and differs only where Quote writes a form JSON
// refuses: \a, \v and the other control bytes become \u00HH (\u0007, \u000b,
// \u007f), a non-printable rune above U+FFFF a UTF-16 surrogate pair
// (\udb40\udc67 for U+E0067), and a byte that is not valid UTF-8 U+FFFD
// itself, one per byte as Quote gives each its own \xHH.
//
//   QuoteJSON("ring\a")  ->  "ring\u0007"
std::string QuoteJSON(std::string_view s);

// One formatting argument, already reduced to a printable kind.
struct Arg {
  enum class Kind { text, int_, uint_, float_, boolean, list, custom };
  Kind kind = Kind::text;
  std::string text;          // text, custom (%v form)
  std::string text_plus;     // custom (%+v form)
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double f = 0;
  bool b = false;
  std::vector<std::string> list;
};

namespace detail {
template <class T>
concept HasFormatValue = requires(const T& t) {
  { FormatValue(t, true) } -> std::convertible_to<std::string>;
};

template <class T>
Arg MakeArg(const T& v) {
  Arg a;
  using D = std::decay_t<T>;
  if constexpr (std::is_same_v<D, bool>) {
    a.kind = Arg::Kind::boolean;
    a.b = v;
  } else if constexpr (std::is_same_v<D, char>) {
    a.kind = Arg::Kind::int_;
    a.i = v;
  } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
    a.kind = Arg::Kind::int_;
    a.i = v;
  } else if constexpr (std::is_integral_v<D>) {
    a.kind = Arg::Kind::uint_;
    a.u = v;
  } else if constexpr (std::is_enum_v<D>) {
    a.kind = Arg::Kind::int_;
    a.i = static_cast<std::int64_t>(v);
  } else if constexpr (std::is_floating_point_v<D>) {
    a.kind = Arg::Kind::float_;
    a.f = v;
  } else if constexpr (std::is_convertible_v<const D&, std::string_view>) {
    a.text = std::string(std::string_view(v));
  } else if constexpr (std::is_same_v<D, common::Error>) {
    a.text = v.message;
  } else if constexpr (std::is_same_v<D, std::vector<std::string>>) {
    a.kind = Arg::Kind::list;
    a.list = v;
  } else if constexpr (HasFormatValue<D>) {
    a.kind = Arg::Kind::custom;
    a.text = FormatValue(v, false);
    a.text_plus = FormatValue(v, true);
  } else {
    static_assert(sizeof(D) == 0, "no formatting for this argument type");
  }
  return a;
}
}  // namespace detail

std::string FormatArgs(std::string_view format, std::span<const Arg> args);

template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return FormatArgs(format, {});
  } else {
    const Arg list[] = {detail::MakeArg(args)...};
    return FormatArgs(format, list);
  }
}

}  // namespace logger
