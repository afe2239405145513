// The origin policy: origin text, request host, always-allowed hosts, the
// bot's list of websites, and the CORS header sets.
#include "db/origin.hpp"

#include <locale.h>
#include <wctype.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/deployment.hpp"
#include "common/env.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"
#include "db/bot.hpp"
#include "logger/logger.hpp"

namespace db {

namespace {

// ---------------------------------------------------------------- URL reference parse

bool IsCTL(unsigned char c) { return c < 0x20 || c == 0x7f; }
// Plain ASCII ranges, independent of the process locale; bytes of 0x80 and above are never letters
// here.
bool IsAlpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }

// text is the whole input as the caller gave it, not the piece being examined, so the message
// shows the full origin beside the reason.
common::Error ParseError(std::string_view text, std::string_view reason) {
  return common::Error{common::Code::invalid_argument,
                       logger::Sprintf("parse %q: %s", text, reason)};
}

// Characters a host may carry unescaped (besides letters, digits and bytes
// of multi-byte UTF-8 sequences).
bool HostCharAllowed(unsigned char c) {
  if (c >= 0x80 || IsAlpha(c) || IsDigit(c)) return true;
  switch (c) {
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+':
    case ',': case ';': case '=': case ':': case '[': case ']': case '<': case '>':
    case '"': case '-': case '_': case '.': case '~':
      return true;
    default:
      return false;
  }
}

// '%' passes here because it may start an escape; RequestHost checks the escapes themselves
// afterwards with FindBadEscape.
bool UserinfoCharAllowed(unsigned char c) {
  if (IsAlpha(c) || IsDigit(c)) return true;
  switch (c) {
    case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&':
    case '\'': case '(': case ')': case '*': case '+': case ',': case ';': case '=':
    case '%': case '@':
      return true;
    default:
      return false;
  }
}

// The first malformed %XX in s, if any.
std::optional<std::string> FindBadEscape(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // Both hex digits must exist, so a '%' among the last two characters is malformed: "ab%4"
    // returns "%4", while "%zz1" returns "%zz".
    if (i + 2 >= s.size() || !common::IsHexDigit(s[i + 1]) || !common::IsHexDigit(s[i + 2])) return std::string(s.substr(i, 3));
    i += 2;
  }
  return std::nullopt;
}

// Decodes a host (or an IPv6 zone when zone is set). In a host, escapes may
// only stand for non-ASCII bytes, except %25.
common::Result<std::string> UnescapeHost(std::string_view text, std::string_view s, bool zone) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || !common::IsHexDigit(s[i + 1]) || !common::IsHexDigit(s[i + 2])) {
        return std::unexpected(ParseError(
            text, logger::Sprintf("invalid URL escape %q", std::string(s.substr(i, 3)))));
      }
      const std::string_view esc = s.substr(i, 3);
      const int v = common::HexDigitValue(s[i + 1]) << 4 | common::HexDigitValue(s[i + 2]);
      // A first hex digit below 8 means an ASCII byte. "%C3%A9" therefore decodes to two UTF-8
      // bytes, but "%41" and "%2F" are refused, so an escape cannot smuggle a delimiter into the
      // host; "%25" gives a plain '%'.
      if (!zone && common::HexDigitValue(s[i + 1]) < 8 && esc != "%25") {
        return std::unexpected(
            ParseError(text, logger::Sprintf("invalid URL escape %q", std::string(esc))));
      }
      // A zone is looser: it may also escape a space or any character that a host may carry
      // unescaped. "%41" passes here, while "%2F" is still refused.
      if (zone && esc != "%25" && v != ' ' && !(v >= 0x80 || HostCharAllowed(static_cast<unsigned char>(v)))) {
        return std::unexpected(
            ParseError(text, logger::Sprintf("invalid URL escape %q", std::string(esc))));
      }
      out.push_back(static_cast<char>(v));
      i += 3;
      continue;
    }
    if (!HostCharAllowed(c)) {
      return std::unexpected(ParseError(
          text, logger::Sprintf("invalid character %q in host name", std::string(1, c))));
    }
    out.push_back(static_cast<char>(c));
    ++i;
  }
  return out;
}

// ":" followed by digits, or nothing at all.
bool ValidOptionalPort(std::string_view p) {
  if (p.empty()) return true;
  if (p[0] != ':') return false;
  for (char c : p.substr(1)) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

// The authority's host, decoded, still with brackets and port.
common::Result<std::string> ParseHostPort(std::string_view text, std::string_view host) {
  // A bracketed address has colons of its own, so only what follows the last ']' is taken as the
  // port. Text there that is neither empty nor a port, as in "[::1]x", is an error.
  if (!host.empty() && host[0] == '[') {
    const std::size_t close = host.rfind(']');
    if (close == std::string_view::npos) return std::unexpected(ParseError(text, "missing ']' in host"));
    const std::string_view colonPort = host.substr(close + 1);
    if (!ValidOptionalPort(colonPort)) {
      return std::unexpected(
          ParseError(text, logger::Sprintf("invalid port %q after host", std::string(colonPort))));
    }
    // The zone is decoded apart because its escape rules differ. "[fe80::1%25eth0]:8080" splits
    // into "[fe80::1", "%25eth0" and "]:8080", and the joined result is "[fe80::1%eth0]:8080".
    const std::size_t zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      auto a = UnescapeHost(text, host.substr(0, zone), false);
      if (!a) return a;
      auto b = UnescapeHost(text, host.substr(zone, close - zone), true);
      if (!b) return b;
      auto c = UnescapeHost(text, host.substr(close), false);
      if (!c) return c;
      return *a + *b + *c;
    }
  } else if (const std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    const std::string_view colonPort = host.substr(colon);
    if (!ValidOptionalPort(colonPort)) {
      return std::unexpected(
          ParseError(text, logger::Sprintf("invalid port %q after host", std::string(colonPort))));
    }
  }
  return UnescapeHost(text, host, false);
}

// Host without port and brackets.
std::string Hostname(std::string hostPort) {
  // The port test is repeated because the last colon may lie inside an address. In "[::1]" the
  // tail ":1]" is no port, so only the brackets go and "::1" remains; "[::1]:8080" loses ":8080"
  // first and gives the same host.
  const std::size_t colon = hostPort.rfind(':');
  if (colon != std::string::npos && ValidOptionalPort(std::string_view(hostPort).substr(colon))) {
    hostPort.resize(colon);
  }
  if (hostPort.size() >= 2 && hostPort.front() == '[' && hostPort.back() == ']') {
    hostPort = hostPort.substr(1, hostPort.size() - 2);
  }
  return hostPort;
}

// ---------------------------------------------------------------- Unicode helpers

locale_t Utf8Locale() {
  // Created once on first use and kept for the life of the process. Where C.UTF-8 is not available
  // the C locale takes its place, and case mapping then covers ASCII only.
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    if (!l) l = newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(0));
    return l;
  }();
  return loc;
}

constexpr char32_t kRuneError = 0xFFFD;

// Decodes one rune at s[i], advancing i; invalid bytes read as U+FFFD.
char32_t DecodeRune(std::string_view s, std::size_t& i) {
  // DecodeRune is the only thing that moves i in several loops below, so they end only because the
  // decoded length is added here.
  const common::DecodedRune d = common::DecodeUTF8(s, i);
  i += static_cast<std::size_t>(d.length);
  return d.rune < 0 ? kRuneError : static_cast<char32_t>(d.rune);
}

char32_t Lower(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(r), Utf8Locale()));
}
char32_t Upper(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') ? r - 32 : r;
  return static_cast<char32_t>(towupper_l(static_cast<wint_t>(r), Utf8Locale()));
}

std::string ToLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) common::AppendUTF8(out, Lower(DecodeRune(s, i)));
  return out;
}

// Besides ASCII blanks this covers the Unicode spaces, including U+2000 to U+200A. The zero-width
// space U+200B lies just outside that range and is not trimmed.
bool IsSpaceRune(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F:
    case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string TrimSpace(const std::string& s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t j = begin;
    if (!IsSpaceRune(DecodeRune(s, j))) break;
    begin = j;
  }
  // UTF-8 is decoded forwards, so the end is found by remembering the last non-space rune. For " a
  // b " begin is 1 and keepEnd is 4, which gives "a b"; for text of spaces only both equal the
  // size and the result is empty.
  std::size_t keepEnd = begin;  // just after the last rune that is not white space
  for (std::size_t i = begin; i < s.size();) {
    if (!IsSpaceRune(DecodeRune(s, i))) keepEnd = i;
  }
  return s.substr(begin, keepEnd - begin);
}

// Equal under simple case folding.
bool EqualFold(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const char32_t r = DecodeRune(a, i);
    const char32_t t = DecodeRune(b, j);
    if (r == t) continue;
    // Both directions are compared because some letters share only one of them: the Greek small
    // sigma and final sigma have different lower forms but the same capital.
    if (Lower(r) == Lower(t) || Upper(r) == Upper(t)) continue;
    return false;
  }
  // Both texts must be used up, otherwise "shop.example" would match "shop.example.org".
  return i == a.size() && j == b.size();
}

// The bot's list: a JSON array of strings, null elements reading as "".
common::Result<std::vector<std::string>> DecodeWebsites(const std::string& text) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return common::InvalidArgument(e.what());
  }
  if (!j.is_array()) {
    return common::InvalidArgument(
        logger::Sprintf("json: cannot unmarshal %s into a list of texts", j.type_name()));
  }
  std::vector<std::string> out;
  for (const auto& e : j) {
    if (e.is_null()) {
      out.emplace_back();
    } else if (e.is_string()) {
      out.push_back(e.get<std::string>());
    } else {
      return common::InvalidArgument(
          logger::Sprintf("json: cannot unmarshal %s into a list element of type text", e.type_name()));
    }
  }
  return out;
}

void SetCORS(std::string_view origin, std::string_view methods, const HeaderSetter& set) {
  // With no origin text none of the three headers is set. Whether the origin is allowed is not
  // decided here.
  if (origin.empty()) return;
  set("Access-Control-Allow-Origin", origin);
  set("Access-Control-Allow-Methods", methods);
  set("Access-Control-Allow-Headers", "Content-Type");
}

}  // namespace

std::string OriginText(std::string_view origin, std::string_view referer,
                       std::string_view forwardedHost, std::string_view host) {
  // The first non-empty value wins, in this order. The last two are normally bare hosts, and
  // RequestHost finds no host in a text such as "shop.example" because it lacks the leading "//".
  for (std::string_view v : {origin, referer, forwardedHost, host}) {
    if (!v.empty()) return std::string(v);
  }
  return "";
}

common::Result<std::optional<std::string>> RequestHost(std::string_view text) {
  const std::string_view whole = text;
  const std::size_t hash = text.find('#');
  if (hash != std::string_view::npos) text = text.substr(0, hash);

  for (unsigned char c : text) {
    if (IsCTL(c)) return std::unexpected(ParseError(whole, "net/url: invalid control character in URL"));
  }

  // Scheme: a letter, then letters, digits, + - ., then ':'.
  std::string_view rest = text;
  bool hasScheme = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = text[i];
    if (IsAlpha(c)) continue;
    if (IsDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return std::unexpected(ParseError(whole, "missing protocol scheme"));
      hasScheme = true;
      rest = text.substr(i + 1);
    }
    break;
  }

  // The query never holds the authority.
  if (const std::size_t q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);

  if (rest.empty() || rest[0] != '/') {
    if (hasScheme) return std::optional<std::string>();  // opaque: "localhost:3000"
    const std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) {
      return std::unexpected(ParseError(whole, "first path segment in URL cannot contain colon"));
    }
    return std::optional<std::string>();  // a path: "shop.example", "null"
  }
  const bool authority = rest.starts_with("//") && (hasScheme || !rest.starts_with("///"));
  if (!authority) return std::optional<std::string>();

  // Only the authority's escapes are judged: a stray "%" in a page's path or
  // query (a Referer such as ".../search?q=100%") says nothing about its host.
  std::string_view auth = rest.substr(2);
  // The query is already gone, so a '/' or '@' inside it cannot shift where the authority ends or
  // where the host begins.
  auth = auth.substr(0, auth.find('/'));
  std::string_view hostPart = auth;
  if (const std::size_t at = auth.rfind('@'); at != std::string_view::npos) {
    const std::string_view userinfo = auth.substr(0, at);
    for (unsigned char c : userinfo) {
      if (!UserinfoCharAllowed(c)) return std::unexpected(ParseError(whole, "net/url: invalid userinfo"));
    }
    if (auto bad = FindBadEscape(userinfo)) {
      return std::unexpected(ParseError(whole, logger::Sprintf("invalid URL escape %q", *bad)));
    }
    hostPart = auth.substr(at + 1);
  }
  auto host = ParseHostPort(whole, hostPart);
  if (!host) return std::unexpected(std::move(host.error()));
  return std::optional<std::string>(Hostname(std::move(*host)));
}

// Expects a bare host as RequestHost returns it, without a port, and compares bytes exactly, so
// case matters.
bool IsAlwaysAllowedHost(std::string_view host) {
  if (host == "localhost" || host == "127.0.0.1") return true;
  const std::string_view home = common::kHomeDomain;
  if (host == home) return true;
  // The dot test admits real subdomains only: for a home domain "home.example", "a.home.example"
  // passes and "myhome.example" does not. The size test comes first so that the index cannot wrap
  // below zero.
  return host.size() > home.size() && host.ends_with(home) &&
         host[host.size() - home.size() - 1] == '.';
}

bool IsAlwaysAllowedOrigin(std::string_view originText) {
  auto host = RequestHost(originText);
  // Malformed text and text without a host both give false.
  return host && *host && IsAlwaysAllowedHost(**host);
}

void SetWidgetCORSHeaders(std::string_view originText, const HeaderSetter& set) {
  SetCORS(originText, "GET, OPTIONS", set);
}

void SetChatCORSHeaders(std::string_view originText, const HeaderSetter& set) {
  SetCORS(originText, "POST, OPTIONS", set);
}

bool Bot::IsOriginAllowed(std::string_view origin) const {
  // Origins are checked only when APP_ENV is exactly "production"; with any other value the text
  // is accepted without being parsed.
  if (common::Getenv("APP_ENV") != "production") {
    logger::Debug("Development mode: allowing origin %s", origin);
    return true;
  }
  logger::Debug("Production mode: checking origin %s", origin);

  auto parsed = RequestHost(origin);
  if (!parsed) {
    logger::Error("Failed to parse origin %s: %v", origin, parsed.error());
    return false;
  }
  // No authority and an empty host both become "" here, so the single empty test further down
  // covers both.
  const std::string requestHost = parsed->value_or("");

  // IsAlwaysAllowedHost accepts these two hosts as well; this branch only gives them their own log
  // line.
  if (requestHost == "localhost" || requestHost == "127.0.0.1") {
    logger::Debug("Explicitly allowing localhost origin %s for bot %d", origin, ID);
    return true;
  }
  if (IsAlwaysAllowedHost(requestHost)) {
    static const std::string kHomeLine =
        "Explicitly allowing " + std::string(common::kHomeDomain) + " domain %s for bot %d";
    logger::Debug(kHomeLine, requestHost, ID);
    return true;
  }

  // Covers a missing or empty text. An empty JSON array passes this test and is refused at the
  // end, after no entry has matched.
  if (!AllowedWebsites || AllowedWebsites->empty()) {
    logger::Debug("No allowed websites set for bot %d", ID);
    return false;
  }
  auto sites = DecodeWebsites(*AllowedWebsites);
  if (!sites) {
    logger::Error("Failed to parse allowed websites for bot %d: %v", ID, sites.error());
    return false;
  }

  // A page without a host (a sandboxed frame's "null", a file, a bare host,
  // no origin at all) is no listed website, and an entry that names no site
  // (null, "", "https://") lets nobody in: either would open the bot to any
  // page that can hide where it runs.
  if (requestHost.empty()) {
    logger::Debug("Origin %s not allowed for bot %d", origin, ID);
    return false;
  }
  for (const std::string& entry : *sites) {
    std::string e = TrimSpace(ToLower(entry));
    if (e.starts_with("http://")) {
      e.erase(0, 7);
    } else if (e.starts_with("https://")) {
      e.erase(0, 8);
    }
    if (e.ends_with('/')) e.pop_back();
    if (e.empty()) continue;
    const std::string twin = e.starts_with("www.") ? e.substr(4) : "www." + e;
    for (const std::string& candidate : {e, twin}) {
      if (EqualFold(candidate, requestHost)) {
        logger::Debug("Origin %s allowed for bot %d (matched domain: %s)", origin, ID, candidate);
        return true;
      }
    }
  }
  logger::Debug("Origin %s not allowed for bot %d", origin, ID);
  return false;
}

}  // namespace db
