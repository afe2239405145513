#include "web/escape.hpp"

#include <cctype>
#include <cstdio>

namespace web {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsAlnum(char c) { return IsAlpha(c) || (c >= '0' && c <= '9'); }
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
      case '\'': case '"': case '`': case '<': case '>': case '&': case '$': case '/':
      case '+': case '=':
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
        case ':': case ';': case '=': case '?': case '@': case '[': case ']': case '%':
          keep = true;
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

}  // namespace

std::string URLNormalize(std::string_view s) { return URLProcess(s, true); }

std::string URLQueryEscape(std::string_view s) { return URLProcess(s, false); }

std::string URLFilterNormalize(std::string_view s) {
  // A scheme is letters, digits, + - . after a first letter, ending in ':'
  // before any '/', '?' or '#'.
  std::size_t colon = s.find(':');
  if (colon != std::string_view::npos) {
    std::string_view before = s.substr(0, colon);
    if (before.find_first_of("/?#") == std::string_view::npos) {
      std::string scheme = LowerText(before);
      if (scheme != "http" && scheme != "https" && scheme != "mailto" && scheme != "tel") {
        return "#" + std::string(kUnsafeValue);
      }
    }
  }
  return URLNormalize(s);
}

std::string CSSValueFilter(std::string_view s) {
  for (char c : s) {
    bool ok = IsAlnum(c) || c == ' ' || c == '#' || c == '%' || c == '.' || c == ',' ||
              c == '-' || c == '_' || c == '!' || c == '+';
    if (!ok) return std::string(kUnsafeValue);
  }
  std::string lower = LowerText(s);
  if (lower.find("expression") != std::string::npos ||
      lower.find("javascript") != std::string::npos ||
      lower.find("mozbinding") != std::string::npos) {
    return std::string(kUnsafeValue);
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

void HtmlContext::Feed(std::string_view text) {
  for (char c : text) Step(c);
}

void HtmlContext::EnterContent() {
  if (tag_ == "script") {
    state_ = State::raw_text;
    element_ = Element::script;
    js_ = Js::expr;
    slash_ = star_ = escaped_ = false;
  } else if (tag_ == "style") {
    state_ = State::raw_text;
    element_ = Element::style;
    css_ = Css::normal;
    slash_ = star_ = escaped_ = false;
  } else if (tag_ == "textarea" || tag_ == "title") {
    state_ = State::raw_text;
    element_ = Element::rcdata;
  } else {
    state_ = State::text;
    element_ = Element::none;
    return;
  }
  raw_end_ = "</" + tag_;
  raw_match_ = 0;
}

void HtmlContext::StartAttr() {
  attr_type_ = AttrTypeOf(attr_);
  url_ = UrlPart::start;
  js_ = Js::expr;
  css_ = Css::normal;
  slash_ = star_ = escaped_ = false;
}

void HtmlContext::StepJs(char c) {
  switch (js_) {
    case Js::expr:
      if (slash_) {
        slash_ = false;
        if (c == '/') { js_ = Js::line_comment; return; }
        if (c == '*') { js_ = Js::block_comment; star_ = false; return; }
      }
      if (c == '"') js_ = Js::dq_string;
      else if (c == '\'') js_ = Js::sq_string;
      else if (c == '`') js_ = Js::template_string;
      else if (c == '/') slash_ = true;
      escaped_ = false;
      return;
    case Js::dq_string:
    case Js::sq_string:
    case Js::template_string: {
      if (escaped_) { escaped_ = false; return; }
      if (c == '\\') { escaped_ = true; return; }
      char close = js_ == Js::dq_string ? '"' : js_ == Js::sq_string ? '\'' : '`';
      if (c == close || (c == '\n' && js_ != Js::template_string)) js_ = Js::expr;
      return;
    }
    case Js::line_comment:
      if (c == '\n') js_ = Js::expr;
      return;
    case Js::block_comment:
      if (star_ && c == '/') { js_ = Js::expr; star_ = false; return; }
      star_ = c == '*';
      return;
  }
}

void HtmlContext::StepCss(char c) {
  switch (css_) {
    case Css::normal:
      if (slash_) {
        slash_ = false;
        if (c == '*') { css_ = Css::comment; star_ = false; return; }
      }
      if (c == '"') css_ = Css::dq_string;
      else if (c == '\'') css_ = Css::sq_string;
      else if (c == '/') slash_ = true;
      return;
    case Css::dq_string:
    case Css::sq_string: {
      if (escaped_) { escaped_ = false; return; }
      if (c == '\\') { escaped_ = true; return; }
      char close = css_ == Css::dq_string ? '"' : '\'';
      if (c == close || c == '\n') css_ = Css::normal;
      return;
    }
    case Css::comment:
      if (star_ && c == '/') { css_ = Css::normal; star_ = false; return; }
      star_ = c == '*';
      return;
  }
}

void HtmlContext::StepUrl(char c) {
  if (c == '?' || c == '#') url_ = UrlPart::query;
  else if (url_ == UrlPart::start) url_ = UrlPart::path;
}

bool HtmlContext::StepRawEnd(char c) {
  if (raw_match_ == raw_end_.size()) {
    if (IsSpace(c) || c == '/' || c == '>') {
      element_ = Element::none;
      state_ = c == '>' ? State::text : State::end_tag_name;
      raw_match_ = 0;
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

void HtmlContext::Step(char c) {
  switch (state_) {
    case State::text:
      if (c == '<') state_ = State::tag_open;
      return;
    case State::tag_open:
      if (IsAlpha(c)) {
        state_ = State::tag_name;
        tag_.assign(1, Lower(c));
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
      if (IsAlpha(c)) state_ = State::end_tag_name;
      else if (c == '>') state_ = State::text;
      else state_ = State::bogus;
      return;
    case State::end_tag_name:
      if (c == '>') state_ = State::text;
      return;
    case State::tag_name:
      if (IsSpace(c) || c == '/') state_ = State::in_tag;
      else if (c == '>') EnterContent();
      else tag_.push_back(Lower(c));
      return;
    case State::in_tag:
      if (IsSpace(c) || c == '/') return;
      if (c == '>') { EnterContent(); return; }
      state_ = State::attr_name;
      attr_.assign(1, Lower(c));
      return;
    case State::attr_name:
      if (IsSpace(c)) state_ = State::after_attr_name;
      else if (c == '=') state_ = State::before_value;
      else if (c == '>') EnterContent();
      else if (c == '/') state_ = State::in_tag;
      else attr_.push_back(Lower(c));
      return;
    case State::after_attr_name:
      if (IsSpace(c)) return;
      if (c == '=') state_ = State::before_value;
      else if (c == '>') EnterContent();
      else if (c == '/') state_ = State::in_tag;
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
        if (delim_ == Delim::space && c == '>') EnterContent();
        return;
      }
      switch (attr_type_) {
        case AttrType::url: StepUrl(c); break;
        case AttrType::js: StepJs(c); break;
        case AttrType::css: StepCss(c); break;
        case AttrType::normal: break;
      }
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
      if (StepRawEnd(c)) return;
      if (element_ == Element::script) StepJs(c);
      else if (element_ == Element::style) StepCss(c);
      return;
  }
}

namespace {

std::string EscapeJsAt(HtmlContext::Js js, const Value& v) {
  switch (js) {
    case HtmlContext::Js::expr: return JSValueEscape(v);
    case HtmlContext::Js::dq_string:
    case HtmlContext::Js::sq_string:
    case HtmlContext::Js::template_string: return JSStringEscape(v.String());
    case HtmlContext::Js::line_comment:
    case HtmlContext::Js::block_comment: return "";
  }
  return "";
}

std::string EscapeCssAt(HtmlContext::Css css, const Value& v) {
  switch (css) {
    case HtmlContext::Css::normal: return CSSValueFilter(v.String());
    case HtmlContext::Css::dq_string:
    case HtmlContext::Css::sq_string: return CSSStringEscape(v.String());
    case HtmlContext::Css::comment: return "";
  }
  return "";
}

// An attribute name written by a value: plain names only, and none that
// would make the following value code, style or a URL.
std::string FilterAttrName(std::string_view s) {
  if (s.empty()) return "";
  for (char c : s) {
    if (!IsAlnum(c) && c != '-') return std::string(kUnsafeValue);
  }
  if (AttrTypeOf(s) != HtmlContext::AttrType::normal) return std::string(kUnsafeValue);
  return std::string(s);
}

}  // namespace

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
      // Completing a name (data-{{.}}) is judged on the whole name.
      std::string whole = state_ == State::attr_name ? attr_ + raw : raw;
      std::string name = raw.empty() || FilterAttrName(whole) == kUnsafeValue
                             ? (raw.empty() ? std::string() : std::string(kUnsafeValue))
                             : raw;
      Feed(name);
      return name;
    }
    case State::before_value:
      StartAttr();
      state_ = State::value;
      delim_ = Delim::space;
      [[fallthrough]];
    case State::value: {
      std::string inner;
      switch (attr_type_) {
        case AttrType::normal: inner = v.String(); break;
        case AttrType::url: {
          std::string raw = v.String();
          if (url_ == UrlPart::start) inner = URLFilterNormalize(raw);
          else if (url_ == UrlPart::path) inner = URLNormalize(raw);
          else inner = URLQueryEscape(raw);
          for (char c : inner) StepUrl(c);
          break;
        }
        case AttrType::js: inner = EscapeJsAt(js_, v); break;
        case AttrType::css: inner = EscapeCssAt(css_, v); break;
      }
      return delim_ == Delim::space ? HTMLEscapeUnquoted(inner) : HTMLEscape(inner);
    }
    case State::decl_open:
    case State::comment:
    case State::bogus:
      return std::string();
    case State::raw_text:
      if (element_ == Element::script) return EscapeJsAt(js_, v);
      if (element_ == Element::style) return EscapeCssAt(css_, v);
      return HTMLEscape(v.String());
  }
  return std::string();
}

std::string HtmlContext::Describe() const {
  auto js = [](Js j) -> std::string {
    switch (j) {
      case Js::expr: return "expr";
      case Js::dq_string: return "dq-string";
      case Js::sq_string: return "sq-string";
      case Js::template_string: return "template-string";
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
        case AttrType::url:
          return "attr-value(url," + d + "," +
                 (url_ == UrlPart::start ? "start" : url_ == UrlPart::path ? "path" : "query") + ")";
        case AttrType::js: return "attr-value(js," + d + "," + js(js_) + ")";
        case AttrType::css: return "attr-value(css," + d + "," + css(css_) + ")";
      }
      return "attr-value";
    }
    case State::raw_text:
      if (element_ == Element::script) return "script(" + js(js_) + ")";
      if (element_ == Element::style) return "style(" + css(css_) + ")";
      return "rcdata(" + tag_ + ")";
  }
  return "?";
}

}  // namespace web
