// web/escape.hpp: the HTML position tracker and the escapers behind the
// template engine's contextual escaping (template.hpp explains the rules).
//
// HtmlContext follows the document as it is written: Feed() it every piece
// of template text, and ask Escape() how a value must be written at the
// current position. Not thread-safe; one per rendering.
//
//   web::HtmlContext ctx;
//   ctx.Feed("<a href=\"");
//   auto s = ctx.Escape(web::Value("javascript:alert(1)"));   // "#ZgotmplZ"
#pragma once

#include <string>
#include <string_view>

#include "common/error.hpp"
#include "web/value.hpp"

namespace web {

// Written in place of a value that is not safe where it stands.
inline constexpr std::string_view kUnsafeValue = "ZgotmplZ";

// & < > " ' as character references (NUL as U+FFFD).
std::string HTMLEscape(std::string_view s);
// HTMLEscape plus blanks, '=' and '`', for unquoted attribute values.
std::string HTMLEscapeUnquoted(std::string_view s);
// JSON with < > & U+2028 U+2029 as \u escapes: safe as a script expression.
std::string JSValueEscape(const Value& v);
// The content of a JS string literal (any quote kind, template literals too).
std::string JSStringEscape(std::string_view s);
// A URL at the start of a URL attribute: unsafe schemes become "#ZgotmplZ",
// the rest is normalised (characters outside URLs percent-encoded).
std::string URLFilterNormalize(std::string_view s);
// Normalises a URL piece without the scheme check (inside a path).
std::string URLNormalize(std::string_view s);
// Percent-encodes every byte but A-Z a-z 0-9 - . _ ~ (query and fragment).
std::string URLQueryEscape(std::string_view s);
// Plain CSS words, numbers and colours pass; anything else is "ZgotmplZ".
std::string CSSValueFilter(std::string_view s);
// The content of a CSS string: every other character as a \HEX escape.
std::string CSSStringEscape(std::string_view s);

class HtmlContext {
 public:
  // Advances over template text.
  void Feed(std::string_view text);
  // The value written as it must appear here (and the position advanced
  // past it); an error where no value may stand (inside "<", a tag name).
  common::Result<std::string> Escape(const Value& v);
  // A short description of the position for tests and error texts,
  // e.g. "attr-value(url,double,start)", "script(dq-string)", "text".
  std::string Describe() const;

  enum class State {
    text, tag_open, end_tag_open, tag_name, end_tag_name, in_tag, attr_name, after_attr_name,
    before_value, value, decl_open, comment, bogus, raw_text
  };
  enum class Element { none, script, style, rcdata };
  enum class AttrType { normal, url, js, css };
  enum class Delim { double_quote, single_quote, space };
  enum class UrlPart { start, path, query };
  enum class Js { expr, dq_string, sq_string, template_string, line_comment, block_comment };
  enum class Css { normal, dq_string, sq_string, comment };

 private:
  void Step(char c);
  void EnterContent();
  void StartAttr();
  void StepJs(char c);
  void StepCss(char c);
  void StepUrl(char c);
  bool StepRawEnd(char c);  // true when the element's end tag began

  State state_ = State::text;
  Element element_ = Element::none;
  std::string tag_;        // current element name, lower case
  std::string raw_end_;    // "</script" etc. while in raw text
  std::size_t raw_match_ = 0;
  std::string attr_;       // current attribute name, lower case
  AttrType attr_type_ = AttrType::normal;
  Delim delim_ = Delim::double_quote;
  UrlPart url_ = UrlPart::start;
  Js js_ = Js::expr;
  Css css_ = Css::normal;
  bool escaped_ = false;   // a backslash just seen in a JS/CSS string
  bool slash_ = false;     // a '/' just seen (comment start?)
  bool star_ = false;      // a '*' just seen in a block comment
  int dashes_ = 0;         // '-' run in an HTML comment
  std::string decl_;       // characters after "<!"
};

}  // namespace web
