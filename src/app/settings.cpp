#include "app/settings.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <charconv>
#include <cmath>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/env.hpp"
#include "db/bot.hpp"
#include "logger/logger.hpp"

namespace app {
namespace read {
namespace {

std::string Range(std::size_t min, std::size_t max) {
  return std::to_string(min) + " to " + std::to_string(max);
}

// Digits only, in range; no sign, blank, unit or fraction.
std::optional<std::size_t> Digits(std::string_view v, std::size_t min, std::size_t max) {
  if (v.empty() || v.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::size_t n = 0;
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end != v.data() + v.size() || n < min || n > max) return std::nullopt;
  return n;
}

std::string Shortest(double v) {
  char buf[32];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return ec == std::errc() ? std::string(buf, end) : std::string("?");
}

bool IsIP(std::string_view v) {
  if (v.size() > 2 && v.front() == '[' && v.back() == ']') {
    v = v.substr(1, v.size() - 2);
    return v.find(':') != std::string_view::npos && http::IPAddress::Parse(v).has_value();
  }
  return http::IPAddress::Parse(v).has_value();
}

// A host name of letters, digits, '-', '_' and '.', or an IP address (IPv6
// in brackets).
bool IsHost(std::string_view h) {
  if (h.empty()) return false;
  if (h.front() == '[') return IsIP(h);
  for (char c : h) {
    const auto u = static_cast<unsigned char>(c);
    if (!(std::isalnum(u) || c == '-' || c == '_' || c == '.')) return false;
  }
  return true;
}

bool IsLoopbackHost(std::string_view h) {
  if (h == "localhost" || h == "[::1]") return true;
  const auto ip = http::IPAddress::Parse(h);
  return ip && ip->IsV4() && ip->bytes()[12] == 127;
}

}  // namespace

Parsed<std::size_t> Count::operator()(std::string_view v) const {
  if (auto n = Digits(v, min, max)) return *n;
  return std::unexpected("a whole number from " + Range(min, max));
}

Parsed<std::size_t> KiB::operator()(std::string_view v) const {
  if (auto n = Digits(v, min, max)) return *n * 1024;
  return std::unexpected("a whole number of KiB from " + Range(min, max));
}

Parsed<std::chrono::seconds> Seconds::operator()(std::string_view v) const {
  if (auto n = Digits(v, static_cast<std::size_t>(min), static_cast<std::size_t>(max))) {
    return std::chrono::seconds(static_cast<std::int64_t>(*n));
  }
  return std::unexpected("whole seconds from " +
                         Range(static_cast<std::size_t>(min), static_cast<std::size_t>(max)));
}

Parsed<double> Number::operator()(std::string_view v) const {
  const std::string accepted = "a decimal number from " + Shortest(min) + " to " + Shortest(max);
  std::string_view digits = v;
  if (!digits.empty() && digits.front() == '-') digits.remove_prefix(1);
  if (digits.empty() || digits.find_first_not_of("0123456789.") != std::string_view::npos) {
    return std::unexpected(accepted);
  }
  double n = 0;
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n, std::chars_format::fixed);
  if (ec != std::errc() || end != v.data() + v.size() || !std::isfinite(n) || n < min || n > max) {
    return std::unexpected(accepted);
  }
  return n;
}

Parsed<bool> Flag::operator()(std::string_view v) const {
  if (v == "true" || v == "1") return true;
  if (v == "false" || v == "0") return false;
  return std::unexpected("true or false (or 1 or 0)");
}

Parsed<std::string> Port::operator()(std::string_view v) const {
  if (Digits(v, 1, 65535)) return std::string(v);
  return std::unexpected("a port number from 1 to 65535");
}

Parsed<std::string> Host::operator()(std::string_view v) const {
  if (IsHost(v) || http::IPAddress::Parse(v)) return std::string(v);
  return std::unexpected("a host name or IP address");
}

Parsed<std::string> HostList::operator()(std::string_view v) const {
  constexpr const char* kAccepted = "a host name or IP address, or a comma list of them (each may end in :port)";
  auto nodes = db::ParseNodes(v, "");
  if (!nodes) return std::unexpected(kAccepted);
  for (const auto& n : *nodes) {
    if (!Host{}(n.host)) return std::unexpected(kAccepted);
  }
  return std::string(v);
}

Parsed<std::string> ListenHost::operator()(std::string_view v) const {
  if (v == "localhost" || IsIP(v)) return std::string(v);
  return std::unexpected("an IP address or localhost");
}

Parsed<std::string> ListenAddress::operator()(std::string_view v) const {
  const std::string accepted = emptyIsOff ? "host:port with an IP address (or none) and a port "
                                            "from 1 to 65535, or empty for off"
                                          : "host:port with an IP address (or none) and a port "
                                            "from 1 to 65535";
  if (v.empty()) {
    if (emptyIsOff) return std::string();
    return std::unexpected(accepted);
  }
  const std::size_t colon = v.rfind(':');
  if (colon == std::string_view::npos) return std::unexpected(accepted);
  const std::string_view host = v.substr(0, colon);
  if (!Digits(v.substr(colon + 1), 1, 65535)) return std::unexpected(accepted);
  // An IPv6 host needs its brackets here, or the port would be part of it.
  const bool hostOK = host.empty() || host == "localhost" ||
                      (host.front() == '[' ? IsIP(host) : host.find(':') == std::string_view::npos && IsIP(host));
  if (!hostOK) return std::unexpected(accepted);
  return std::string(v);
}

Parsed<std::string> URL::operator()(std::string_view v) const {
  const std::string accepted = secureUnlessLoopback
                                   ? "an https:// address with a host (http:// only to this machine)"
                                   : "an http:// or https:// address with a host";
  for (char c : v) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7F) return std::unexpected(accepted);
  }
  std::string_view rest;
  bool secure = false;
  if (v.starts_with("https://")) {
    rest = v.substr(8);
    secure = true;
  } else if (v.starts_with("http://")) {
    rest = v.substr(7);
  } else {
    return std::unexpected(accepted);
  }
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  if (const auto close = authority.rfind(']'); authority.starts_with('[')) {
    if (close == std::string_view::npos) return std::unexpected(accepted);
    host = authority.substr(0, close + 1);
  } else {
    host = authority.substr(0, authority.find(':'));
  }
  const std::string_view after = authority.substr(host.size());
  if (!after.empty() && (after.front() != ':' || !Digits(after.substr(1), 1, 65535))) {
    return std::unexpected(accepted);
  }
  if (!IsHost(host)) return std::unexpected(accepted);
  if (secureUnlessLoopback && !secure && !IsLoopbackHost(host)) return std::unexpected(accepted);
  return std::string(v);
}

Parsed<std::string> File::operator()(std::string_view v) const {
  const std::string path(v);
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), R_OK) == 0) return path;
  return std::unexpected("the path of a readable file");
}

Parsed<http::TrustedProxies> Networks::operator()(std::string_view v) const {
  auto proxies = http::TrustedProxies::Parse(v);
  if (!proxies) {
    return std::unexpected("comma-separated IP addresses and CIDR networks (" +
                           proxies.error().message + ")");
  }
  return std::move(*proxies);
}

}  // namespace read

namespace {

template <class Member, class Value>
void Store(Member& member, Value&& value) {
  if constexpr (std::is_arithmetic_v<Member> && std::is_arithmetic_v<std::decay_t<Value>>) {
    member = static_cast<Member>(value);
  } else {
    member = std::forward<Value>(value);
  }
}

// The rule every setting follows: unset or empty keeps the default (unless
// the reader gives the empty text a meaning), anything else reads whole or
// becomes a problem naming the variable, the value and what is accepted.
// A refused value as the start-up line shows it: an address's user and
// password ("https://user:key@host") never reach the log.
std::string Shown(const std::string& text) {
  const std::size_t scheme = text.find("://");
  if (scheme == std::string::npos) return text;
  const std::size_t start = scheme + 3;
  const std::size_t end = text.find_first_of("/?#", start);
  const std::size_t at = text.rfind('@', end == std::string::npos ? std::string::npos : end);
  if (at == std::string::npos || at < start) return text;
  return text.substr(0, start) + "***" + text.substr(at);
}

template <class Member, class Reader>
void Read(Member& member, const char* variable, const Reader& reader, const Lookup& env,
          std::vector<std::string>& problems) {
  const std::optional<std::string> text = env(variable);
  if (!text) return;
  if (text->empty()) {
    if constexpr (requires { reader.emptyIsOff; }) {
      if (!reader.emptyIsOff) return;
    } else {
      return;
    }
  }
  auto value = reader(*text);
  if (!value) {
    problems.push_back(logger::Sprintf("%s=%q: expected %s", variable, Shown(*text), value.error()));
    return;
  }
  Store(member, std::move(*value));
}

}  // namespace

common::Result<Settings> LoadSettings(const Lookup& lookup) {
  const Lookup env = lookup ? lookup : Lookup([](const std::string& name) { return common::LookupEnv(name); });
  Settings s;
  std::vector<std::string> problems;
#define VELTO_SETTING_READ(variable, member, reader) Read(s.member, variable, reader, env, problems);
  VELTO_SETTINGS(VELTO_SETTING_READ)
#undef VELTO_SETTING_READ
  if (!problems.empty()) {
    std::string line = "Invalid setting ";
    for (std::size_t i = 0; i < problems.size(); ++i) line += (i ? "; " : "") + problems[i];
    return common::InvalidArgument(std::move(line));
  }
  return s;
}

Settings LoadSettingsOrExit() {
  auto settings = LoadSettings();
  if (!settings) logger::Fatal("%s", settings.error().message);
  return std::move(*settings);
}

std::vector<std::string> SettingNames() {
  return {
#define VELTO_SETTING_NAME(variable, member, reader) variable,
      VELTO_SETTINGS(VELTO_SETTING_NAME)
#undef VELTO_SETTING_NAME
  };
}

void ApplySettings(const Settings& settings) {
  db::ConfigureBotCache(settings.database.botCacheMaxEntries);
  geminiutil::Configure(settings.gemini);
  handlers::Configure(settings.chat);
  email::Configure(settings.smtp);
  tools::ConfigureNightsbridge(settings.availability);
  http::ConfigureClient(settings.client);
}

}  // namespace app
