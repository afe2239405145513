// web/escape.hpp: the HTML position tracker and the escapers behind the
// template engine's contextual escaping (template.hpp explains the rules).
//
// HtmlContext follows the document as a browser reads it: Feed() it every
// piece of template text, and ask Escape() how a value must be written at
// the current position. Inside URL, script and style attributes it reads
// the text with character references decoded, in styles CSS escapes too,
// since that is what the attribute's language sees. Not thread-safe; one
// per rendering.
//
//   web::HtmlContext ctx;
//   ctx.Feed("<a href=\"");
//   auto s = ctx.Escape(web::Value("javascript:alert(1)"));   // "#ZgotmplZ"
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "web/value.hpp"

namespace web {

// Written in place of a value that is not safe where it stands.
inline constexpr std::string_view kUnsafeValue = "ZgotmplZ";

// & < > " ' as character references (NUL as U+FFFD).
std::string HTMLEscape(std::string_view s);
// HTMLEscape plus blanks, '=' and '`', for unquoted attribute values.
std::string HTMLEscapeUnquoted(std::string_view s);
// JSON with < > & / ' ` $ U+2028 U+2029 escaped: safe as a script expression
// (and still inside a regular expression or a single-quoted string or
// template literal that was taken for an expression).
std::string JSValueEscape(const Value& v);
// The content of a JS string literal (any quote kind, template literals too:
// $ { } are escaped as well).
std::string JSStringEscape(std::string_view s);
// The content of a JS regular-expression literal, matching `s` literally:
// letters and digits as they are, every other character as \uXXXX; the empty
// text as "(?:)" so that "//" cannot become a comment.
std::string JSRegexpEscape(std::string_view s);
// A URL at the start of a URL: unsafe schemes become "#ZgotmplZ", the rest is
// normalised (characters outside URLs percent-encoded). `scheme_prefix` is
// what the URL already holds before `s` (scheme letters, lower case), so a
// scheme begun before the value is judged whole.
std::string URLFilterNormalize(std::string_view s, std::string_view scheme_prefix = {});
// Normalises a URL piece without the scheme check (inside a path).
std::string URLNormalize(std::string_view s);
// Percent-encodes every byte but A-Z a-z 0-9 - . _ ~ (query and fragment).
std::string URLQueryEscape(std::string_view s);
// Plain CSS words, numbers and colours pass; anything else is "ZgotmplZ", as
// are the words that bind script (expression, -moz-binding), also when the
// value finishes `word_prefix`, the CSS word written just before it.
std::string CSSValueFilter(std::string_view s, std::string_view word_prefix = {});
// The content of a CSS string: every other character as a \HEX escape.
std::string CSSStringEscape(std::string_view s);

class HtmlContext {
 public:
  // Advances over template text.
  void Feed(std::string_view text);
  // The value written as it must appear here (and the position advanced
  // past it); an error where no value may stand (inside "<", a tag name).
  common::Result<std::string> Escape(const Value& v);
  // True, and back in text, when the text so far ends in a "<" that no tag
  // name follows yet: the caller writes that "<" as "&lt;", since a value
  // may not begin a tag.
  bool TakeTagOpen();
  // A short description of the position for tests and error texts,
  // e.g. "attr-value(url,double,start)", "script(dq-string)", "text".
  std::string Describe() const;

  enum class State {
    text, tag_open, end_tag_open, tag_name, end_tag_name, in_tag, attr_name, after_attr_name,
    before_value, value, decl_open, comment, bogus, raw_text
  };
  enum class Element { none, script, style, rcdata };
  // html: an iframe's srcdoc, a document of its own.
  enum class AttrType { normal, url, js, css, html };
  // A URL attribute holding several URLs: srcset candidates ("url 2x, url"),
  // or the ';'-separated values of an SVG animation of href.
  enum class UrlList { none, srcset, semicolon };
  enum class Srcset { between, url, descriptors };
  enum class Delim { double_quote, single_quote, space };
  // start: nothing but blanks yet; scheme: only scheme letters so far.
  enum class UrlPart { start, scheme, path, query };
  enum class Js { expr, dq_string, sq_string, template_string, regexp, line_comment, block_comment };
  // url_open: just after "url("; url: an unquoted URL in url(...).
  enum class Css { normal, dq_string, sq_string, comment, url_open, url, dq_url, sq_url };

 private:
  void Step(char c);
  void EnterContent();
  void StartAttr();
  void StepValue(char c);
  bool RefContinues(char c) const;
  void AppendRef(char c);
  bool ResolveRef(char next);
  void StepInner(char c);
  void StepInnerText(std::string_view s);
  void StartJs();
  void StepJs(char c);
  void StepJsWide(char32_t r);
  void JsToken(char c);
  void JsOperandEnded();
  void ResolveSlash();
  void StartCss();
  void StepCss(char c);
  bool StepCssEscape(char c);
  void CssEscaped(char32_t r);
  void CssChar(char c);
  void StartUrl();
  void StepUrl(char c);
  void StepScriptData(char c);
  void EndTag(const std::string& tag);
  bool InForeignContent() const { return !foreign_root_.empty() && integration_.empty(); }
  bool StepRawEnd(char c);
  bool ContinuesRawEnd(std::string_view out) const;

  std::string EscapeInner(const Value& v);
  std::string EscapeJs(const Value& v);
  std::string EscapeCss(const Value& v);
  std::string EscapeUrl(std::string_view raw);
  std::string GuardOpenScheme(std::string out) const;
  bool AnimatesUrl() const;
  // Whether a value here gets the form inert in every reading of a script.
  bool EitherReading() const;
  std::string EscapeRaw(const Value& v);

  State state_ = State::text;
  Element element_ = Element::none;
  std::string tag_;        // current element name, lower case
  std::string end_tag_;    // current end tag's name, lower case
  bool self_closing_ = false;  // the tag so far ends in '/'
  // Inside <svg> or <math> the parser builds foreign elements whose content
  // is markup (a <title> or <xmp> there is no text element), except inside
  // their HTML integration points (foreignObject, desc, title; mi, mo, mn,
  // ms, mtext, annotation-xml), where HTML rules hold again.
  std::string foreign_root_;  // "svg", "math" or empty
  int foreign_nest_ = 0;
  std::string integration_;   // the integration point element we are in, or empty
  int integration_nest_ = 0;
  std::string raw_end_;    // "</script" etc. while in raw text
  std::size_t raw_match_ = 0;
  // In a script, "<!--" begins an escaped part where "<script" begins a
  // double-escaped one, in which "</script" does not end the element.
  int script_esc_ = 0;     // 0, 1 escaped, 2 double-escaped
  std::size_t esc_match_ = 0;  // progress through "<!--" or "<script"
  int esc_dashes_ = 0;     // '-' run: "-->" ends an escaped part
  std::string attr_;       // current attribute name, lower case
  AttrType attr_type_ = AttrType::normal;
  Delim delim_ = Delim::double_quote;
  int dashes_ = 0;         // '-' run in an HTML comment
  std::string decl_;       // characters after "<!"

  // A character reference being read in a URL, script or style attribute.
  std::string ref_;        // "&", "&quo", "&#", "&#x"...
  char32_t ref_code_ = 0;  // numeric references: the value so far (saturated)
  bool ref_digits_ = false;

  UrlPart url_ = UrlPart::start;
  std::string url_prefix_;  // the scheme letters so far, lower case
  UrlList url_list_ = UrlList::none;
  Srcset srcset_ = Srcset::between;
  bool srcset_comma_ = false;  // the URL so far ends in ','
  // The attributeName of the current tag (an SVG animation's target), as
  // written so far; unknown once a value was written into it.
  std::string anim_target_;
  bool anim_target_seen_ = false;
  bool anim_target_unknown_ = false;
  bool anim_target_open_ = false;  // the current attribute is attributeName

  Js js_ = Js::expr;
  bool escaped_ = false;     // a backslash just seen in a JS string or regexp
  bool slash_ = false;       // a '/' just seen in a JS expression or CSS
  bool slash_regexp_ = false;  // ... where a regular expression may begin
  bool star_ = false;        // a '*' just seen in a block comment
  bool regexp_ok_ = true;    // a '/' here begins a regular expression
  // ... or, after "}", yield, await or of, may begin one or divide: the
  // tokens cannot tell. A value right after such a '/' is written so that
  // the division reading does not compile; template text after it leaves
  // every later value of the script in a form inert in any reading.
  bool regexp_maybe_ = false;
  bool slash_maybe_ = false;
  bool js_uncertain_ = false;
  std::string js_u8_;        // a UTF-8 sequence being read in an expression, comment or regexp
  bool in_class_ = false;    // inside [...] of a regular expression
  bool dollar_ = false;      // a '$' just seen in a template literal
  bool in_word_ = false;     // the last character was part of an identifier
  bool word_last_ = false;   // the last token was an identifier ...
  bool word_after_dot_ = false;  // ... a property name after '.'
  bool dot_last_ = false;    // the last token was '.'
  std::string js_word_;      // the identifier last read (up to 16 characters)
  std::vector<bool> parens_;  // each open '(': whether it follows if/while/for/with
  bool line_start_ = true;   // only blanks since the last line break
  int html_open_ = 0;        // progress through "<!--", a comment in scripts
  int html_close_ = 0;       // progress through "-->" at a line start, too
  char js_prev_ = 0;         // the character before, for "42."
  char js_run_char_ = 0;     // a run of '+' or '-' ...
  int js_run_ = 0;           // ... and its length
  int braces_ = 0;           // '{' open in the current ${...} (or outside)
  std::vector<int> substitutions_;  // braces_ of each enclosing ${...}

  Css css_ = Css::normal;
  int css_esc_ = 0;          // 1: after a backslash; 2: reading its hex digits
  char32_t css_hex_ = 0;
  int css_hex_len_ = 0;
  std::string css_word_;     // the CSS word last read, lower case
};

}  // namespace web
