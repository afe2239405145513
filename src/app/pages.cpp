#include "app/pages.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <string>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/deployment.hpp"
#include "common/env.hpp"
#include "common/text.hpp"
#include "db/origin.hpp"
#include "handlers/limits.hpp"
#include "handlers/settings.hpp"
#include "http/server.hpp"
#include "logger/format.hpp"
#include "logger/logger.hpp"
#include "logger/sanitize.hpp"

namespace app {

namespace {

// ---------------------------------------------------------------------------
// Template function helpers

common::Result<std::string> TextArg(std::string_view fn, const web::Value& v) {
  // Null is accepted beside text so that an unset optional field does not fail the template; other
  // kinds give an error naming the function and the kind it got.
  if (v.kind() == web::Value::Kind::text || v.IsNull()) return v.Text();
  return common::InvalidArgument(std::string(fn) + ": want a string, got " + std::string(v.KindName()));
}

// Splits s into UTF-8 characters (an invalid byte counts as one).
std::vector<std::string> Characters(std::string_view s) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < s.size();) {
    // The step is the length of the decoded character, so "é" in UTF-8 advances by two bytes. The
    // loop ends only because that length is at least one.
    const auto len = static_cast<std::size_t>(common::DecodeUTF8Lenient(s, i).length);
    out.emplace_back(s.substr(i, len));
    i += len;
  }
  return out;
}

std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  // An empty pattern needs its own path, since the search below would match at the same position
  // forever. "ab" with "-" becomes "-a-b-", and empty text becomes "-".
  if (from.empty()) {
    // Before every character and at the end.
    for (const std::string& ch : Characters(s)) {
      out += to;
      out += ch;
    }
    out += to;
    return out;
  }
  std::size_t pos = 0;
  while (true) {
    std::size_t hit = s.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(s.substr(pos, hit - pos));
    out.append(to);
    // Continues behind the match, so matches do not overlap and inserted text is not searched
    // again: replacing "aa" with "b" in "aaa" gives "ba".
    pos = hit + from.size();
  }
  out.append(s.substr(pos));
  return out;
}

std::string StripThinking(std::string_view s) {
  // Finds the first of each tag and cuts from the opening one through the closing one, so a later
  // block stays. "<thinking>a</thinking> Hi" becomes "Hi". If either tag is absent the text comes
  // back as it was, not even trimmed.
  std::size_t open = s.find("<thinking>");
  std::size_t close = s.find("</thinking>");
  if (open == std::string_view::npos || close == std::string_view::npos) return std::string(s);
  std::string joined(s.substr(0, open));
  joined.append(s.substr(close + std::string_view("</thinking>").size()));
  return std::string(common::TrimASCIISpace(joined));
}

// A field of a bot record, or nullptr when no bot (null) was given.
const web::Value* BotField(const web::Value& bot, std::string_view field) {
  return bot.IsNull() ? nullptr : bot.Field(field);
}

common::Status CheckBotArg(std::string_view fn, const web::Value& bot) {
  // Null passes because pages can be rendered without a bot; the callers then fall back to their
  // defaults.
  if (bot.IsNull() || bot.kind() == web::Value::Kind::record) return {};
  return common::InvalidArgument(std::string(fn) + ": want a bot, got " + std::string(bot.KindName()));
}

// "3:04 PM" in the server's local time zone.
std::string FormatClock(std::int64_t seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  // The _r form fills a local struct instead of a shared static one, so requests on several
  // threads do not overwrite each other's time.
  localtime_r(&t, &tm);
  // Maps 0-23 to the 12-hour clock: 00:05 becomes "12:05 AM", 12:30 becomes "12:30 PM" and 13:07
  // becomes "1:07 PM".
  int hour = tm.tm_hour % 12;
  if (hour == 0) hour = 12;
  char buf[16];
  std::snprintf(buf, sizeof buf, "%d:%02d %s", hour, tm.tm_min, tm.tm_hour < 12 ? "AM" : "PM");
  return buf;
}

// ---------------------------------------------------------------------------
// Page helpers

// A decimal integer: optional sign, digits, 64-bit range.
common::Result<std::int64_t> ParseBotID(const std::string& s) {
  std::string_view v = s;
  bool neg = false;
  // The sign is taken off by hand and at most once, so "+-5" fails the digit check below. A lone
  // sign leaves nothing and is refused as well.
  if (!v.empty() && (v[0] == '+' || v[0] == '-')) {
    neg = v[0] == '-';
    v.remove_prefix(1);
  }
  if (v.empty() || v.find_first_not_of("0123456789") != std::string_view::npos) {
    return common::InvalidArgument("parsing " + logger::Quote(s) + ": invalid syntax");
  }
  std::uint64_t mag = 0;
  auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), mag);
  // The magnitude is read unsigned because the negative range reaches one further:
  // 9223372036854775808 is out of range, but the same digits after '-' are valid.
  std::uint64_t limit = neg ? 9223372036854775808ull : 9223372036854775807ull;
  if (ec != std::errc() || ptr != v.data() + v.size() || mag > limit) {
    return common::InvalidArgument("parsing " + logger::Quote(s) + ": value out of range");
  }
  // The lowest value is returned directly, since its magnitude has no positive int64 counterpart
  // to negate.
  if (neg) return mag == limit ? INT64_MIN : -static_cast<std::int64_t>(mag);
  return static_cast<std::int64_t>(mag);
}


db::HeaderSetter SetterFor(http::ResponseWriter& w) {
  // Holds a reference to the writer, so the setter must not outlive the request it was made for.
  return [&w](std::string_view name, std::string_view value) { w.Header().Set(name, value); };
}

// The normalised forms a listed website entry matches (the origin policy's
// own normalisation), keeping only plain host names usable in a policy.
void AddListedHosts(const std::string& entry, std::vector<std::string>& hosts) {
  std::string e(common::TrimASCIISpace(common::ToLowerASCII(entry)));
  if (e.rfind("http://", 0) == 0) e.erase(0, 7);
  else if (e.rfind("https://", 0) == 0) e.erase(0, 8);
  if (!e.empty() && e.back() == '/') e.pop_back();
  std::string twin = e.rfind("www.", 0) == 0 ? e.substr(4) : "www." + e;
  for (const std::string& h : {e, twin}) {
    if (h.empty() || h.front() == '.' || h.back() == '.' ||
        h.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789.-") != std::string::npos) {
      continue;
    }
    if (std::find(hosts.begin(), hosts.end(), h) == hosts.end()) hosts.push_back(h);
  }
}

// The plain host names of the bot's listed websites, each with its www. twin;
// nothing when the list does not read as a JSON array.
std::vector<std::string> ListedHosts(const db::Bot& bot) {
  std::vector<std::string> hosts;
  if (bot.AllowedWebsites && !bot.AllowedWebsites->empty()) {
    // With exceptions off, malformed JSON yields a discarded value that is not an array, so the
    // list counts as empty. Array elements that are not strings are skipped.
    nlohmann::json list = nlohmann::json::parse(*bot.AllowedWebsites, nullptr, /*allow_exceptions=*/false);
    if (list.is_array()) {
      for (const auto& e : list) {
        if (e.is_string()) AddListedHosts(e.get<std::string>(), hosts);
      }
    }
  }
  return hosts;
}

// Host names a browser sends to the visitor's own machine: localhost and its
// subdomains, and names it reads as an IPv4 address (the last label a number,
// "127.1" and "0x7f.1" included). A bot's answer shown to every visitor must
// not make their browsers call services there.
bool LocalToTheVisitor(const std::string& host) {
  if (host == "localhost" || host.ends_with(".localhost")) return true;
  const std::size_t dot = host.rfind('.');
  const std::string_view last = std::string_view(host).substr(dot == std::string::npos ? 0 : dot + 1);
  if (last.empty()) return false;
  if (last.starts_with("0x")) return true;
  return last.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

// ---------------------------------------------------------------------------
// Values

web::Value BotValue(const db::Bot& b) {
  // The names set here are the ones BotField asks for, such as "CustomIcon" and "AgentName", so
  // renaming a field means changing the functions and templates with it.
  web::Record r;
  r.Set("ID", static_cast<long long>(b.ID))
      .Set("AccountsID", static_cast<long long>(b.AccountsID))
      .Set("BotKey", b.BotKey)
      .Set("Name", b.Name)
      .Set("AgentName", b.AgentName)
      .Set("GreetingsMessage", b.GreetingsMessage)
      .Set("SystemMessage", b.SystemMessage)
      .Set("CustomIcon", web::Value::Optional(b.CustomIcon))
      .Set("DisablePoweredBy", b.DisablePoweredBy)
      .Set("UseEmojis", b.UseEmojis)
      .Set("Language", b.Language)
      .Set("Status", web::Value::Optional(b.Status))
      .Set("AllowedWebsites", web::Value::Optional(b.AllowedWebsites))
      .Set("GoodStanding", b.GoodStanding)
      .Set("Email", b.Email)
      .Set("ContactNumber", b.ContactNumber)
      .Set("WhatsappNumber", b.WhatsappNumber)
      .Set("LinkedNightsbridgeBBID", b.LinkedNightsbridgeBBID)
      .Set("CompanyInformation", b.CompanyInformation)
      .Set("FormEmail", b.FormEmail)
      .Set("HideContactInformation", static_cast<long long>(b.HideContactInformation));
  return r;
}

web::Value ChatMessageValue(const db::ChatMessage& m) {
  web::Record r;
  // Fields get a second name beside the one in the C++ struct, and it cannot be derived by rule:
  // ChatID becomes chatId, but LowQ becomes lowq.
  r.Set("ID", static_cast<long long>(m.ID), "id")
      .Set("ChatID", m.ChatID, "chatId")
      .Set("Role", m.Role, "role")
      .Set("Message", m.Message, "message")
      .Set("Created", m.Created, "created")
      .Set("TotalTokens", static_cast<long long>(m.TotalTokens), "totalTokens")
      .Set("PromptTokens", static_cast<long long>(m.PromptTokens), "promptTokens")
      .Set("CompletionTokens", static_cast<long long>(m.CompletionTokens), "completionTokens")
      .Set("LowQ", static_cast<long long>(m.LowQ), "lowq");
  return r;
}

web::Value PageDataValue(const PageData& d) {
  std::vector<web::Value> history;
  history.reserve(d.ChatHistory.size());
  for (const db::ChatMessage& m : d.ChatHistory) history.push_back(ChatMessageValue(m));
  web::Record r;
  // A missing bot becomes a null value, which CheckBotArg and BotField understand as "no bot".
  r.Set("Bot", d.Bot ? BotValue(*d.Bot) : web::Value())
      .Set("BotID", d.BotID)
      .Set("ChatID", d.ChatID)
      .Set("ChatHistory", std::move(history))
      .Set("IsIframe", d.IsIframe)
      .Set("Theme", d.Theme)
      .Set("Environment", d.Environment)
      .Set("RequestHost", d.RequestHost)
      .Set("RequestScheme", d.RequestScheme)
      .Set("ImageHosts", std::vector<web::Value>(d.ImageHosts.begin(), d.ImageHosts.end()));
  return r;
}

// ---------------------------------------------------------------------------
// Function map

web::FuncMap TemplateFunctions() {
  using web::Args;
  using web::FuncResult;
  using web::Value;
  web::FuncMap f;

  f["replace"] = [](Args a) -> FuncResult {
    if (auto st = web::CheckArgCount("replace", a, 3); !st) return std::unexpected(st.error());
    auto s = TextArg("replace", a[0]);
    auto from = TextArg("replace", a[1]);
    auto to = TextArg("replace", a[2]);
    if (!s) return std::unexpected(s.error());
    if (!from) return std::unexpected(from.error());
    if (!to) return std::unexpected(to.error());
    return Value(ReplaceAll(*s, *from, *to));
  };

  f["stripThinking"] = [](Args a) -> FuncResult {
    if (auto st = web::CheckArgCount("stripThinking", a, 1); !st) return std::unexpected(st.error());
    auto s = TextArg("stripThinking", a[0]);
    if (!s) return std::unexpected(s.error());
    return Value(StripThinking(*s));
  };

  // Given no bot (the test page), the defaults.
  f["getCustomIcon"] = [](Args a) -> FuncResult {
    if (auto st = web::CheckArgCount("getCustomIcon", a, 1); !st) return std::unexpected(st.error());
    if (auto st = CheckBotArg("getCustomIcon", a[0]); !st) return std::unexpected(st.error());
    const Value* icon = BotField(a[0], "CustomIcon");
    if (icon != nullptr && icon->kind() == Value::Kind::text && !icon->Text().empty()) return *icon;
    return Value(kDefaultBotIcon);
  };

  f["getStatus"] = [](Args a) -> FuncResult {
    if (auto st = web::CheckArgCount("getStatus", a, 1); !st) return std::unexpected(st.error());
    if (auto st = CheckBotArg("getStatus", a[0]); !st) return std::unexpected(st.error());
    const Value* status = BotField(a[0], "Status");
    if (status != nullptr && status->kind() == Value::Kind::text) return *status;
    return Value("active");
  };

  f["getGreetingsMessage"] = [](Args a) -> FuncResult {
    if (auto st = web::CheckArgCount("getGreetingsMessage", a, 1); !st) return std::unexpected(st.error());
    if (auto st = CheckBotArg("getGreetingsMessage", a[0]); !st) return std::unexpected(st.error());
    const Value* greeting = BotField(a[0], "GreetingsMessage");
    if (greeting == nullptr || greeting->Text().empty()) return Value("Hello! How can I help you today?");
    const Value* name = BotField(a[0], "Name");
    const Value* company = BotField(a[0], "AgentName");
    std::string s = ReplaceAll(greeting->Text(), "{botName}", name ? name->Text() : "");
    s = ReplaceAll(s, "{company}", company ? company->Text() : "");
    return Value(s);
  };

  f["formatTimestamp"] = [](Args a) -> FuncResult {
    if (auto st = web::CheckArgCount("formatTimestamp", a, 1); !st) return std::unexpected(st.error());
    if (a[0].kind() != Value::Kind::integer) {
      return common::InvalidArgument("formatTimestamp: want an integer, got " + std::string(a[0].KindName()));
    }
    return Value(FormatClock(a[0].Int()));
  };

  // Any variable of the process environment; templates are ours and only
  // ask for what they show.
  f["getenv"] = [](Args a) -> FuncResult {
    if (auto st = web::CheckArgCount("getenv", a, 1); !st) return std::unexpected(st.error());
    auto name = TextArg("getenv", a[0]);
    if (!name) return std::unexpected(name.error());
    return Value(common::Getenv(*name));
  };

  f["contains"] = [](Args a) -> FuncResult {
    if (auto st = web::CheckArgCount("contains", a, 2); !st) return std::unexpected(st.error());
    auto s = TextArg("contains", a[0]);
    auto part = TextArg("contains", a[1]);
    if (!s) return std::unexpected(s.error());
    if (!part) return std::unexpected(part.error());
    return Value(s->find(*part) != std::string::npos);
  };

  f["split"] = [](Args a) -> FuncResult {
    if (auto st = web::CheckArgCount("split", a, 2); !st) return std::unexpected(st.error());
    auto s = TextArg("split", a[0]);
    auto sep = TextArg("split", a[1]);
    if (!s) return std::unexpected(s.error());
    if (!sep) return std::unexpected(sep.error());
    std::vector<Value> out;
    if (sep->empty()) {
      for (std::string& ch : Characters(*s)) out.emplace_back(std::move(ch));
      return Value(std::move(out));
    }
    std::size_t pos = 0;
    while (true) {
      std::size_t hit = s->find(*sep, pos);
      if (hit == std::string::npos) break;
      out.emplace_back(s->substr(pos, hit - pos));
      pos = hit + sep->size();
    }
    out.emplace_back(s->substr(pos));
    return Value(std::move(out));
  };

  // The template language's printf, with the service's one formatter (Go's
  // verbs, flags, width and precision).
  f["printf"] = [](Args a) -> FuncResult {
    if (a.empty()) return common::InvalidArgument("wrong number of args for printf: want at least 1 got 0");
    if (a[0].kind() != Value::Kind::text) {
      return common::InvalidArgument("printf: the format must be a string, got " + std::string(a[0].KindName()));
    }
    std::vector<logger::Arg> args;
    for (const Value& v : a.subspan(1)) {
      logger::Arg arg;
      switch (v.kind()) {
        case Value::Kind::null: arg.text = "<nil>"; break;
        case Value::Kind::boolean: arg.kind = logger::Arg::Kind::boolean; arg.b = v.Bool(); break;
        case Value::Kind::integer: arg.kind = logger::Arg::Kind::int_; arg.i = v.Int(); break;
        case Value::Kind::float_: arg.kind = logger::Arg::Kind::float_; arg.f = v.Float(); break;
        case Value::Kind::text: arg.text = v.Text(); break;
        case Value::Kind::list:
        case Value::Kind::record:
          arg.kind = logger::Arg::Kind::custom;
          arg.text = arg.text_plus = v.String();
          break;
      }
      args.push_back(std::move(arg));
    }
    return Value(logger::FormatArgs(a[0].Text(), args));
  };

  f["index"] = [](Args a) -> FuncResult {
    if (auto st = web::CheckArgCount("index", a, 2); !st) return std::unexpected(st.error());
    if (a[0].kind() != Value::Kind::list && !a[0].IsNull()) {
      return common::InvalidArgument("index: want a list, got " + std::string(a[0].KindName()));
    }
    if (a[1].kind() != Value::Kind::integer) {
      return common::InvalidArgument("index: want an integer position, got " + std::string(a[1].KindName()));
    }
    const auto& list = a[0].List();
    std::int64_t i = a[1].Int();
    if (i < 0 || static_cast<std::uint64_t>(i) >= list.size()) return Value("");
    return list[static_cast<std::size_t>(i)];
  };

  return f;
}

// ---------------------------------------------------------------------------
// Start-up

#ifndef VELTO_DATA_DIR
#define VELTO_DATA_DIR "/usr/local/share/velto-chat"
#endif

std::string DataDirectory(const std::string& setting) {
  if (!setting.empty()) return setting;
  std::error_code ec;
  if (std::filesystem::is_directory("templates", ec)) return ".";
  return VELTO_DATA_DIR;
}

std::string InDataDirectory(const std::string& data_dir, const std::string& name) {
  if (data_dir == "." || data_dir.empty()) return name;
  return data_dir.ends_with('/') ? data_dir + name : data_dir + "/" + name;
}

std::vector<std::string> MissingWidgetFiles(const std::string& data_dir) {
  std::vector<std::string> missing;
  for (const char* f : {"templates/iframe.html", "templates/testbot.html", "static/widget.js",
                        "static/widget.css", "static/embed.js", "static/vendor/marked.js",
                        "static/vendor/purify.js"}) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(InDataDirectory(data_dir, f), ec)) missing.push_back(f);
  }
  return missing;
}

common::Result<std::shared_ptr<const web::TemplateSet>> LoadTemplates(const std::string& dir) {
  auto set = web::TemplateSet::ParseDir(dir, "*.html", TemplateFunctions());
  if (!set) return std::unexpected(set.error());
  // A missing page is caught here because Render ignores the result of Execute and would answer
  // 200 with an empty body. The "Bot not found" template is not required, as RenderBotNotFound has
  // a plain-text fallback.
  for (const char* required : {"iframe.html", "testbot.html"}) {
    if (!set->Has(required)) {
      return common::NotFound(std::string("template ") + required + " not found in " + dir);
    }
  }
  return std::make_shared<const web::TemplateSet>(std::move(*set));
}

std::shared_ptr<const web::TemplateSet> LoadTemplatesOrExit(const std::string& dir) {
  auto set = LoadTemplates(dir);
  if (!set) {
    std::cerr << "template: " << set.error().message << std::endl;
    std::exit(1);
  }
  return std::move(*set);
}

std::string RequestScheme(const http::Request& r) {
  // TLS on this connection decides before the header is read. Otherwise the forwarded value is
  // used exactly as sent, and "http" when there is none.
  if (r.tls) return "https";
  std::string proto = r.Header("X-Forwarded-Proto");
  return proto.empty() ? "http" : proto;
}

std::string FrameAncestorsPolicy(const db::Bot& bot) {
  std::string home(common::kHomeDomain);
  std::string policy = "frame-ancestors 'self'";
  for (const std::string& h : ListedHosts(bot)) policy += " http://" + h + ":* https://" + h + ":*";
  // The home domain appears twice because a "*." source covers subdomains but not the bare domain.
  policy += " https://" + home + ":* https://*." + home + ":*";
  policy += " http://localhost:* https://localhost:* http://127.0.0.1:* https://127.0.0.1:*";
  return policy;
}

std::vector<std::string> ImageHosts(const db::Bot& bot, bool development) {
  std::vector<std::string> hosts = ListedHosts(bot);
  const std::string home(common::kHomeDomain);
  std::vector<std::string> always = {home, "." + home};
  if (development) {
    always.insert(always.begin(), {"localhost", "127.0.0.1"});
  } else {
    // A listed local name would serve the same purpose.
    std::erase_if(hosts, LocalToTheVisitor);
  }
  for (const std::string& h : always) {
    if (std::find(hosts.begin(), hosts.end(), h) == hosts.end()) hosts.push_back(h);
  }
  return hosts;
}

// ---------------------------------------------------------------------------
// Handlers

// What every frame page is given, bot or not.
PageData Pages::FramePage(const http::Request& r, const std::string& botID, const std::string& chatID) const {
  // Bot, ChatHistory and ImageHosts stay at their defaults, which lets the "Bot not found" page
  // use this data; HandleIframe fills them once the bot is known. BotID is the text from the
  // query, not the parsed number.
  PageData data;
  data.BotID = botID;
  data.ChatID = chatID;
  data.IsIframe = true;
  data.Environment = config_.environment;
  data.RequestHost = r.host;
  data.RequestScheme = RequestScheme(r);
  return data;
}

Pages::Pages(PagesConfig config) : config_(std::move(config)) {
  if (!config_.get_bot) config_.get_bot = db::GetBotByID;
  if (!config_.get_history) {
    // What a turn reads of the chat, not all of it: a long chat costs the
    // page what it costs the model.
    config_.get_history = [](const std::string& chatID, std::int64_t botID) {
      return db::GetRecentChatHistory(chatID, botID, db::kRecentHistoryTurns,
                                      handlers::CurrentSettings()->maxMessageBytes);
    };
  }
}

void Pages::Render(http::ResponseWriter& w, const char* name, const PageData& data) const {
  // The page is rendered whole before anything is sent: a failure halfway
  // answers 500, never with a page cut where the error happened.
  std::string out;
  common::Status st = config_.templates
                          ? config_.templates->Execute(name, PageDataValue(data), out)
                          : common::Status(common::NotFound("no templates loaded"));
  if (!st) {
    logger::Error("Error rendering template %s: %s", name, st.error().message);
    http::Error(w, "Internal Server Error", 500);
    return;
  }
  if (!out.empty() && !w.Header().Has("Content-Type")) {
    w.Header().Set("Content-Type", http::DetectContentType(out));
  }
  w.WriteHeader(200);
  if (!out.empty()) w.Write(out);
}

// The visitor sees this inside the website's frame: a page in the widget's
// look ("Bot not found" with 404, a short break with 503), still with its
// status. Without the template, or when it fails, the plain-text answer.
void Pages::RenderNotServed(http::ResponseWriter& w, const PageData& data, const char* name,
                            int status, std::string_view text) const {
  std::string out;
  if (config_.templates && config_.templates->Has(name) &&
      config_.templates->Execute(name, PageDataValue(data), out) && !out.empty()) {
    w.Header().Set("Content-Type", "text/html; charset=utf-8");
    w.Header().Set("X-Content-Type-Options", "nosniff");
    w.WriteHeader(status);
    w.Write(out);
    return;
  }
  http::Error(w, text, status);
}

void Pages::HandleIframe(http::ResponseWriter& w, const http::Request& r) const {
  const std::string botID = r.Query("botId");
  const std::string chatID = r.Query("chat-id");
  logger::Debug("Current environment: %s, Chat ID: %s", config_.environment, logger::SanitizeField(chatID));
  const std::string originHeader = r.Header("Origin");
  const std::string referer = r.Header("Referer");
  const std::string forwardedHost = r.Header("X-Forwarded-Host");
  logger::Debug("Origin: %s, Referer: %s, X-Forwarded-Host: %s, Host: %s",
                logger::SanitizeField(originHeader), logger::SanitizeField(referer),
                logger::SanitizeField(forwardedHost), logger::SanitizeField(r.host));

  const std::string origin = db::OriginText(originHeader, referer, forwardedHost, r.host);
  bool alwaysAllowed = false;
  if (auto host = db::RequestHost(origin); host && host->has_value() && db::IsAlwaysAllowedHost(**host)) {
    alwaysAllowed = true;
    if (**host == "localhost" || **host == "127.0.0.1") {
      logger::Debug("Origin %s is always-allowed (localhost)", logger::SanitizeField(origin));
    } else {
      logger::Debug("Origin %s is always-allowed (" + std::string(common::kHomeDomain) + ")",
                    logger::SanitizeField(origin));
    }
  }

  if (r.method == "OPTIONS" && alwaysAllowed && !origin.empty()) {
    db::SetWidgetCORSHeaders(origin, SetterFor(w));
    w.WriteHeader(200);
    return;
  }

  if (botID.empty()) {
    logger::Error("No bot ID provided in iframe request");
    http::Error(w, "Bot ID is required", 400);
    return;
  }
  auto id = ParseBotID(botID);
  if (!id) {
    logger::Error("Invalid bot ID in iframe request: %v", id.error());
    http::Error(w, "Invalid bot ID", 400);
    return;
  }
  auto bot = config_.get_bot(std::to_string(*id));
  if (!bot) {
    // As on the chat endpoint: a missing bot is no fault of ours, a database
    // that cannot be asked is worth a retry; an unreadable row stays a 404.
    const db::BotLookupFailure failure = db::ClassifyBotLookupFailure(bot.error());
    if (failure == db::BotLookupFailure::absent) {
      logger::Info("Error fetching bot for iframe: %v", bot.error());
    } else {
      logger::Error("Error fetching bot for iframe: %v", bot.error());
    }
    if (failure == db::BotLookupFailure::unavailable) {
      w.Header().Set("Retry-After", std::to_string(handlers::kDatabaseRetryAfter.count()));
      RenderNotServed(w, FramePage(r, botID, chatID), kUnavailableTemplate, 503,
                      "Service temporarily unavailable");
    } else {
      RenderNotServed(w, FramePage(r, botID, chatID), kBotNotFoundTemplate, 404, "Bot not found");
    }
    return;
  }
  const db::Bot& b = **bot;
  logger::Info("Origin: %s", logger::SanitizeField(origin));
  logger::Info("Bot ID: %d", b.ID);

  if (!b.IsOriginAllowed(origin)) {
    logger::Error("Origin not allowed: %s for bot %d", logger::SanitizeField(origin), b.ID);
    http::Error(w, "Origin not allowed", 403);
    return;
  }
  if (!origin.empty()) db::SetWidgetCORSHeaders(origin, SetterFor(w));
  if (r.method == "OPTIONS") {
    w.WriteHeader(200);
    return;
  }

  PageData data = FramePage(r, botID, chatID);
  data.Bot = *bot;
  data.ImageHosts = ImageHosts(b, config_.environment != "production");

  if (!chatID.empty()) {
    logger::Debug("Attempting to load chat history for bot ID: %d, chat ID: %s", b.ID,
                  logger::SanitizeField(chatID));
    auto history = config_.get_history(chatID, b.ID);
    if (!history) {
      logger::Error("Error loading chat history: %v", history.error());
    } else {
      data.ChatHistory = std::move(*history);
    }
    logger::Debug("Loaded %d messages from chat history for chat ID: %s", data.ChatHistory.size(),
                  logger::SanitizeField(chatID));
    if (data.ChatHistory.empty()) {
      logger::Debug("No messages found in chat history. This could be a new chat or the messages might be missing.");
    }
  }

  // Browsers refuse to show the widget inside a site that is not listed,
  // even when that site strips the Referer the policy above relies on.
  if (config_.environment == "production") {
    w.Header().Set("Content-Security-Policy", FrameAncestorsPolicy(b));
  }

  logger::Debug("Rendering iframe.html with bot ID: %s, chat ID: %s, env: %s, history length: %d",
                logger::SanitizeField(data.BotID), logger::SanitizeField(data.ChatID), data.Environment,
                data.ChatHistory.size());
  Render(w, "iframe.html", data);
}

void Pages::HandleTestBot(http::ResponseWriter& w, const http::Request& r) const {
  std::string botID = r.Query("botId");
  const std::string chatID = r.Query("chat-id");
  logger::Debug("Received request with botId: %s, chat-id: %s", logger::SanitizeField(botID),
                logger::SanitizeField(chatID));
  if (botID.empty()) botID = "1";

  PageData data;
  data.BotID = botID;
  data.ChatID = chatID;
  data.IsIframe = false;
  data.Environment = config_.environment;
  const std::string forwardedHost = r.Header("X-Forwarded-Host");
  data.RequestHost = forwardedHost.empty() ? r.host : forwardedHost;
  data.RequestScheme = RequestScheme(r);

  logger::Debug("Rendering testbot.html with bot ID: %s, chat ID: %s", logger::SanitizeField(data.BotID),
                logger::SanitizeField(data.ChatID));
  Render(w, "testbot.html", data);
}

}  // namespace app
