#include "web/escape.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "common/utf8.hpp"

namespace web {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAlnum(char c) { return IsAlpha(c) || IsDigit(c); }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int HexValue(char c) { return IsDigit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string LowerText(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = Lower(c);
  return out;
}

void AppendHex(std::string& out, const char* fmt, unsigned v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, fmt, v);
  out += buf;
}

bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Which kind of content an attribute holds, from its name.
HtmlContext::AttrType AttrTypeOf(std::string_view raw_name) {
  std::string name = LowerText(raw_name);
  std::string_view n = name;
  if (StartsWith(n, "data-")) n.remove_prefix(5);
  if (auto colon = n.find(':'); colon != std::string_view::npos) {
    if (n.substr(0, colon) == "xmlns") return HtmlContext::AttrType::url;
    n.remove_prefix(colon + 1);
  }
  if (StartsWith(n, "on")) return HtmlContext::AttrType::js;
  if (n == "style") return HtmlContext::AttrType::css;
  static constexpr std::string_view kURLAttrs[] = {
      "action", "archive", "background", "cite", "classid", "codebase", "data", "formaction",
      "href", "icon", "longdesc", "manifest", "ping", "poster", "profile", "src", "srcset",
      "usemap", "xmlns"};
  for (std::string_view u : kURLAttrs) {
    if (n == u) return HtmlContext::AttrType::url;
  }
  if (n.find("src") != std::string_view::npos || n.find("uri") != std::string_view::npos ||
      n.find("url") != std::string_view::npos) {
    return HtmlContext::AttrType::url;
  }
  return HtmlContext::AttrType::normal;
}

// Reads one UTF-8 sequence at s[i]; returns its code point (or -1 when
// invalid) and advances i.
long NextRune(std::string_view s, std::size_t& i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return -1;
  }
  long r = len == 1 ? c : len == 2 ? (c & 0x1f) : len == 3 ? (c & 0x0f) : (c & 0x07);
  for (int k = 1; k < len; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xc0) != 0x80) {
      ++i;
      return -1;
    }
    r = (r << 6) | (cc & 0x3f);
  }
  i += len;
  return r;
}

// A code point a reference or escape may stand for; others become U+FFFD.
char32_t Sane(char32_t r) {
  return r == 0 || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF) ? 0xFFFD : r;
}

// The named character references that stand for an ASCII character (the
// others stand for characters no tracked language gives a meaning to).
// `semicolon`: the name was followed by ';'; without it only the legacy
// names count.
char NamedReference(std::string_view name, bool semicolon) {
  struct Ref {
    std::string_view name;
    char c;
  };
  static constexpr Ref kLegacy[] = {{"amp", '&'}, {"AMP", '&'}, {"lt", '<'},     {"LT", '<'},
                                    {"gt", '>'},  {"GT", '>'},  {"quot", '"'}, {"QUOT", '"'}};
  static constexpr Ref kRefs[] = {
      {"apos", '\''},   {"ast", '*'},      {"bsol", '\\'},    {"colon", ':'},   {"comma", ','},
      {"commat", '@'},  {"dollar", '$'},   {"equals", '='},   {"excl", '!'},    {"grave", '`'},
      {"DiacriticalGrave", '`'},           {"Hat", '^'},      {"lbrace", '{'},  {"lbrack", '['},
      {"lcub", '{'},    {"lowbar", '_'},   {"UnderBar", '_'}, {"lpar", '('},    {"lsqb", '['},
      {"midast", '*'},  {"NewLine", '\n'}, {"num", '#'},      {"percnt", '%'},  {"period", '.'},
      {"plus", '+'},    {"quest", '?'},    {"rbrace", '}'},   {"rbrack", ']'},  {"rcub", '}'},
      {"rpar", ')'},    {"rsqb", ']'},     {"semi", ';'},     {"sol", '/'},     {"Tab", '\t'},
      {"verbar", '|'},  {"vert", '|'},     {"VerticalLine", '|'}};
  for (const Ref& r : kLegacy) {
    if (r.name == name) return r.c;
  }
  if (semicolon) {
    for (const Ref& r : kRefs) {
      if (r.name == name) return r.c;
    }
  }
  return 0;
}

bool IsRegexpKeyword(std::string_view w) {
  static constexpr std::string_view kWords[] = {"break",   "case",       "continue", "delete", "do",
                                                "else",    "finally",    "in",       "instanceof",
                                                "return",  "throw",      "try",      "typeof", "void",
                                                "new"};
  for (std::string_view k : kWords) {
    if (k == w) return true;
  }
  return false;
}

// Words after which a '/' may begin a regular expression or divide,
// depending on what the tokens cannot show (a generator, an async function,
// a for-of head).
bool IsAmbiguousKeyword(std::string_view w) { return w == "yield" || w == "await" || w == "of"; }

bool IsJsIdent(char c) { return IsAlnum(c) || c == '_' || c == '$'; }
bool IsJsLineTerminator(char32_t r) { return r == 0x2028 || r == 0x2029; }
// JavaScript's WhiteSpace beyond ASCII: U+00A0, U+FEFF and the space separators.
bool IsJsWideBlank(char32_t r) {
  return r == 0xA0 || r == 0xFEFF || r == 0x1680 || (r >= 0x2000 && r <= 0x200A) || r == 0x202F ||
         r == 0x205F || r == 0x3000;
}
// The length of the UTF-8 sequence `lead` begins (1 for a stray byte).
std::size_t Utf8Length(unsigned char lead) {
  return lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : lead < 0xF8 ? 4 : 1;
}
bool IsJsBlank(char c) { return IsSpace(c) || c == '\v'; }
bool IsCssWordChar(char c) { return IsAlnum(c) || c == '-' || c == '_' || static_cast<unsigned char>(c) >= 0x80; }

}  // namespace

std::string HTMLEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      case '\0': out += "\xEF\xBF\xBD"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string HTMLEscapeUnquoted(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      case '=': out += "&#61;"; break;
      case '`': out += "&#96;"; break;
      case ' ': out += "&#32;"; break;
      case '\t': out += "&#9;"; break;
      case '\n': out += "&#10;"; break;
      case '\f': out += "&#12;"; break;
      case '\r': out += "&#13;"; break;
      case '\0': out += "\xEF\xBF\xBD"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string JSValueEscape(const Value& v) {
  std::string json = v.JSON();
  std::string out;
  out.reserve(json.size());
  for (std::size_t i = 0; i < json.size(); ++i) {
    char c = json[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '/') {
      out += "\\/";  // only ever inside a JSON string
    } else if (c == '\'' || c == '`' || c == '$') {
      // Also only in strings: none can end a JS string or begin a
      // substitution, should the value stand in one after all.
      AppendHex(out, "\\u%04x", static_cast<unsigned char>(c));
    } else if (c == '\xE2' && i + 2 < json.size() && json[i + 1] == '\x80' &&
               (json[i + 2] == '\xA8' || json[i + 2] == '\xA9')) {
      out += json[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string JSStringEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\'': case '"': case '`': case '<': case '>': case '&': case '$': case '{': case '}':
      case '/': case '+': case '=':
        AppendHex(out, "\\u%04x", c);
        break;
      default:
        if (c < 0x20) {
          AppendHex(out, "\\u%04x", c);
        } else if (c == 0xE2 && i + 2 < s.size() && s[i + 1] == '\x80' &&
                   (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
          out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
          i += 2;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  return out;
}

std::string JSRegexpEscape(std::string_view s) {
  if (s.empty()) return "(?:)";
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    if (IsAlnum(s[i])) {
      out.push_back(s[i++]);
      continue;
    }
    long r = NextRune(s, i);
    if (r < 0) r = 0xFFFD;
    if (r > 0xFFFF) {
      // As UTF-16, which every regular expression reads the same way.
      unsigned v = static_cast<unsigned>(r) - 0x10000;
      AppendHex(out, "\\u%04x", 0xD800 + (v >> 10));
      AppendHex(out, "\\u%04x", 0xDC00 + (v & 0x3FF));
    } else {
      AppendHex(out, "\\u%04x", static_cast<unsigned>(r));
    }
  }
  return out;
}

namespace {

std::string URLProcess(std::string_view s, bool normalize) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    bool keep = IsAlnum(static_cast<char>(c)) || c == '-' || c == '.' || c == '_' || c == '~';
    if (!keep && normalize) {
      switch (c) {
        case '!': case '#': case '$': case '&': case '*': case '+': case ',': case '/':
        case ':': case ';': case '=': case '?': case '@': case '[': case ']':
          keep = true;
          break;
        case '%':  // kept as the start of an escape, else escaped itself
          keep = i + 2 < s.size() && IsHex(s[i + 1]) && IsHex(s[i + 2]);
          break;
        default: break;
      }
    }
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      AppendHex(out, "%%%02X", c);
    }
  }
  return out;
}

// Whether prefix + s, read as a browser reads a URL (leading blanks and
// control characters stripped, tabs and line breaks dropped), has no scheme
// or a safe one. A scheme ends in ':' before any '/', '?' or '#'.
bool SafeScheme(std::string_view prefix, std::string_view s) {
  std::string u(prefix);
  for (char c : s) {
    if (u.empty() && static_cast<unsigned char>(c) <= 0x20) continue;
    if (c == '\t' || c == '\n' || c == '\r') continue;
    u.push_back(c);
  }
  std::size_t colon = u.find(':');
  if (colon == std::string::npos) return true;
  std::string_view before = std::string_view(u).substr(0, colon);
  if (before.find_first_of("/?#") != std::string_view::npos) return true;
  std::string scheme = LowerText(before);
  return scheme == "http" || scheme == "https" || scheme == "mailto" || scheme == "tel";
}

}  // namespace

std::string URLNormalize(std::string_view s) { return URLProcess(s, true); }

std::string URLQueryEscape(std::string_view s) { return URLProcess(s, false); }

std::string URLFilterNormalize(std::string_view s, std::string_view scheme_prefix) {
  if (!SafeScheme(scheme_prefix, s)) return "#" + std::string(kUnsafeValue);
  return URLNormalize(s);
}

std::string CSSValueFilter(std::string_view s, std::string_view word_prefix) {
  for (char c : s) {
    bool ok = IsAlnum(c) || c == ' ' || c == '#' || c == '%' || c == '.' || c == ',' ||
              c == '-' || c == '_' || c == '!' || c == '+';
    if (!ok) return std::string(kUnsafeValue);
  }
  // The words are matched on letters and digits alone: "-moz-binding" is
  // "mozbinding", and a word the template began counts with the value.
  std::string letters;
  for (std::string_view part : {word_prefix, s}) {
    for (char c : part) {
      if (IsAlnum(c)) letters.push_back(Lower(c));
    }
  }
  for (std::string_view bad : {"expression", "javascript", "mozbinding"}) {
    if (letters.find(bad) != std::string::npos) return std::string(kUnsafeValue);
  }
  return std::string(s);
}

std::string CSSStringEscape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    char c = s[i];
    if (IsAlnum(c) || c == ' ' || c == '.' || c == ',' || c == '-' || c == '_') {
      out.push_back(c);
      ++i;
      continue;
    }
    long r = NextRune(s, i);
    if (r < 0) r = 0xFFFD;
    AppendHex(out, "\\%x ", static_cast<unsigned>(r));
  }
  return out;
}

// ---------------------------------------------------------------------------
// Following the document

void HtmlContext::Feed(std::string_view text) {
  for (char c : text) Step(c);
}

namespace {

// Start tags that end foreign content: the parser goes back to HTML.
bool BreaksOutOfForeignContent(std::string_view t) {
  static constexpr std::string_view kTags[] = {
      "b",  "big",     "blockquote", "body", "br",     "center", "code",  "dd",     "div",    "dl",
      "dt", "em",      "embed",      "h1",   "h2",     "h3",     "h4",    "h5",     "h6",     "head",
      "hr", "i",       "img",        "li",   "listing", "menu",  "meta",  "nobr",   "ol",     "p",
      "pre", "ruby",   "s",          "small", "span",  "strong", "strike", "sub",   "sup",    "table",
      "tt", "u",       "ul",         "var",  "font"};
  for (std::string_view k : kTags) {
    if (k == t) return true;
  }
  return false;
}

// What a start tag's content is in HTML (outside foreign content).
enum class Content { markup, script, style, text, plaintext, foreign };

Content ContentOf(std::string_view t) {
  // By length first: most tags are none of these.
  switch (t.size()) {
    case 3: return t == "xmp" ? Content::text : t == "svg" ? Content::foreign : Content::markup;
    case 4: return t == "math" ? Content::foreign : Content::markup;
    case 5: return t == "style" ? Content::style : t == "title" ? Content::text : Content::markup;
    case 6: return t == "script" ? Content::script : t == "iframe" ? Content::text : Content::markup;
    case 7: return t == "noembed" ? Content::text : Content::markup;
    case 8: return t == "textarea" || t == "noframes" || t == "noscript" ? Content::text : Content::markup;
    case 9: return t == "plaintext" ? Content::plaintext : Content::markup;
    default: return Content::markup;
  }
}

bool IsIntegrationPoint(std::string_view root, std::string_view t) {
  if (root == "svg") return t == "foreignobject" || t == "desc" || t == "title";
  return t == "mi" || t == "mo" || t == "mn" || t == "ms" || t == "mtext" || t == "annotation-xml";
}

}  // namespace

void HtmlContext::EndTag(const std::string& tag) {
  const std::string name = tag.ends_with(' ') ? tag.substr(0, tag.size() - 1) : tag;
  if (!integration_.empty()) {
    if (name == integration_ && --integration_nest_ == 0) integration_.clear();
    return;
  }
  if (foreign_root_.empty()) return;
  if (name == "p" || name == "br") {
    foreign_root_.clear();
  } else if (name == foreign_root_ && --foreign_nest_ == 0) {
    foreign_root_.clear();
  }
}

void HtmlContext::EnterContent() {
  const bool closed = self_closing_;
  self_closing_ = false;
  if (InForeignContent() && BreaksOutOfForeignContent(tag_)) foreign_root_.clear();
  Content content = ContentOf(tag_);
  if (InForeignContent()) {
    if (tag_ == foreign_root_ && !closed) {
      ++foreign_nest_;
    } else if (IsIntegrationPoint(foreign_root_, tag_) && !closed) {
      integration_ = tag_;
      integration_nest_ = 1;
    }
    // Markup goes on: no element of foreign content holds text only (an
    // SVG script or style is still followed as one).
    if (content != Content::script && content != Content::style) content = Content::markup;
  } else {
    if (!integration_.empty() && tag_ == integration_ && !closed) ++integration_nest_;
    if (content == Content::foreign) {
      if (integration_.empty() && !closed) {
        foreign_root_ = tag_;
        foreign_nest_ = 1;
      }
      content = Content::markup;
    }
  }
  if (content == Content::script) {
    state_ = State::raw_text;
    element_ = Element::script;
    StartJs();
  } else if (content == Content::style) {
    state_ = State::raw_text;
    element_ = Element::style;
    StartCss();
  } else if (content == Content::text || content == Content::plaintext) {
    // Their content is text up to their own end tag, whatever it looks
    // like (noscript as a browser with scripts reads it; plaintext never
    // ends). Values are written HTML-escaped in all of them.
    state_ = State::raw_text;
    element_ = Element::rcdata;
  } else {
    state_ = State::text;
    element_ = Element::none;
    return;
  }
  raw_end_ = content == Content::plaintext ? "" : "</" + tag_;
  raw_match_ = 0;
  script_esc_ = 0;
  esc_match_ = 0;
  esc_dashes_ = 0;
}

void HtmlContext::StartAttr() {
  attr_type_ = AttrTypeOf(attr_);
  url_list_ = UrlList::none;
  if (attr_type_ == AttrType::url) {
    if (attr_ == "srcdoc") attr_type_ = AttrType::html;
    if (attr_ == "srcset" || attr_ == "imagesrcset") url_list_ = UrlList::srcset;
  }
  if (!tag_.empty() && (tag_[0] == 'a' || tag_[0] == 's') && (tag_ == "animate" || tag_ == "set" || tag_ == "animatemotion") &&
      (attr_ == "values" || attr_ == "from" || attr_ == "to" || attr_ == "by") && AnimatesUrl()) {
    attr_type_ = AttrType::url;
    if (attr_ == "values") url_list_ = UrlList::semicolon;
  }
  anim_target_open_ = attr_ == "attributename";
  if (anim_target_open_) {
    anim_target_.clear();
    anim_target_seen_ = true;
  }
  srcset_ = Srcset::between;
  srcset_comma_ = false;
  ref_.clear();
  StartUrl();
  StartJs();
  StartCss();
}

void HtmlContext::StartJs() {
  js_ = Js::expr;
  escaped_ = slash_ = slash_regexp_ = star_ = in_class_ = dollar_ = false;
  in_word_ = word_last_ = word_after_dot_ = dot_last_ = false;
  regexp_ok_ = line_start_ = true;
  regexp_maybe_ = slash_maybe_ = js_uncertain_ = false;
  js_u8_.clear();
  html_open_ = html_close_ = 0;
  js_word_.clear();
  parens_.clear();
  js_prev_ = js_run_char_ = 0;
  js_run_ = braces_ = 0;
  substitutions_.clear();
}

void HtmlContext::StartCss() {
  css_ = Css::normal;
  css_esc_ = css_hex_len_ = 0;
  css_hex_ = 0;
  css_word_.clear();
  slash_ = star_ = false;
}

void HtmlContext::StartUrl() {
  url_ = UrlPart::start;
  url_prefix_.clear();
}

// Whether the animation's values are URLs: it animates href (or
// xlink:href), or its target is not known when they are read (written
// after them, or by a value).
bool HtmlContext::AnimatesUrl() const {
  if (!anim_target_seen_ || anim_target_unknown_) return true;
  const std::string t = LowerText(anim_target_);
  return t.find("href") != std::string::npos || t.find('&') != std::string::npos;
}

// ---- attribute values: character references first

void HtmlContext::StepValue(char c) {
  if (attr_type_ == AttrType::normal || attr_type_ == AttrType::html) return;
  if (!ref_.empty()) {
    if (RefContinues(c)) {
      AppendRef(c);
      return;
    }
    if (ResolveRef(c)) return;
  }
  if (c == '&') {
    ref_ = "&";
    ref_code_ = 0;
    ref_digits_ = false;
    return;
  }
  StepInner(c);
}

bool HtmlContext::RefContinues(char c) const {
  if (ref_ == "&") return IsAlnum(c) || c == '#';
  if (ref_[1] != '#') return IsAlnum(c);
  if (ref_ == "&#") return IsDigit(c) || (!ref_digits_ && (c == 'x' || c == 'X'));
  return IsHex(c);
}

void HtmlContext::AppendRef(char c) {
  if (ref_[1] == '#' && !(ref_ == "&#" && !ref_digits_ && (c == 'x' || c == 'X'))) {
    // Digits are summed, not kept: a reference may have any number of them.
    const char32_t base = ref_.size() > 2 ? 16 : 10;
    ref_code_ = std::min<char32_t>(0x110000, ref_code_ * base + static_cast<char32_t>(HexValue(c)));
    ref_digits_ = true;
    return;
  }
  if (ref_.size() > 40) {
    // Longer than any name: plain text.
    StepInnerText(ref_);
    ref_.clear();
    StepInner(c);
    return;
  }
  ref_.push_back(c);
}

// Ends the reference being read before `next`; true when `next` was its ';'.
bool HtmlContext::ResolveRef(char next) {
  std::string ref = std::move(ref_);
  ref_.clear();
  if (ref.size() >= 2 && ref[1] == '#') {
    if (!ref_digits_) {
      StepInnerText(ref);
      return false;
    }
    std::string decoded;
    common::AppendUTF8(decoded, Sane(ref_code_));
    StepInnerText(decoded);
    return next == ';';
  }
  std::string_view name = std::string_view(ref).substr(1);
  // In an attribute a legacy name without ';' is text before '=' or a letter
  // (the latter never reaches here: it continues the name).
  if (char d = next == '=' ? 0 : NamedReference(name, next == ';')) {
    StepInner(d);
    return next == ';';
  }
  StepInnerText(ref);
  return false;
}

void HtmlContext::StepInner(char c) {
  switch (attr_type_) {
    case AttrType::url: StepUrl(c); break;
    case AttrType::js: StepJs(c); break;
    case AttrType::css: StepCss(c); break;
    case AttrType::normal:
    case AttrType::html: break;
  }
}

void HtmlContext::StepInnerText(std::string_view s) {
  for (char c : s) StepInner(c);
}

// ---- scripts

// A character of an expression that is not blank and does not begin a
// string, comment or regular expression: decides whether a '/' after it
// begins a regular expression or divides.
void HtmlContext::JsToken(char c) {
  line_start_ = false;
  regexp_maybe_ = false;
  if (IsJsIdent(c)) {
    if (!in_word_) {
      js_word_.clear();
      word_after_dot_ = dot_last_;  // a.return is a property, no keyword
    }
    in_word_ = word_last_ = true;
    dot_last_ = false;
    if (js_word_.size() < 16) js_word_.push_back(c);
    regexp_ok_ = !word_after_dot_ && IsRegexpKeyword(js_word_);  // "return /x/", but "a /x"
    regexp_maybe_ = !word_after_dot_ && IsAmbiguousKeyword(js_word_);
    js_run_ = 0;
    return;
  }
  const bool keyword = word_last_ && !word_after_dot_;
  in_word_ = word_last_ = false;
  dot_last_ = c == '.';
  if (c == '+' || c == '-') {
    // "a++ /" divides; "a + /x/" and "a +++ /x/" do not.
    js_run_ = js_run_char_ == c && js_run_ > 0 ? js_run_ + 1 : 1;
    js_run_char_ = c;
    regexp_ok_ = js_run_ % 2 == 1;
    return;
  }
  js_run_ = 0;
  if (c == '.') {
    regexp_ok_ = !IsDigit(js_prev_);  // "42. / 2"
    return;
  }
  if (c == '(') {
    // "if (a) /x/": the ')' of a condition ends no operand.
    parens_.push_back(keyword && (js_word_ == "if" || js_word_ == "while" || js_word_ == "for" ||
                                  js_word_ == "with"));
  } else if (c == ')') {
    const bool condition = !parens_.empty() && parens_.back();
    if (!parens_.empty()) parens_.pop_back();
    regexp_ok_ = condition;
    return;
  }
  // Operators and opening punctuation precede an operand; ']' ends one
  // (whereas "}" usually ends a block).
  static constexpr std::string_view kBeforeOperand = ",<>=*%&|^?!~([{:;/";
  regexp_ok_ = kBeforeOperand.find(c) != std::string_view::npos;
  // A '}' ends a block (a regular expression may follow) or an object
  // literal (a '/' divides it).
  regexp_maybe_ = c == '}';
}

void HtmlContext::JsOperandEnded() {
  regexp_ok_ = regexp_maybe_ = in_word_ = word_last_ = dot_last_ = line_start_ = false;
  html_open_ = html_close_ = 0;
  js_run_ = 0;
  js_prev_ = 0;
  js_u8_.clear();
}

// A '/' read just before a value: a regular expression begins, or it divides.
void HtmlContext::ResolveSlash() {
  if (!slash_) return;
  slash_ = false;
  if (slash_regexp_) {
    js_ = Js::regexp;
    in_class_ = escaped_ = false;
    // slash_maybe_ stays for the value's escaper to see.
  } else {
    JsToken('/');
    js_prev_ = '/';
  }
}

void HtmlContext::StepJs(char c) {
  // Outside strings a character beyond ASCII matters as a whole: a line
  // terminator (U+2028, U+2029), a blank, or part of a name.
  if (js_ == Js::expr || js_ == Js::line_comment || js_ == Js::regexp) {
    const unsigned char b = static_cast<unsigned char>(c);
    if (!js_u8_.empty() && (b & 0xC0) != 0x80) {
      js_u8_.clear();
      StepJsWide(0xFFFD);  // a broken sequence, then c on its own
    }
    if (b >= 0x80) {
      js_u8_.push_back(c);
      if (js_u8_.size() < Utf8Length(static_cast<unsigned char>(js_u8_[0]))) return;
      std::size_t i = 0;
      long r = NextRune(js_u8_, i);
      js_u8_.clear();
      StepJsWide(r < 0 ? 0xFFFD : static_cast<char32_t>(r));
      return;
    }
  }
  switch (js_) {
    case Js::expr:
      if (slash_) {
        slash_ = false;
        if (c == '/' || c == '*') {
          js_ = c == '/' ? Js::line_comment : Js::block_comment;
          star_ = slash_maybe_ = false;
          html_open_ = html_close_ = 0;  // "<!/**/--" is no comment
          return;
        }
        if (slash_regexp_) {
          js_ = Js::regexp;
          in_class_ = escaped_ = false;
          // The template's own text decides what follows, in one reading
          // or the other: the values after it cannot know which.
          if (slash_maybe_) js_uncertain_ = true;
          slash_maybe_ = false;
          StepJs(c);
          return;
        }
        JsToken('/');
        js_prev_ = '/';
      }
      {
        // HTML-like comments run to the end of the line: "<!--" anywhere,
        // "-->" first on a line.
        const bool at_line_start = line_start_;
        html_open_ = c == "<!--"[html_open_] ? html_open_ + 1 : c == '<' ? 1 : 0;
        html_close_ = c == '-' && (html_close_ == 1 || (html_close_ == 0 && at_line_start)) ? html_close_ + 1
                      : c == '>' && html_close_ == 2                                         ? 3
                                                                                              : 0;
        if (html_open_ == 4 || html_close_ == 3) {
          js_ = Js::line_comment;
          html_open_ = html_close_ = 0;
          return;
        }
      }
      switch (c) {
        case '"': js_ = Js::dq_string; escaped_ = false; return;
        case '\'': js_ = Js::sq_string; escaped_ = false; return;
        case '`': js_ = Js::template_string; escaped_ = dollar_ = false; return;
        case '/':
          slash_ = true;
          slash_regexp_ = regexp_ok_ || regexp_maybe_;
          slash_maybe_ = regexp_maybe_;
          return;
        case '{': ++braces_; break;
        case '}':
          if (braces_ > 0) {
            --braces_;
          } else if (!substitutions_.empty()) {
            // The end of a ${...}: back in the template literal.
            braces_ = substitutions_.back();
            substitutions_.pop_back();
            js_ = Js::template_string;
            escaped_ = dollar_ = false;
            return;
          }
          break;
        default: break;
      }
      if (IsJsBlank(c)) {
        in_word_ = false;
        js_run_ = 0;
        if (c == '\n' || c == '\r') line_start_ = true;
      } else {
        JsToken(c);
      }
      js_prev_ = c;
      return;
    case Js::dq_string:
    case Js::sq_string: {
      if (escaped_) { escaped_ = false; return; }
      if (c == '\\') { escaped_ = true; return; }
      char close = js_ == Js::dq_string ? '"' : '\'';
      if (c == close || c == '\n' || c == '\r') {
        js_ = Js::expr;
        JsOperandEnded();
      }
      return;
    }
    case Js::template_string:
      if (escaped_) { escaped_ = false; return; }
      if (c == '\\') { escaped_ = true; dollar_ = false; return; }
      if (c == '`') {
        js_ = Js::expr;
        JsOperandEnded();
        return;
      }
      if (dollar_ && c == '{') {
        substitutions_.push_back(braces_);
        braces_ = 0;
        js_ = Js::expr;
        dollar_ = in_word_ = word_last_ = dot_last_ = line_start_ = false;
        html_open_ = html_close_ = 0;
        regexp_ok_ = true;
        js_run_ = 0;
        js_prev_ = '{';
        return;
      }
      dollar_ = c == '$';
      return;
    case Js::regexp:
      if (escaped_) { escaped_ = false; return; }
      if (c == '\\') { escaped_ = true; return; }
      if (c == '\n' || c == '\r') {  // not allowed in a literal: the script stops
        js_ = Js::expr;
        in_class_ = false;
        JsOperandEnded();
        return;
      }
      if (in_class_) {
        if (c == ']') in_class_ = false;
      } else if (c == '[') {
        in_class_ = true;
      } else if (c == '/') {
        js_ = Js::expr;  // flags follow as an identifier, then division
        JsOperandEnded();
      }
      return;
    case Js::line_comment:
      if (c == '\n' || c == '\r') {
        js_ = Js::expr;
        in_word_ = false;
        js_run_ = 0;
        line_start_ = true;
      }
      return;
    case Js::block_comment:
      if (star_ && c == '/') {
        js_ = Js::expr;
        star_ = in_word_ = false;
        js_run_ = 0;
        return;
      }
      star_ = c == '*';
      return;
  }
}

// A character beyond ASCII outside a string.
void HtmlContext::StepJsWide(char32_t r) {
  const bool terminator = IsJsLineTerminator(r);
  switch (js_) {
    case Js::expr:
      if (slash_) {
        slash_ = false;
        if (slash_regexp_) {
          js_ = Js::regexp;
          in_class_ = escaped_ = false;
          if (slash_maybe_) js_uncertain_ = true;
          slash_maybe_ = false;
          StepJsWide(r);
          return;
        }
        JsToken('/');
      }
      html_open_ = html_close_ = 0;
      if (terminator || IsJsWideBlank(r)) {
        in_word_ = false;
        js_run_ = 0;
        if (terminator) line_start_ = true;
        js_prev_ = ' ';
      } else {
        JsToken('_');  // a letter of a name: "été /x" divides
        js_prev_ = '_';
      }
      return;
    case Js::line_comment:
      if (terminator) {
        js_ = Js::expr;
        in_word_ = false;
        js_run_ = 0;
        line_start_ = true;
      }
      return;
    case Js::regexp:
      escaped_ = false;
      if (terminator) {  // not allowed in a literal: the script stops
        js_ = Js::expr;
        in_class_ = false;
        JsOperandEnded();
      }
      return;
    default:
      return;
  }
}

// ---- styles: escapes first

void HtmlContext::StepCss(char c) {
  if (css_ == Css::comment) {
    if (star_ && c == '/') {
      css_ = Css::normal;
      star_ = false;
      return;
    }
    star_ = c == '*';
    return;
  }
  if (css_esc_ != 0 && StepCssEscape(c)) return;
  if (c == '\\') {
    css_esc_ = 1;
    css_hex_ = 0;
    css_hex_len_ = 0;
    return;
  }
  CssChar(c);
}

// Inside a backslash escape; true when `c` belonged to it.
bool HtmlContext::StepCssEscape(char c) {
  if (css_esc_ == 1) {
    if (IsHex(c)) {
      css_esc_ = 2;
      css_hex_ = static_cast<char32_t>(HexValue(c));
      css_hex_len_ = 1;
      return true;
    }
    css_esc_ = 0;
    if (c == '\n' || c == '\r' || c == '\f') {
      // In a string a line continuation; elsewhere no escape at all.
      if (css_ == Css::dq_string || css_ == Css::sq_string || css_ == Css::dq_url || css_ == Css::sq_url) {
        return true;
      }
      CssChar('\\');
      return false;
    }
    CssEscaped(static_cast<unsigned char>(c));
    return true;
  }
  if (IsHex(c) && css_hex_len_ < 6) {
    css_hex_ = css_hex_ * 16 + static_cast<char32_t>(HexValue(c));
    ++css_hex_len_;
    return true;
  }
  css_esc_ = 0;
  CssEscaped(Sane(css_hex_));
  return IsSpace(c);  // one blank after hex digits ends the escape
}

// A character written as an escape: never a quote, bracket or comment.
void HtmlContext::CssEscaped(char32_t r) {
  std::string u;
  common::AppendUTF8(u, r);
  switch (css_) {
    case Css::normal:
      css_word_ += LowerText(u);  // any escaped character is part of a word: u\72l( is url(
      if (css_word_.size() > 64) css_word_.erase(0, 32);
      return;
    case Css::url_open:
      css_ = Css::url;
      [[fallthrough]];
    case Css::url:
    case Css::dq_string:
    case Css::sq_string:
    case Css::dq_url:
    case Css::sq_url:
      for (char c : u) StepUrl(c);
      return;
    case Css::comment: return;
  }
}

void HtmlContext::CssChar(char c) {
  switch (css_) {
    case Css::normal:
      if (slash_) {
        slash_ = false;
        if (c == '*') {
          css_ = Css::comment;
          star_ = false;
          return;
        }
      }
      if (c == '"' || c == '\'') {
        css_ = c == '"' ? Css::dq_string : Css::sq_string;
        StartUrl();  // a string may be a URL: @import "..."
      } else if (c == '(' && css_word_ == "url") {
        css_ = Css::url_open;
        StartUrl();
      } else if (c == '/') {
        slash_ = true;
      }
      if (IsCssWordChar(c)) {
        css_word_.push_back(Lower(c));
        if (css_word_.size() > 64) css_word_.erase(0, 32);
      } else {
        css_word_.clear();
      }
      return;
    case Css::dq_string:
    case Css::sq_string:
    case Css::dq_url:
    case Css::sq_url: {
      const char close = css_ == Css::dq_string || css_ == Css::dq_url ? '"' : '\'';
      if (c == close || c == '\n' || c == '\r' || c == '\f') {
        css_ = Css::normal;
        css_word_.clear();
        return;
      }
      StepUrl(c);
      return;
    }
    case Css::url_open:
      if (IsSpace(c)) return;
      if (c == '"') { css_ = Css::dq_url; return; }
      if (c == '\'') { css_ = Css::sq_url; return; }
      if (c == ')') { css_ = Css::normal; css_word_.clear(); return; }
      css_ = Css::url;
      StepUrl(c);
      return;
    case Css::url:
      if (IsSpace(c) || c == ')') {
        css_ = Css::normal;
        css_word_.clear();
        return;
      }
      StepUrl(c);
      return;
    case Css::comment: return;
  }
}

// ---- URLs

void HtmlContext::StepUrl(char c) {
  if (url_list_ == UrlList::srcset) {
    // Candidates: blanks and commas, a URL up to a blank (a ',' ending it
    // ends the candidate), descriptors up to a ','.
    switch (srcset_) {
      case Srcset::between:
        if (IsSpace(c) || c == ',') return;
        srcset_ = Srcset::url;
        srcset_comma_ = false;
        StartUrl();
        break;
      case Srcset::url:
        if (IsSpace(c)) {
          srcset_ = srcset_comma_ ? Srcset::between : Srcset::descriptors;
          return;
        }
        srcset_comma_ = c == ',';
        break;
      case Srcset::descriptors:
        if (c == ',') srcset_ = Srcset::between;
        return;
    }
  } else if (url_list_ == UrlList::semicolon && c == ';') {
    StartUrl();
    return;
  }
  switch (url_) {
    case UrlPart::start:
      if (static_cast<unsigned char>(c) <= 0x20) return;  // stripped before the URL is read
      [[fallthrough]];
    case UrlPart::scheme:
      if (c == '\t' || c == '\n' || c == '\r') return;  // dropped anywhere in a URL
      if (IsAlpha(c) || (url_ == UrlPart::scheme && (IsDigit(c) || c == '+' || c == '-' || c == '.'))) {
        url_ = UrlPart::scheme;
        url_prefix_.push_back(Lower(c));
        return;
      }
      url_ = c == '?' || c == '#' ? UrlPart::query : UrlPart::path;
      url_prefix_.clear();
      return;
    case UrlPart::path:
      if (c == '?' || c == '#') url_ = UrlPart::query;
      return;
    case UrlPart::query:
      return;
  }
}

// ---- raw text

void HtmlContext::StepScriptData(char c) {
  if (script_esc_ == 0) {
    esc_match_ = c == "<!--"[esc_match_] ? esc_match_ + 1 : c == '<' ? 1 : 0;
    if (esc_match_ == 4) {
      script_esc_ = 1;
      esc_match_ = 0;
      esc_dashes_ = 2;
    }
    return;
  }
  if (c == '>' && esc_dashes_ >= 2) {  // "-->" ends the escaped part, double or not
    script_esc_ = 0;
    esc_match_ = 0;
    esc_dashes_ = 0;
    return;
  }
  esc_dashes_ = c == '-' ? esc_dashes_ + 1 : 0;
  if (script_esc_ == 1) {
    constexpr std::string_view kOpen = "<script";
    if (esc_match_ == kOpen.size()) {
      if (IsSpace(c) || c == '/' || c == '>') script_esc_ = 2;
      esc_match_ = c == '<' ? 1 : 0;
    } else {
      esc_match_ = Lower(c) == kOpen[esc_match_] ? esc_match_ + 1 : c == '<' ? 1 : 0;
    }
  }
}

bool HtmlContext::StepRawEnd(char c) {
  if (raw_end_.empty()) return false;
  if (raw_match_ == raw_end_.size()) {
    if ((IsSpace(c) || c == '/' || c == '>') && element_ == Element::script && script_esc_ == 2) {
      script_esc_ = 1;  // ends the double-escaped part, not the script
      raw_match_ = 0;
      return false;
    }
    if (IsSpace(c) || c == '/' || c == '>') {
      element_ = Element::none;
      state_ = c == '>' ? State::text : State::end_tag_name;
      raw_match_ = 0;
      end_tag_ = tag_;
      if (c == '>') EndTag(end_tag_);
      else end_tag_.push_back(' ');
      return true;
    }
    raw_match_ = 0;
  }
  if (Lower(c) == raw_end_[raw_match_]) {
    ++raw_match_;
  } else {
    raw_match_ = c == '<' ? 1 : 0;
  }
  return false;
}

// Whether `out` would finish the end tag the text so far has begun, or go
// on with it up to its own end (where the template's text could finish it).
bool HtmlContext::ContinuesRawEnd(std::string_view out) const {
  if (raw_match_ == 0 || out.empty()) return false;
  std::size_t m = raw_match_;
  for (char c : out) {
    if (m == raw_end_.size()) return IsSpace(c) || c == '/' || c == '>';
    if (Lower(c) != raw_end_[m]) return false;
    ++m;
  }
  return true;
}

void HtmlContext::Step(char c) {
  switch (state_) {
    case State::text:
      if (c == '<') state_ = State::tag_open;
      return;
    case State::tag_open:
      if (IsAlpha(c)) {
        state_ = State::tag_name;
        tag_.assign(1, Lower(c));
        self_closing_ = false;
        anim_target_.clear();
        anim_target_seen_ = anim_target_unknown_ = false;
      } else if (c == '/') {
        state_ = State::end_tag_open;
      } else if (c == '!') {
        state_ = State::decl_open;
        decl_.clear();
      } else if (c == '?') {
        state_ = State::bogus;
      } else {
        state_ = State::text;
        Step(c);
      }
      return;
    case State::end_tag_open:
      if (IsAlpha(c)) {
        state_ = State::end_tag_name;
        end_tag_.assign(1, Lower(c));
      } else if (c == '>') {
        state_ = State::text;
      } else {
        state_ = State::bogus;
      }
      return;
    case State::end_tag_name:
      if (c == '>') {
        state_ = State::text;
        EndTag(end_tag_);
      } else if (IsSpace(c) || c == '/') {
        end_tag_.push_back(' ');  // the name is complete: nothing after it counts
      } else if (end_tag_.empty() || end_tag_.back() != ' ') {
        end_tag_.push_back(Lower(c));
      }
      return;
    case State::tag_name:
      if (IsSpace(c) || c == '/') {
        state_ = State::in_tag;
        self_closing_ = c == '/';
      } else if (c == '>') {
        EnterContent();
      } else {
        tag_.push_back(Lower(c));
      }
      return;
    case State::in_tag:
      if (IsSpace(c)) return;
      if (c == '/') {
        self_closing_ = true;
        return;
      }
      if (c == '>') { EnterContent(); return; }
      self_closing_ = false;
      state_ = State::attr_name;
      attr_.assign(1, Lower(c));
      return;
    case State::attr_name:
      if (IsSpace(c)) state_ = State::after_attr_name;
      else if (c == '=') state_ = State::before_value;
      else if (c == '>') EnterContent();
      else if (c == '/') { state_ = State::in_tag; self_closing_ = true; }
      else attr_.push_back(Lower(c));
      return;
    case State::after_attr_name:
      if (IsSpace(c)) return;
      if (c == '=') state_ = State::before_value;
      else if (c == '>') EnterContent();
      else if (c == '/') { state_ = State::in_tag; self_closing_ = true; }
      else { state_ = State::attr_name; attr_.assign(1, Lower(c)); }
      return;
    case State::before_value:
      if (IsSpace(c)) return;
      if (c == '>') { EnterContent(); return; }
      StartAttr();
      state_ = State::value;
      if (c == '"') { delim_ = Delim::double_quote; return; }
      if (c == '\'') { delim_ = Delim::single_quote; return; }
      delim_ = Delim::space;
      Step(c);
      return;
    case State::value: {
      bool end = delim_ == Delim::double_quote ? c == '"'
               : delim_ == Delim::single_quote ? c == '\''
               : (IsSpace(c) || c == '>');
      if (end) {
        state_ = State::in_tag;
        ref_.clear();  // a reference open at the end is text; nothing reads it
        if (delim_ == Delim::space && c == '>') EnterContent();
        return;
      }
      if (anim_target_open_) anim_target_.push_back(c);
      StepValue(c);
      return;
    }
    case State::decl_open:
      decl_.push_back(c);
      if (decl_ == "-") return;
      if (decl_ == "--") { state_ = State::comment; dashes_ = 0; return; }
      state_ = State::bogus;
      if (c == '>') state_ = State::text;
      return;
    case State::comment:
      if (c == '-') { ++dashes_; return; }
      if (c == '>' && dashes_ >= 2) state_ = State::text;
      dashes_ = 0;
      return;
    case State::bogus:
      if (c == '>') state_ = State::text;
      return;
    case State::raw_text:
      if (element_ == Element::script) StepScriptData(c);
      if (StepRawEnd(c)) return;
      if (element_ == Element::script) StepJs(c);
      else if (element_ == Element::style) StepCss(c);
      return;
  }
}

// ---------------------------------------------------------------------------
// Writing values

namespace {

// An attribute name written by a value: plain names only, and none that
// would make the following value code, style or a URL. An empty name would
// let the text after it be read as something else.
std::string FilterAttrName(std::string_view s) {
  if (s.empty()) return std::string(kUnsafeValue);
  for (char c : s) {
    if (!IsAlnum(c) && c != '-') return std::string(kUnsafeValue);
  }
  if (AttrTypeOf(s) != HtmlContext::AttrType::normal) return std::string(kUnsafeValue);
  return std::string(s);
}

// `out` with its first character as a numeric character reference, so that
// it cannot go on with a reference the template left open.
std::string StartWithReference(std::string out) {
  if (out.empty() || out[0] == '&') return out;
  std::size_t i = 0;
  long r = NextRune(out, i);
  std::string ref = "&#" + std::to_string(r < 0 ? 0xFFFD : r) + ";";
  return ref + out.substr(i);
}

}  // namespace

// `out`, a value written where the URL's scheme may still be going on,
// with its first letter percent-encoded when the template's text after it
// could finish an unsafe scheme: "{{.}}:x" with "javascript" is read as the
// path "%6Aavascript:x". Where it begins a safe scheme ("http" before
// "://") it stays.
std::string HtmlContext::GuardOpenScheme(std::string out) const {
  if (out.empty() || (url_ != UrlPart::start && url_ != UrlPart::scheme)) return out;
  std::string scheme = url_prefix_;
  for (char c : out) {
    if (!(IsAlpha(c) || (!scheme.empty() && (IsDigit(c) || c == '+' || c == '-' || c == '.')))) return out;
    scheme.push_back(Lower(c));
  }
  for (std::string_view safe : {"http", "https", "mailto", "tel"}) {
    if (safe.starts_with(scheme)) return out;
  }
  std::string first;
  AppendHex(first, "%%%02X", static_cast<unsigned char>(out[0]));
  return first + out.substr(1);
}

std::string HtmlContext::EscapeUrl(std::string_view raw) {
  const bool at_start = url_ == UrlPart::start || url_ == UrlPart::scheme ||
                        (url_list_ == UrlList::srcset && srcset_ == Srcset::between);
  std::string out = url_list_ == UrlList::srcset && srcset_ == Srcset::descriptors ? URLQueryEscape(raw)
                    : at_start              ? URLFilterNormalize(raw, url_list_ == UrlList::srcset && srcset_ == Srcset::between ? "" : url_prefix_)
                    : url_ == UrlPart::path ? URLNormalize(raw)
                                            : URLQueryEscape(raw);
  // A value stays within its own URL of a list.
  if (url_list_ != UrlList::none) {
    const char sep = url_list_ == UrlList::srcset ? ',' : ';';
    std::string kept;
    for (char c : out) {
      if (c == sep) AppendHex(kept, "%%%02X", static_cast<unsigned char>(c));
      else kept.push_back(c);
    }
    out = std::move(kept);
  }
  if (at_start) {
    if (url_list_ == UrlList::srcset && srcset_ == Srcset::between) {
      HtmlContext begun = *this;
      begun.srcset_ = Srcset::url;
      begun.srcset_comma_ = false;
      begun.StartUrl();
      out = begun.GuardOpenScheme(std::move(out));
    } else {
      out = GuardOpenScheme(std::move(out));
    }
  }
  for (char c : out) StepUrl(c);
  return out;
}

std::string HtmlContext::EscapeJs(const Value& v) {
  ResolveSlash();
  std::string out;
  if (js_uncertain_ || (slash_maybe_ && js_ == Js::regexp)) {
    // What follows is read as after the template's own text would be: one
    // reading or the other, from here to the end of the script.
    if (slash_maybe_) js_uncertain_ = true;
    slash_maybe_ = false;
    if (js_ == Js::line_comment || js_ == Js::block_comment) return "";
    // Inert whichever way the script is read: a literal match inside a
    // regular expression, text inside a string, and a syntax error as an
    // expression (so nothing of the script runs).
    const std::string s = v.String();
    out = "(?:" + (s.empty() ? std::string() : JSRegexpEscape(s)) + ")";
    if (js_ == Js::expr) JsOperandEnded();
    escaped_ = false;
    return out;
  }
  switch (js_) {
    case Js::expr: {
      out = JSValueEscape(v);
      // Blanks where the value would run into the token before or after
      // it ("typeof{{.}}", "5 -{{.}}" with -3, "{{.}}in x").
      const char first = out.empty() ? ' ' : out.front();
      const bool joins = (IsJsIdent(js_prev_) && IsJsIdent(first)) ||
                         ((js_prev_ == '-' || js_prev_ == '+') && (first == '-' || first == '+')) ||
                         (html_open_ == 3 && first == '-');  // "<!-" and -3 would make a comment
      if (joins) out.insert(0, 1, ' ');
      if (!out.empty() && IsJsIdent(out.back())) out.push_back(' ');
      JsOperandEnded();
      return out;
    }
    case Js::dq_string:
    case Js::sq_string:
    case Js::template_string:
      out = JSStringEscape(v.String());
      dollar_ = false;
      break;
    case Js::regexp:
      out = JSRegexpEscape(v.String());
      break;
    case Js::line_comment:
    case Js::block_comment:
      return "";
  }
  if (escaped_ && !out.empty()) {
    // The template's backslash would escape the value's first character
    // (and so pair up with the wrong backslash of "\\"): give it one of its own.
    out.insert(0, 1, '\\');
    escaped_ = false;
  }
  return out;
}

std::string HtmlContext::EscapeCss(const Value& v) {
  // An escape the template left open must not take in the value: a blank
  // ends it (an escaped blank after a lone backslash, the end of hex digits).
  std::string out = css_esc_ != 0 ? " " : "";
  for (char c : out) StepCss(c);
  const std::string raw = v.String();
  switch (css_) {
    case Css::normal: {
      std::string filtered = CSSValueFilter(raw, css_word_);
      for (char c : filtered) StepCss(c);
      return out + filtered;
    }
    case Css::dq_string:
    case Css::sq_string: {
      const bool at_start = url_ == UrlPart::start || url_ == UrlPart::scheme;
      const std::string escaped = CSSStringEscape(
          at_start && !SafeScheme(url_prefix_, raw) ? "#" + std::string(kUnsafeValue) : GuardOpenScheme(raw));
      for (char c : escaped) StepCss(c);  // read back as CSS decodes it
      return out + escaped;
    }
    case Css::url_open:
      css_ = Css::url;
      [[fallthrough]];
    case Css::url:
    case Css::dq_url:
    case Css::sq_url:
      return out + EscapeUrl(raw);
    case Css::comment:
      return out;
  }
  return out;
}

std::string HtmlContext::EscapeInner(const Value& v) {
  if (anim_target_open_) anim_target_unknown_ = true;
  switch (attr_type_) {
    case AttrType::normal: return v.String();
    case AttrType::html: {
      // A document of its own whose markup no tracker here follows: only
      // plain words may go in.
      const std::string s = v.String();
      for (char c : s) {
        if (!IsAlnum(c) && c != ' ' && c != '.' && c != ',' && c != '-' && c != '_') {
          return std::string(kUnsafeValue);
        }
      }
      return s;
    }
    case AttrType::url: return EscapeUrl(v.String());
    case AttrType::js: return EscapeJs(v);
    case AttrType::css: return EscapeCss(v);
  }
  return "";
}

std::string HtmlContext::EscapeRaw(const Value& v) {
  std::string out = element_ == Element::script ? EscapeJs(v)
                  : element_ == Element::style  ? EscapeCss(v)
                                                : HTMLEscape(v.String());
  if (ContinuesRawEnd(out)) {
    // Its first character (a letter, blank, '/' or '>') written as an
    // escape of the element's own language, which no end tag reads.
    const unsigned char c = static_cast<unsigned char>(out[0]);
    std::string first;
    if (element_ == Element::script) AppendHex(first, "\\u%04x", c);
    else if (element_ == Element::style) AppendHex(first, "\\%x ", c);
    else first = "&#" + std::to_string(c) + ";";
    out.replace(0, 1, first);
  }
  if (!out.empty()) raw_match_ = 0;  // no escaper writes '<'
  if (element_ == Element::script) {
    for (char c : out) StepScriptData(c);  // a value's '-' may help end "<!--"
  }
  return out;
}

bool HtmlContext::TakeTagOpen() {
  if (state_ != State::tag_open) return false;
  state_ = State::text;
  return true;
}

common::Result<std::string> HtmlContext::Escape(const Value& v) {
  switch (state_) {
    case State::text:
      return HTMLEscape(v.String());
    case State::tag_open:
    case State::end_tag_open:
    case State::tag_name:
    case State::end_tag_name:
      return common::InvalidArgument("a value may not stand in a tag name (" + Describe() + ")");
    case State::in_tag:
    case State::after_attr_name:
    case State::attr_name: {
      std::string raw = v.String();
      std::string name;
      if (state_ == State::attr_name) {
        // Completing a name (data-{{.}}) is judged on the whole name.
        name = raw.empty() || FilterAttrName(attr_ + raw) != kUnsafeValue ? raw : std::string(kUnsafeValue);
      } else {
        name = FilterAttrName(raw);
      }
      Feed(name);
      return name;
    }
    case State::before_value: {
      StartAttr();
      state_ = State::value;
      delim_ = Delim::space;
      std::string out = HTMLEscapeUnquoted(EscapeInner(v));
      if (out.empty()) {
        // name= followed by nothing would make the next attribute its value.
        out = std::string(kUnsafeValue);
        StepInnerText(out);
      }
      return out;
    }
    case State::value: {
      auto html = [this](const std::string& inner) {
        return delim_ == Delim::space ? HTMLEscapeUnquoted(inner) : HTMLEscape(inner);
      };
      if (ref_.empty()) return html(EscapeInner(v));
      // The template left a character reference open ("&quot" + value): the
      // value ends it, so it is read as ended by the value's first
      // character, which is then written as a reference itself. An empty
      // value leaves it open for the template's text.
      HtmlContext ended = *this;
      ended.ResolveRef('&');
      std::string inner = ended.EscapeInner(v);
      if (inner.empty()) return std::string();
      *this = std::move(ended);
      return StartWithReference(html(inner));
    }
    case State::decl_open:
    case State::comment:
    case State::bogus:
      return std::string();
    case State::raw_text:
      return EscapeRaw(v);
  }
  return std::string();
}

bool HtmlContext::EitherReading() const {
  if (slash_ && slash_maybe_) return true;
  return js_uncertain_ && js_ != Js::line_comment && js_ != Js::block_comment;
}

std::string HtmlContext::Describe() const {
  if (!ref_.empty()) {
    // Where a value would stand: it ends the reference the text left open.
    HtmlContext ended = *this;
    ended.ResolveRef('&');
    return ended.Describe();
  }
  auto js = [](Js j) -> std::string {
    switch (j) {
      case Js::expr: return "expr";
      case Js::dq_string: return "dq-string";
      case Js::sq_string: return "sq-string";
      case Js::template_string: return "template-string";
      case Js::regexp: return "regex";
      case Js::line_comment: return "line-comment";
      case Js::block_comment: return "block-comment";
    }
    return "?";
  };
  auto css = [](Css c) -> std::string {
    switch (c) {
      case Css::normal: return "normal";
      case Css::dq_string: return "dq-string";
      case Css::sq_string: return "sq-string";
      case Css::comment: return "comment";
      case Css::url_open:
      case Css::url: return "url";
      case Css::dq_url: return "dq-url";
      case Css::sq_url: return "sq-url";
    }
    return "?";
  };
  auto url = [](UrlPart u) -> std::string {
    switch (u) {
      case UrlPart::start: return "start";
      case UrlPart::scheme: return "scheme";
      case UrlPart::path: return "path";
      case UrlPart::query: return "query";
    }
    return "?";
  };
  switch (state_) {
    case State::text: return "text";
    case State::tag_open: return "tag-open";
    case State::end_tag_open: return "end-tag-open";
    case State::tag_name: return "tag-name";
    case State::end_tag_name: return "end-tag-name";
    case State::in_tag: return "in-tag";
    case State::attr_name: return "attr-name";
    case State::after_attr_name: return "after-attr-name";
    case State::before_value: return "before-value";
    case State::decl_open:
    case State::bogus: return "declaration";
    case State::comment: return "comment";
    case State::value: {
      std::string d = delim_ == Delim::double_quote ? "double" : delim_ == Delim::single_quote ? "single" : "unquoted";
      switch (attr_type_) {
        case AttrType::normal: return "attr-value(" + d + ")";
        case AttrType::url: {
          const std::string list = url_list_ == UrlList::srcset      ? "srcset,"
                                   : url_list_ == UrlList::semicolon ? "values,"
                                                                     : "";
          if (url_list_ == UrlList::srcset && srcset_ != Srcset::url) {
            return "attr-value(url," + list + d + "," + (srcset_ == Srcset::between ? "start" : "descriptors") + ")";
          }
          return "attr-value(url," + list + d + "," + url(url_) + ")";
        }
        case AttrType::js:
          if (EitherReading()) return "attr-value(js," + d + ",either)";
          return "attr-value(js," + d + "," + js(slash_ && slash_regexp_ ? Js::regexp : js_) + ")";
        case AttrType::css: return "attr-value(css," + d + "," + css(css_) + ")";
        case AttrType::html: return "attr-value(html," + d + ")";
      }
      return "attr-value";
    }
    case State::raw_text:
      // After a '/' that may begin a regular expression, a value is its content.
      if (element_ == Element::script && EitherReading()) return "script(either)";
      if (element_ == Element::script) return "script(" + js(slash_ && slash_regexp_ ? Js::regexp : js_) + ")";
      if (element_ == Element::style) return "style(" + css(css_) + ")";
      return "rcdata(" + tag_ + ")";
  }
  return "?";
}

}  // namespace web
