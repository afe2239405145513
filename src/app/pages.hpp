// app/pages.hpp: the widget page (/iframe), the test page (/testbot), the
// record handed to their templates, the template function map, and the
// start-up parse of templates/*.html.
//
// The parsed TemplateSet and the function map are built once at start-up and
// only read afterwards; Pages is immutable after construction and its
// handlers may run on many threads at once.
//
//   auto templates = app::LoadTemplatesOrExit();          // start-up, step 9
//   app::Pages pages({.templates = templates, .environment = mode});
//   router.Handle("/iframe", [&pages](http::ResponseWriter& w, const http::Request& r) {
//     pages.HandleIframe(w, r);
//   });
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "db/bot.hpp"
#include "db/chatlog.hpp"
#include "http/types.hpp"
#include "web/template.hpp"
#include "web/value.hpp"

namespace app {

// What the page templates see, by these field names.
struct PageData {
  db::BotPtr Bot;  // absent on the test page
  std::string BotID;
  std::string ChatID;
  std::vector<db::ChatMessage> ChatHistory;  // the newest turns, oldest first
  bool IsIframe = false;
  std::string Theme = "light";
  std::string Environment;
  std::string RequestHost;
  std::string RequestScheme;
  // Hosts that images in answers may load from (ImageHosts below); empty on
  // the test page.
  std::vector<std::string> ImageHosts;
};

// Template values. Bot fields keep their names; absent optional texts
// (CustomIcon, Status, AllowedWebsites) are null. ChatMessage fields keep
// their names and are written to scripts with their JSON keys (id, chatId, ...).
web::Value BotValue(const db::Bot& bot);
web::Value ChatMessageValue(const db::ChatMessage& m);
web::Value PageDataValue(const PageData& d);

// replace, stripThinking, getCustomIcon, getStatus, getGreetingsMessage,
// formatTimestamp, getenv, contains, split, index, and printf (the
// logger's formatting: Go's verbs, flags, width and precision).
web::FuncMap TemplateFunctions();

// The default bot icon.
inline constexpr const char* kDefaultBotIcon = "/static/images/aibotprofile.svg";

// The widget page for an unknown bot, used when the template set has it.
inline constexpr const char* kBotNotFoundTemplate = "notfound.html";
// The widget page while the bot cannot be loaded for a database fault.
inline constexpr const char* kUnavailableTemplate = "unavailable.html";

// The directory that holds templates/ and static/: DATA_DIR when it is set
// (`setting`), else the working directory when it holds templates/ (a
// checkout, or a deploy that copied both there), else the data directory
// compiled in (where `cmake --install` and the package put them).
std::string DataDirectory(const std::string& setting);

// `name` ("templates", "static") under the data directory; the bare name
// for the working directory ".".
std::string InDataDirectory(const std::string& data_dir, const std::string& name);

// The files of `data_dir` without which the widget looks alive and does
// nothing (its page templates, scripts and styles, the vendored Markdown and
// sanitiser scripts), named relative to it; empty when all are there.
std::vector<std::string> MissingWidgetFiles(const std::string& data_dir);

// Parses every templates/*.html under `dir` with TemplateFunctions(), and
// checks that iframe.html and testbot.html are among them.
common::Result<std::shared_ptr<const web::TemplateSet>> LoadTemplates(
    const std::string& dir = "templates");

// LoadTemplates, or the error on standard error and exit status 1 (start-up
// must not listen without its pages; nothing goes through the logger).
std::shared_ptr<const web::TemplateSet> LoadTemplatesOrExit(const std::string& dir = "templates");

// The RequestScheme rule: "https" on a TLS connection, else X-Forwarded-Proto
// when non-empty, else "http".
std::string RequestScheme(const http::Request& r);

// Content-Security-Policy frame-ancestors for the widget page in production:
// the bot's listed websites (each with its www. twin), the home domain with
// its subdomains, the local hosts and the service itself.
std::string FrameAncestorsPolicy(const db::Bot& bot);

// The hosts images in the bot's answers may load from, lower case: the listed
// websites (each with its www. twin, plain host names only), then, in
// development only, localhost and 127.0.0.1, then the home domain and "." +
// the home domain (any subdomain). In production no host of the visitor's own
// machine is given, listed or not (localhost, its subdomains, numeric IPv4
// forms). The widget's own origin is allowed by the widget itself.
std::vector<std::string> ImageHosts(const db::Bot& bot, bool development);

struct PagesConfig {
  std::shared_ptr<const web::TemplateSet> templates;
  std::string environment;  // the run mode, "development" or "production"
  // Data access; the defaults are db::GetBotByID and the newest
  // db::kRecentHistoryTurns turns, each cut to CHAT_MAX_MESSAGE_BYTES
  // characters (what a turn reads).
  std::function<common::Result<db::BotPtr>(const std::string& botID)> get_bot;
  std::function<common::Result<std::vector<db::ChatMessage>>(const std::string& chatID,
                                                              std::int64_t botID)>
      get_history;
};

class Pages {
 public:
  explicit Pages(PagesConfig config);

  // /iframe, any method. A bot that does not exist or may not answer gets
  // notfound.html with status 404; a database that cannot be asked,
  // unavailable.html with 503 and Retry-After (plain text when the set has
  // no such template).
  void HandleIframe(http::ResponseWriter& w, const http::Request& r) const;
  // /testbot, any method.
  void HandleTestBot(http::ResponseWriter& w, const http::Request& r) const;

 private:
  PageData FramePage(const http::Request& r, const std::string& botID, const std::string& chatID) const;
  void Render(http::ResponseWriter& w, const char* name, const PageData& data) const;
  // The widget-looking page `name` with `status`, or the plain-text `text`
  // without that template or when it fails.
  void RenderNotServed(http::ResponseWriter& w, const PageData& data, const char* name, int status,
                       std::string_view text) const;
  PagesConfig config_;
};

}  // namespace app
