// The widget pages: template functions, the /iframe and /testbot handlers,
// and the real templates rendering hostile bot data.
#include "app/pages.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "http/recorder.hpp"
#include "logger/logger.hpp"

namespace app {
namespace {

// Sets an environment variable for one test and restores it afterwards.
class ScopedEnv {
 public:
  // A null value means the variable is unset for the life of the object. The old text is copied,
  // since setenv may invalidate the pointer that getenv returned.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    // Objects nested on the same variable restore in reverse order, so the inner one puts back the
    // outer one's value.
    if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
    else ::unsetenv(name_.c_str());
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// ---------------------------------------------------------------------------
// Template functions

web::Value FunctionData() {
  db::Bot bot;
  bot.ID = 7;
  bot.Name = "Max {company}";
  bot.AgentName = "Acme";
  bot.GreetingsMessage = "Hi, I am {botName} from {company}.";
  bot.CustomIcon = "/static/custom.png";
  bot.Status = "";
  db::Bot plain;
  plain.CustomIcon = "";
  web::Record r;
  r.Set("Bot", BotValue(bot)).Set("Plain", BotValue(plain)).Set("None", web::Value());
  r.Set("List", std::vector<web::Value>{"a", "b", "c"});
  r.Set("Thought", "Answer\n\n<thinking>\nreasons</thinking>  ");
  web::Record first, second;
  first.Set("Name", "first");
  second.Set("Name", "second");
  r.Set("Records", std::vector<web::Value>{web::Value(std::move(first)), web::Value(std::move(second))});
  return r;
}

struct FuncCase {
  const char* name;
  const char* src;
  const char* want;
};

class FunctionTest : public testing::TestWithParam<FuncCase> {};

TEST_P(FunctionTest, Computes) {
  // POSIX counts offsets west of UTC as positive, hence the minus sign. 1700000000 is 22:13:20
  // UTC, so it is 00:13 here and prints as 12:13 AM.
  ScopedEnv tz("TZ", "XYZ-2");  // two hours east of UTC, no zone database needed
  ::tzset();
  ScopedEnv var("VELTO_PAGES_TEST_VAR", "v<1>");
  const FuncCase& c = GetParam();
  auto set = web::TemplateSet::Parse({{"t.html", c.src}}, TemplateFunctions());
  ASSERT_TRUE(set) << set.error().message;
  std::string out;
  auto st = set->Execute("t.html", FunctionData(), out);
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_EQ(out, c.want);
}

const FuncCase kFuncCases[] = {
    {"Replace", "{{replace \"a-b-c\" \"-\" \"+\"}}", "a+b+c"},
    {"ReplaceEmptyOld", "{{replace \"ab\" \"\" \"-\"}}", "-a-b-"},
    {"ReplaceEmptyOldMultibyte", "{{replace \"\xC3\xA9x\" \"\" \".\"}}", ".\xC3\xA9.x."},
    {"ReplaceEmptyText", "{{replace \"\" \"\" \"-\"}}", "-"},
    {"StripThinking", "[{{stripThinking .Thought}}]", "[Answer]"},
    {"StripThinkingWithoutClose", "[{{stripThinking \" a <thinking> b \"}}]", "[ a &lt;thinking&gt; b ]"},
    {"StripThinkingJoins", "[{{stripThinking \"x<thinking>y</thinking>z\"}}]", "[xz]"},
    {"CustomIcon", "{{getCustomIcon .Bot}}", "/static/custom.png"},
    {"CustomIconEmpty", "{{getCustomIcon .Plain}}", "/static/images/aibotprofile.svg"},
    {"CustomIconNoBot", "{{getCustomIcon .None}}", "/static/images/aibotprofile.svg"},
    {"StatusEmptyIsKept", "[{{getStatus .Bot}}]", "[]"},
    {"StatusAbsent", "{{getStatus .Plain}}", "active"},
    {"StatusNoBot", "{{getStatus .None}}", "active"},
    {"GreetingReplacesInOrder", "{{getGreetingsMessage .Bot}}", "Hi, I am Max Acme from Acme."},
    {"GreetingEmpty", "{{getGreetingsMessage .Plain}}", "Hello! How can I help you today?"},
    {"GreetingNoBot", "{{getGreetingsMessage .None}}", "Hello! How can I help you today?"},
    {"FormatTimestampMidnight", "{{formatTimestamp 1700000000}}", "12:13 AM"},
    {"FormatTimestampNoLeadingZero", "{{formatTimestamp 1699974000}}", "5:00 PM"},
    {"FormatTimestampNoon", "{{formatTimestamp 36000}}", "12:00 PM"},
    {"Getenv", "{{getenv \"VELTO_PAGES_TEST_VAR\"}}", "v&lt;1&gt;"},
    {"GetenvUnset", "[{{getenv \"VELTO_PAGES_TEST_UNSET_VAR\"}}]", "[]"},
    {"Contains", "{{contains \"hello\" \"ell\"}} {{contains \"hello\" \"x\"}} {{contains \"a\" \"\"}}", "true false true"},
    {"Split", "{{range split \"a,b,,c\" \",\"}}[{{.}}]{{end}}", "[a][b][][c]"},
    {"SplitEmptySeparator", "{{range split \"ab\xC3\xA9\" \"\"}}[{{.}}]{{end}}", "[a][b][\xC3\xA9]"},
    {"SplitEmptyText", "{{len (split \"\" \",\")}}", "1"},
    {"IndexInRange", "{{index .List 2}}", "c"},
    {"IndexAtLength", "[{{index .List 3}}]", "[]"},
    {"IndexNegative", "[{{index .List -1}}]", "[]"},
    {"IndexOfSplit", "{{index (split \"2025-11-18 07:54\" \" \") 1}}", "07:54"},
    {"FieldOfIndexedRecord", "{{(index .Records 1).Name}}", "second"},
    {"Printf", "{{printf \"%05.1f|%d|%-3s|%q|%v|%x\" 3.14159 7 \"a\" \"b\" true 255}}", "003.1|7|a  |&#34;b&#34;|true|ff"},
    {"PrintfFloatsAsGo", "{{printf \"%v %g %v\" 1e6 0.5 1.0}}", "1e+06 0.5 1"},
    {"PrintfMissingAndExtra", "{{printf \"%d %d\" 1}}|{{printf \"x\" 2}}", "1 %!d(MISSING)|x%!(EXTRA 2)"},
    {"PrintfPipeline", "{{.List | len | printf \"%03d\"}}", "003"},
};

INSTANTIATE_TEST_SUITE_P(Functions, FunctionTest, testing::ValuesIn(kFuncCases),
                         [](const auto& i) { return std::string(i.param.name); });

// These sources are well formed, so Parse must accept them; the wrong argument type or count is
// found only when the call runs. Unlike an index out of range, which prints nothing, it makes the
// rendering fail.
TEST(FunctionErrorTest, WrongTypesStopRendering) {
  for (const char* src : {"{{index \"abc\" 1}}", "{{formatTimestamp \"12\"}}", "{{getStatus \"bot\"}}",
                          "{{replace 1 \"a\" \"b\"}}", "{{split \"a\"}}"}) {
    auto set = web::TemplateSet::Parse({{"t.html", src}}, TemplateFunctions());
    ASSERT_TRUE(set) << src;
    std::string out;
    EXPECT_FALSE(set->Execute("t.html", FunctionData(), out)) << src;
  }
}

// ---------------------------------------------------------------------------
// Handlers

const char* kIframeTemplate =
    "<!DOCTYPE html><p>bot={{.Bot.ID}} id={{.BotID}} chat={{.ChatID}} n={{len .ChatHistory}} "
    "host={{.RequestHost}} scheme={{.RequestScheme}} env={{.Environment}} iframe={{.IsIframe}} "
    "theme={{.Theme}}</p>{{if eq .ChatID \"broken\"}}cut{{index 1 1}}never{{end}}";
// Prints each value behind a label, so one substring can check several of them in order.
// getCustomIcon is called here without a bot and must cope with null.
const char* kTestBotTemplate =
    "<!DOCTYPE html><p>{{if .Bot}}bot{{else}}nobot{{end}} id={{.BotID}} chat={{.ChatID}} "
    "host={{.RequestHost}} scheme={{.RequestScheme}} iframe={{.IsIframe}} icon={{getCustomIcon .Bot}}</p>";

class PagesTest : public testing::Test {
 protected:
  PagesTest() : env_("APP_ENV", "production") {
    auto set = web::TemplateSet::Parse({{"iframe.html", kIframeTemplate}, {"testbot.html", kTestBotTemplate}},
                                       TemplateFunctions());
    // EXPECT and not ASSERT, because the latter returns from the function in a way that a
    // constructor doesn't allow.
    EXPECT_TRUE(set) << set.error().message;
    templates_ = std::make_shared<const web::TemplateSet>(std::move(*set));
  }

  Pages MakePages(const std::string& environment = "production") {
    PagesConfig c;
    c.templates = templates_;
    c.environment = environment;
    c.get_bot = [this](const std::string& id) -> common::Result<db::BotPtr> {
      bot_requests_.push_back(id);
      if (id == "7") {
        auto b = std::make_shared<db::Bot>();
        b->ID = 7;
        b->Name = "Seven";
        b->AllowedWebsites = R"(["shop.example", "https://www.other.example/"])";
        b->GoodStanding = true;
        return db::BotPtr(b);
      }
      if (id == "8") return common::InvalidArgument("account not in good standing");
      if (id == "9") return common::Unavailable("error fetching bot: Can't connect to server");
      if (id == "10") return common::Fail("error fetching bot: pool wait", common::Code::deadline_exceeded);
      if (id == "11") return common::Fail("error fetching bot: sql: Scan error on column index 3");
      return common::NotFound("bot not found");
    };
    c.get_history = [this](const std::string& chat, std::int64_t bot) -> common::Result<std::vector<db::ChatMessage>> {
      history_requests_.push_back(chat + "/" + std::to_string(bot));
      if (chat == "dberror") return common::Fail("error fetching chat history: gone");
      std::vector<db::ChatMessage> h(2);
      h[0].Role = "user";
      h[1].Role = "assistant";
      return h;
    };
    return Pages(std::move(c));
  }

  static http::Request Get(const std::string& path, const std::string& query) {
    http::Request r;
    r.method = "GET";
    r.path = path;
    r.raw_query = query;
    r.target = path + (query.empty() ? "" : "?" + query);
    r.host = "chat.host.test";
    r.headers.Set("Host", r.host);
    return r;
  }

  ScopedEnv env_;
  std::shared_ptr<const web::TemplateSet> templates_;
  std::vector<std::string> bot_requests_;
  std::vector<std::string> history_requests_;
};

struct IframeCase {
  const char* name;
  const char* method;
  const char* query;
  const char* origin;  // Origin header, "" for none
  int status;
  const char* body;      // exact body, or nullptr to skip
  bool cors;             // the three CORS headers present
};

class IframeTest : public PagesTest, public testing::WithParamInterface<IframeCase> {};

// A request runs through the checks in a fixed order: bot ID present, ID numeric, bot found,
// origin allowed. A case fails at the first check it doesn't meet, and the body tells which.
TEST_P(IframeTest, AnswersInOrderOfChecks) {
  const IframeCase& c = GetParam();
  Pages pages = MakePages();
  http::Request r = Get("/iframe", c.query);
  r.method = c.method;
  if (*c.origin) r.headers.Set("Origin", c.origin);
  http::ResponseRecorder w;
  pages.HandleIframe(w, r);
  EXPECT_EQ(w.Status(), c.status);
  if (c.body) {
    EXPECT_EQ(w.Body(), c.body);
  }
  const http::Headers& h = w.HeaderFields();
  if (c.cors) {
    EXPECT_EQ(h.Get("Access-Control-Allow-Origin"), c.origin);
    EXPECT_EQ(h.Get("Access-Control-Allow-Methods"), "GET, OPTIONS");
    EXPECT_EQ(h.Get("Access-Control-Allow-Headers"), "Content-Type");
  } else {
    EXPECT_FALSE(h.Has("Access-Control-Allow-Origin"));
  }
  if (c.status >= 400) {
    EXPECT_EQ(h.Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(h.Get("X-Content-Type-Options"), "nosniff");
  }
}

const IframeCase kIframeCases[] = {
    {"NoBotID", "GET", "", "https://shop.example", 400, "Bot ID is required\n", false},
    {"BotIDNotANumber", "GET", "botId=abc", "https://shop.example", 400, "Invalid bot ID\n", false},
    {"BotIDTrailingText", "GET", "botId=7x", "https://shop.example", 400, "Invalid bot ID\n", false},
    {"UnknownBot", "GET", "botId=99", "https://shop.example", 404, "Bot not found\n", false},
    {"AccountNotInGoodStanding", "GET", "botId=8", "https://shop.example", 404, "Bot not found\n", false},
    {"UnlistedWebsite", "GET", "botId=7", "https://evil.example", 403, "Origin not allowed\n", false},
    {"SubdomainNotListed", "GET", "botId=7", "https://eu.shop.example", 403, "Origin not allowed\n", false},
    {"ListedWebsite", "GET", "botId=7", "https://shop.example", 200, nullptr, true},
    {"ListedWwwTwin", "GET", "botId=7", "https://other.example", 200, nullptr, true},
    {"PreflightLocalBeforeBotChecks", "OPTIONS", "", "http://localhost:3000", 200, "", true},
    {"PreflightHomeDomain", "OPTIONS", "botId=abc", "https://app.velto.chat", 200, "", true},
    {"PreflightListedRunsBotChecks", "OPTIONS", "", "https://shop.example", 400, "Bot ID is required\n", false},
    {"PreflightListedAfterChecks", "OPTIONS", "botId=7&chat-id=c1", "https://shop.example", 200, "", true},
    {"PreflightUnlisted", "OPTIONS", "botId=7", "https://evil.example", 403, "Origin not allowed\n", false},
};

INSTANTIATE_TEST_SUITE_P(Checks, IframeTest, testing::ValuesIn(kIframeCases),
                         [](const auto& i) { return std::string(i.param.name); });

// A bot that cannot be loaded: missing or not allowed to answer is the
// visitor's matter (404, no error line); a database that cannot be asked
// asks for a retry (503 with Retry-After); a row that cannot be read stays
// a 404 but is an error of ours.
struct BotLookupCase {
  const char* name;
  const char* botID;
  int status;
  const char* body;
  bool retry;        // Retry-After present
  bool errorLogged;  // an ERROR line
};

class IframeBotLookupTest : public PagesTest, public testing::WithParamInterface<BotLookupCase> {};

TEST_P(IframeBotLookupTest, AnswersByWhatWentWrong) {
  const BotLookupCase& c = GetParam();
  Pages pages = MakePages();
  http::Request r = Get("/iframe", std::string("botId=") + c.botID);
  r.headers.Set("Origin", "https://shop.example");
  logger::LogCapture logs;
  http::ResponseRecorder w;
  pages.HandleIframe(w, r);
  EXPECT_EQ(w.Status(), c.status);
  EXPECT_EQ(w.Body(), c.body);
  EXPECT_EQ(w.HeaderFields().Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.HeaderFields().Has("Retry-After"), c.retry);
  if (c.retry) {
    EXPECT_EQ(w.HeaderFields().Get("Retry-After"), "5");
  }
  EXPECT_EQ(logs.Contains(logger::Level::error, "Error fetching bot for iframe: "), c.errorLogged) << logs.Dump();
  EXPECT_EQ(logs.Contains(logger::Level::info, "Error fetching bot for iframe: "), !c.errorLogged) << logs.Dump();
}

const BotLookupCase kIframeLookupCases[] = {
    {"Unknown", "99", 404, "Bot not found\n", false, false},
    {"AccountNotInGoodStanding", "8", 404, "Bot not found\n", false, false},
    {"DatabaseDown", "9", 503, "Service temporarily unavailable\n", true, true},
    {"DatabaseOutOfTime", "10", 503, "Service temporarily unavailable\n", true, true},
    {"RowUnreadable", "11", 404, "Bot not found\n", false, true},
};

INSTANTIATE_TEST_SUITE_P(Failures, IframeBotLookupTest, testing::ValuesIn(kIframeLookupCases),
                         [](const auto& i) { return std::string(i.param.name); });

// While the database is away the visitor sees the widget-looking page, 503.
TEST_F(PagesTest, IframeDuringAnOutageShowsTheUnavailablePage) {
  auto set = web::TemplateSet::Parse({{"iframe.html", kIframeTemplate},
                                      {"testbot.html", kTestBotTemplate},
                                      {"unavailable.html", "<!DOCTYPE html><h1>Back in a moment</h1>"}},
                                     TemplateFunctions());
  ASSERT_TRUE(set) << set.error().message;
  templates_ = std::make_shared<const web::TemplateSet>(std::move(*set));
  Pages pages = MakePages();
  http::ResponseRecorder w;
  pages.HandleIframe(w, Get("/iframe", "botId=9"));
  EXPECT_EQ(w.Status(), 503);
  EXPECT_EQ(w.Body(), "<!DOCTYPE html><h1>Back in a moment</h1>");
  EXPECT_EQ(w.HeaderFields().Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(w.HeaderFields().Get("Retry-After"), "5");
}

TEST_F(PagesTest, IframeRendersPageData) {
  Pages pages = MakePages();
  // The ID is used in two forms: parsed for the lookups, 007 becoming 7, and as written for the
  // page, which shows id=007.
  http::Request r = Get("/iframe", "botId=007&chat-id=c1");
  r.headers.Set("Origin", "https://shop.example");
  // The iframe page ignores this header and shows the Host, while it does take the scheme from
  // X-Forwarded-Proto.
  r.headers.Set("X-Forwarded-Host", "proxy.test");
  r.headers.Set("X-Forwarded-Proto", "https");
  http::ResponseRecorder w;
  pages.HandleIframe(w, r);
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(w.Body(),
            "<!DOCTYPE html><p>bot=7 id=007 chat=c1 n=2 host=chat.host.test scheme=https env=production "
            "iframe=true theme=light</p>");
  EXPECT_EQ(w.HeaderFields().Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(bot_requests_, std::vector<std::string>{"7"});
  EXPECT_EQ(history_requests_, std::vector<std::string>{"c1/7"});
  std::string csp = w.HeaderFields().Get("Content-Security-Policy");
  EXPECT_NE(csp.find("frame-ancestors 'self' "), std::string::npos) << csp;
  EXPECT_NE(csp.find("https://shop.example:*"), std::string::npos) << csp;
  EXPECT_NE(csp.find("https://www.shop.example:*"), std::string::npos) << csp;
}

// The bot's websites and the always-allowed hosts reach the page, for the
// widget's image rule; the test page has no bot and no hosts.
TEST_F(PagesTest, IframeHandsImageHostsToThePage) {
  auto set = web::TemplateSet::Parse(
      {{"iframe.html", "{{range .ImageHosts}}[{{.}}]{{end}}"}, {"testbot.html", "<p>{{len .ImageHosts}}</p>"}},
      TemplateFunctions());
  ASSERT_TRUE(set) << set.error().message;
  templates_ = std::make_shared<const web::TemplateSet>(std::move(*set));
  http::Request r = Get("/iframe", "botId=7");
  r.headers.Set("Origin", "https://shop.example");
  const std::string listed = "[shop.example][www.shop.example][www.other.example][other.example]";
  {
    http::ResponseRecorder w;
    MakePages("development").HandleIframe(w, r);
    EXPECT_EQ(w.Body(), listed + "[localhost][127.0.0.1][velto.chat][.velto.chat]");
  }
  // The visitor's own machine only in development.
  Pages pages = MakePages();
  http::ResponseRecorder w;
  pages.HandleIframe(w, r);
  EXPECT_EQ(w.Body(), listed + "[velto.chat][.velto.chat]");
  http::ResponseRecorder t;
  pages.HandleTestBot(t, Get("/testbot", "botId=7"));
  EXPECT_EQ(t.Body(), "<p>0</p>");
}

// An unknown bot inside a website's frame: a page in the widget's look, still
// 404 and saying so; plain text when that page cannot be rendered.
TEST_F(PagesTest, UnknownBotGetsThePageWhenThereIsOne) {
  // The three rows differ in the page they register. One that fails part way must leave nothing
  // behind: its opening heading comes before the failing index call, yet the body is the plain
  // text alone. An empty page counts as a failure too.
  struct Row {
    const char* name;
    const char* page;  // notfound.html, nullptr for none
    const char* type;
    const char* body;
  };
  const Row rows[] = {
      {"Page", "<!DOCTYPE html><h1>Bot not found</h1><p>{{.BotID}} {{.ChatID}} {{.IsIframe}} {{.Environment}}</p>",
       "text/html; charset=utf-8", "<!DOCTYPE html><h1>Bot not found</h1><p>0099 c1 true production</p>"},
      {"PageFails", "<!DOCTYPE html><h1>{{index 1 1}}</h1>", "text/plain; charset=utf-8", "Bot not found\n"},
      {"PageEmpty", "", "text/plain; charset=utf-8", "Bot not found\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<web::Source> files = {{"iframe.html", kIframeTemplate}, {"testbot.html", kTestBotTemplate}};
    if (row.page) files.push_back({kBotNotFoundTemplate, row.page});
    auto set = web::TemplateSet::Parse(files, TemplateFunctions());
    ASSERT_TRUE(set) << set.error().message;
    templates_ = std::make_shared<const web::TemplateSet>(std::move(*set));
    Pages pages = MakePages();
    http::Request r = Get("/iframe", "botId=0099&chat-id=c1");
    r.headers.Set("Origin", "https://shop.example");
    http::ResponseRecorder w;
    pages.HandleIframe(w, r);
    EXPECT_EQ(w.Status(), 404);
    EXPECT_EQ(w.Body(), row.body);
    EXPECT_EQ(w.HeaderFields().Get("Content-Type"), row.type);
    EXPECT_EQ(w.HeaderFields().Get("X-Content-Type-Options"), "nosniff");
    EXPECT_FALSE(w.HeaderFields().Has("Access-Control-Allow-Origin"));
    EXPECT_TRUE(history_requests_.empty());
  }
}

TEST_F(PagesTest, IframeWithoutChatIDLoadsNoHistory) {
  Pages pages = MakePages();
  http::Request r = Get("/iframe", "botId=7");
  // No Origin is sent, so the allowed website is found from the Referer.
  r.headers.Set("Referer", "https://shop.example/page?x=1");
  http::ResponseRecorder w;
  pages.HandleIframe(w, r);
  EXPECT_EQ(w.Status(), 200);
  // The blank after the number is part of the match, as in "scheme=http " below, which without it
  // would match https too.
  EXPECT_NE(w.Body().find("n=0 "), std::string::npos) << w.Body();
  EXPECT_NE(w.Body().find("scheme=http "), std::string::npos) << w.Body();
  EXPECT_TRUE(history_requests_.empty());
  EXPECT_EQ(w.HeaderFields().Get("Access-Control-Allow-Origin"), "https://shop.example/page?x=1");
}

// A failed load is no reason to refuse the page: it is rendered with an empty history, just as for
// a new chat.
TEST_F(PagesTest, IframeHistoryErrorRendersEmptyHistory) {
  Pages pages = MakePages();
  http::Request r = Get("/iframe", "botId=7&chat-id=dberror");
  r.headers.Set("Origin", "https://shop.example");
  http::ResponseRecorder w;
  pages.HandleIframe(w, r);
  EXPECT_EQ(w.Status(), 200);
  EXPECT_NE(w.Body().find("n=0 "), std::string::npos) << w.Body();
}

TEST_F(PagesTest, IframePreflightLoadsNoHistory) {
  Pages pages = MakePages();
  http::Request r = Get("/iframe", "botId=7&chat-id=c1");
  // The chat ID would load history on a GET; a preflight passes the same bot checks but ends
  // before the history and the page.
  r.method = "OPTIONS";
  r.headers.Set("Origin", "https://shop.example");
  http::ResponseRecorder w;
  pages.HandleIframe(w, r);
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(w.Body(), "");
  EXPECT_TRUE(history_requests_.empty());
}

TEST_F(PagesTest, IframeDevelopmentAllowsAnyOriginWithoutFramePolicy) {
  // The variable and the configuration are both switched so that they agree. This object is
  // destroyed before env_, so production is back before the fixture restores the original value.
  ScopedEnv dev("APP_ENV", "development");
  Pages pages = MakePages("development");
  http::Request r = Get("/iframe", "botId=7");
  r.headers.Set("Origin", "https://evil.example");
  http::ResponseRecorder w;
  pages.HandleIframe(w, r);
  EXPECT_EQ(w.Status(), 200);
  EXPECT_FALSE(w.HeaderFields().Has("Content-Security-Policy"));
  EXPECT_NE(w.Body().find("env=development"), std::string::npos);
}

// A failure halfway through the page sends none of it: 500 in plain text,
// and the log names the template, where it failed and why.
TEST_F(PagesTest, RenderingErrorAnswers500WithoutAPartialPage) {
  logger::LogCapture log;
  Pages pages = MakePages();
  http::Request r = Get("/iframe", "botId=7&chat-id=broken");
  r.headers.Set("Origin", "https://shop.example");
  http::ResponseRecorder w;
  pages.HandleIframe(w, r);
  EXPECT_EQ(w.Status(), 500);
  EXPECT_EQ(w.Body(), "Internal Server Error\n");
  EXPECT_EQ(w.HeaderFields().Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_TRUE(log.Has(logger::Level::error,
                      "Error rendering template iframe.html: iframe.html:1: executing \"iframe.html\": "
                      "error calling index: index: want a list, got int"))
      << log.Dump();
}

TEST_F(PagesTest, TestBotDefaultsAndForwardedHost) {
  Pages pages = MakePages();
  struct Row {
    const char* query;
    const char* forwarded_host;
    const char* want;
  };
  // Without a botId the test page uses 1. It takes the host from X-Forwarded-Host when present,
  // which the iframe page doesn't.
  const Row rows[] = {
      {"", "", "nobot id=1 chat= host=chat.host.test scheme=http"},
      {"botId=5&chat-id=abc", "public.test", "nobot id=5 chat=abc host=public.test scheme=http"},
  };
  for (const Row& row : rows) {
    http::Request r = Get("/testbot", row.query);
    if (*row.forwarded_host) r.headers.Set("X-Forwarded-Host", row.forwarded_host);
    http::ResponseRecorder w;
    pages.HandleTestBot(w, r);
    EXPECT_EQ(w.Status(), 200);
    EXPECT_NE(w.Body().find(row.want), std::string::npos) << w.Body();
    EXPECT_NE(w.Body().find("icon=/static/images/aibotprofile.svg"), std::string::npos);
  }
  // The ID is only printed; the bot is not loaded, which is why the page has the default icon.
  EXPECT_TRUE(bot_requests_.empty());
}

// The log lines of one rendered page, in order (other lines may come between).
TEST_F(PagesTest, IframeLogsItsSteps) {
  using logger::Level;
  logger::LogCapture log;
  Pages pages = MakePages();
  http::Request r = Get("/iframe", "botId=007&chat-id=c1");
  r.headers.Set("Origin", "https://shop.example");
  http::ResponseRecorder w;
  pages.HandleIframe(w, r);
  // The bot ID appears in two forms: 7, the parsed number, in the lookup lines and 007, the text
  // from the query, in the rendering line.
  const std::pair<Level, std::string> want[] = {
      {Level::debug, "Current environment: production, Chat ID: c1"},
      {Level::debug, "Origin: https://shop.example, Referer: , X-Forwarded-Host: , Host: chat.host.test"},
      {Level::info, "Origin: https://shop.example"},
      {Level::info, "Bot ID: 7"},
      {Level::debug, "Attempting to load chat history for bot ID: 7, chat ID: c1"},
      {Level::debug, "Loaded 2 messages from chat history for chat ID: c1"},
      {Level::debug, "Rendering iframe.html with bot ID: 007, chat ID: c1, env: production, history length: 2"},
  };
  // Walks the log once and moves on to the next wanted line at each match. Lines in between are
  // skipped, but a wanted line that comes too early doesn't count, so next reaches the size only
  // when the order is right.
  std::size_t next = 0;
  for (const auto& line : log.Lines()) {
    if (next < std::size(want) && line.level == want[next].first && line.message == want[next].second) ++next;
  }
  // The bound is tested again for the message, since want[next] would be past the end after a full
  // match.
  EXPECT_EQ(next, std::size(want)) << "missing: " << (next < std::size(want) ? want[next].second : "") << "\n"
                                   << log.Dump();
}

TEST_F(PagesTest, IframeLogsFailures) {
  using logger::Level;
  struct Row {
    const char* query;
    const char* origin;
    const char* line;
    Level level = Level::error;
  };
  const Row rows[] = {
      {"", "https://shop.example", "No bot ID provided in iframe request"},
      {"botId=abc", "https://shop.example", "Invalid bot ID in iframe request: parsing \"abc\": invalid syntax"},
      {"botId=99", "https://shop.example", "Error fetching bot for iframe: bot not found", Level::info},
      {"botId=9", "https://shop.example",
       "Error fetching bot for iframe: error fetching bot: Can't connect to server"},
      {"botId=7", "https://evil.example", "Origin not allowed: https://evil.example for bot 7"},
  };
  Pages pages = MakePages();
  for (const Row& row : rows) {
    logger::LogCapture log;
    http::Request r = Get("/iframe", row.query);
    r.headers.Set("Origin", row.origin);
    http::ResponseRecorder w;
    pages.HandleIframe(w, r);
    EXPECT_TRUE(log.Has(row.level, row.line)) << log.Dump();
  }
  logger::LogCapture log;
  http::Request r = Get("/iframe", "botId=7&chat-id=dberror");
  r.headers.Set("Origin", "http://localhost:3000");
  http::ResponseRecorder w;
  pages.HandleIframe(w, r);
  EXPECT_TRUE(log.Has(Level::debug, "Origin http://localhost:3000 is always-allowed (localhost)")) << log.Dump();
  EXPECT_TRUE(log.Has(Level::error, "Error loading chat history: error fetching chat history: gone")) << log.Dump();
  EXPECT_TRUE(log.Has(Level::debug,
                      "No messages found in chat history. This could be a new chat or the messages might be missing."));
}

TEST_F(PagesTest, TestBotLogsWithDefaultApplied) {
  logger::LogCapture log;
  Pages pages = MakePages();
  http::ResponseRecorder w;
  pages.HandleTestBot(w, Get("/testbot", "chat-id=z"));
  EXPECT_TRUE(log.Has(logger::Level::debug, "Received request with botId: , chat-id: z")) << log.Dump();
  EXPECT_TRUE(log.Has(logger::Level::debug, "Rendering testbot.html with bot ID: 1, chat ID: z")) << log.Dump();
}

// The header is passed on unchanged, even for a text that is no scheme. A TLS connection wins over
// it, though the header is still set at the last check.
TEST(RequestSchemeTest, TLSThenForwardedProtoThenHTTP) {
  http::Request r;
  EXPECT_EQ(RequestScheme(r), "http");
  r.headers.Set("X-Forwarded-Proto", "weird");
  EXPECT_EQ(RequestScheme(r), "weird");
  r.tls = true;
  EXPECT_EQ(RequestScheme(r), "https");
}

TEST(FrameAncestorsTest, ListsPlainHostsOnly) {
  db::Bot b;
  b.AllowedWebsites = R"([" HTTPS://Shop.Example/ ", "www.b.example", "c.example/store", null, "www.", "bad host"])";
  std::string p = FrameAncestorsPolicy(b);
  for (const char* want : {"https://shop.example:*", "http://www.shop.example:*", "https://b.example:*",
                           "https://www.b.example:*", "https://velto.chat:*", "https://*.velto.chat:*",
                           "http://localhost:*", "http://127.0.0.1:*"}) {
    EXPECT_NE(p.find(want), std::string::npos) << want << " in " << p;
  }
  for (const char* unwanted : {"c.example", "bad", "www.:*", "//:*"}) {
    EXPECT_EQ(p.find(unwanted), std::string::npos) << unwanted << " in " << p;
  }
  db::Bot none;
  none.AllowedWebsites = "\"shop.example\"";
  EXPECT_EQ(FrameAncestorsPolicy(none).find("shop.example"), std::string::npos);
}

// Development: the listed hosts, then the local ones and the home domain.
// Production: no host of the visitor's own machine, listed or not, so an
// answer cannot make every visitor's browser call services there.
TEST(ImageHostsTest, ListedHostsThenTheAlwaysAllowedOnes) {
  struct Row {
    const char* name;
    std::optional<std::string> websites;
    std::vector<std::string> development;
    std::vector<std::string> production;
  };
  const std::vector<std::string> local = {"localhost", "127.0.0.1"};
  const std::vector<std::string> home = {"velto.chat", ".velto.chat"};
  auto dev = [&](std::vector<std::string> hosts) {
    hosts.insert(hosts.end(), local.begin(), local.end());
    hosts.insert(hosts.end(), home.begin(), home.end());
    return hosts;
  };
  auto prod = [&](std::vector<std::string> hosts) {
    hosts.insert(hosts.end(), home.begin(), home.end());
    return hosts;
  };
  const Row rows[] = {
      {"Normalised", R"([" HTTPS://Shop.Example/ ", "www.b.example"])",
       dev({"shop.example", "www.shop.example", "www.b.example", "b.example"}),
       prod({"shop.example", "www.shop.example", "www.b.example", "b.example"})},
      // What cannot be a plain host is left out: a path, a null, an empty
      // entry, a bare "www.", a blank inside, a port.
      {"OnlyPlainHosts", R"(["c.example/store", null, "", "https://", "www.", "bad host", "d.example:8080"])",
       dev({}), prod({})},
      {"AlwaysAllowedListedOnce", R"(["localhost", "velto.chat"])",
       {"localhost", "www.localhost", "velto.chat", "www.velto.chat", "127.0.0.1", ".velto.chat"},
       {"velto.chat", "www.velto.chat", ".velto.chat"}},
      // Names a browser takes to the visitor's machine, and numeric IPv4
      // forms (which could be any private address).
      {"LocalNamesListed", R"(["127.1", "0x7f.1", "app.localhost", "10.0.0.8", "shop.example"])",
       dev({"127.1", "www.127.1", "0x7f.1", "www.0x7f.1", "app.localhost", "www.app.localhost", "10.0.0.8",
            "www.10.0.0.8", "shop.example", "www.shop.example"}),
       prod({"shop.example", "www.shop.example"})},
      {"NotAnArray", "\"shop.example\"", dev({}), prod({})},
      {"NotJSON", "shop.example", dev({}), prod({})},
      {"Null", std::nullopt, dev({}), prod({})},
  };
  for (const Row& row : rows) {
    db::Bot b;
    b.AllowedWebsites = row.websites;
    EXPECT_EQ(ImageHosts(b, true), row.development) << row.name;
    EXPECT_EQ(ImageHosts(b, false), row.production) << row.name;
  }
}

// ---------------------------------------------------------------------------
// Start-up parse and the real templates

class LoadTemplatesTest : public testing::Test {
 protected:
  void SetUp() override {
    // Process ID and test name keep tests that run at the same time out of each other's directory.
    dir_ = std::filesystem::temp_directory_path() /
           ("pages-load-" + std::to_string(::getpid()) + "-" +
            testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  void Write(const std::string& name, const std::string& text) { std::ofstream(dir_ / name) << text; }
  std::filesystem::path dir_;
};

TEST_F(LoadTemplatesTest, NoMatchingFile) {
  auto set = LoadTemplates(dir_.string());
  ASSERT_FALSE(set);
  EXPECT_NE(set.error().message.find("matches no files"), std::string::npos);
}

// One page alone isn't enough: testbot.html is required too, and the error names it.
TEST_F(LoadTemplatesTest, MissingPage) {
  Write("iframe.html", "x");
  auto set = LoadTemplates(dir_.string());
  ASSERT_FALSE(set);
  EXPECT_NE(set.error().message.find("testbot.html"), std::string::npos);
}

TEST_F(LoadTemplatesTest, ParseErrorNamesFile) {
  Write("iframe.html", "x");
  Write("testbot.html", "\n\n{{getStatus}");
  auto set = LoadTemplates(dir_.string());
  ASSERT_FALSE(set);
  EXPECT_NE(set.error().message.find("testbot.html:3:"), std::string::npos) << set.error().message;
}

// The call ends the process, so EXPECT_EXIT runs it in a child and matches the text against what
// that child writes to standard error.
TEST_F(LoadTemplatesTest, OrExitWritesToStandardError) {
  EXPECT_EXIT(LoadTemplatesOrExit(dir_.string()), testing::ExitedWithCode(1), "matches no files");
}

// The templates the service ships, with a bot whose texts try to inject markup.
class ShippedTemplatesTest : public testing::Test {
 protected:
  void SetUp() override {
    // A relative path, so the tests must be run from the directory that holds templates.
    auto set = LoadTemplates("templates");
    ASSERT_TRUE(set) << set.error().message;
    templates_ = *set;
  }
  std::shared_ptr<const web::TemplateSet> templates_;
};

TEST_F(ShippedTemplatesTest, IframeEscapesBotTextsAndStripsReasoning) {
  // The texts aim at different places in the page: the name and greeting as content, the icon as a
  // URL attribute, the chat ID inside the configuration script.
  auto bot = std::make_shared<db::Bot>();
  bot->ID = 3;
  bot->Name = "<script>alert('name')</script>";
  bot->AgentName = "A&B";
  bot->GreetingsMessage = "Hi from {company} <img src=x onerror=alert(1)>";
  bot->CustomIcon = "javascript:alert(1)";
  PageData d;
  d.Bot = bot;
  d.BotID = "3";
  // Holds a quote, which would end the JSON string, and a closing script tag, which would end the
  // block.
  d.ChatID = "c-\"1\"</script>";
  d.IsIframe = true;
  d.Environment = "production";
  d.ChatHistory.resize(3);
  d.ChatHistory[0].Role = "user";
  d.ChatHistory[0].Message = "<b>hi</b>";
  d.ChatHistory[0].Created = "2025-11-18 07:54";
  d.ChatHistory[1].Role = "assistant";
  d.ChatHistory[1].Message = "**Hello**\n\n<thinking>\nsecret plan</thinking>";
  d.ChatHistory[1].Created = "2025-11-18 07:55";
  d.ChatHistory[2].Role = "system";
  d.ChatHistory[2].Message = "never shown";
  std::string out;
  auto st = templates_->Execute("iframe.html", PageDataValue(d), out);
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_EQ(out.find("<script>alert"), std::string::npos);
  EXPECT_NE(out.find("&lt;script&gt;alert(&#39;name&#39;)&lt;/script&gt;"), std::string::npos);
  // The agent name is filled in before escaping, so its & is escaped along with the rest of the
  // greeting.
  EXPECT_NE(out.find("Hi from A&amp;B &lt;img src=x onerror=alert(1)&gt;"), std::string::npos);
  EXPECT_EQ(out.find("src=\"javascript:"), std::string::npos);
  // The escaper puts this marker in place of a URL whose scheme it rejects.
  EXPECT_NE(out.find("src=\"#ZgotmplZ\""), std::string::npos);
  EXPECT_NE(out.find("&lt;b&gt;hi&lt;/b&gt;"), std::string::npos);
  EXPECT_NE(out.find("**Hello**"), std::string::npos);
  EXPECT_EQ(out.find("secret plan"), std::string::npos);
  EXPECT_EQ(out.find("never shown"), std::string::npos);
  // The time as text, and the whole stored moment for the widget to format.
  EXPECT_NE(out.find("<time class=\"vc-time\" datetime=\"2025-11-18 07:54\">07:54</time>"), std::string::npos);
  EXPECT_NE(out.find("Powered by"), std::string::npos);
  // The configuration block is valid JSON carrying the raw values.
  std::size_t start = out.find("<script type=\"application/json\" id=\"vc-config\">");
  ASSERT_NE(start, std::string::npos);
  // Moves past the opening tag. The block ends at the first closing script tag after it, so if the
  // one in the chat ID were written raw, the JSON would be cut off and parse would throw.
  start = out.find('>', start) + 1;
  std::size_t end = out.find("</script>", start);
  nlohmann::json cfg = nlohmann::json::parse(out.substr(start, end - start));
  EXPECT_EQ(cfg["botId"], "3");
  EXPECT_EQ(cfg["chatId"], "c-\"1\"</script>");
  EXPECT_EQ(cfg["botName"], bot->Name);
  EXPECT_EQ(cfg["imageHosts"], nlohmann::json::array());
  d.ImageHosts = {"shop.example", "\"</script><b>"};
  // Emptied so that the searches below find the second page's block, not the first one's.
  out.clear();
  ASSERT_TRUE(templates_->Execute("iframe.html", PageDataValue(d), out));
  start = out.find('>', out.find("<script type=\"application/json\" id=\"vc-config\">")) + 1;
  cfg = nlohmann::json::parse(out.substr(start, out.find("</script>", start) - start));
  EXPECT_EQ(cfg["imageHosts"], nlohmann::json::array({"shop.example", "\"</script><b>"}));
}

TEST_F(ShippedTemplatesTest, NotServedPagesInTheWidgetLook) {
  PageData d;
  d.BotID = "99\"><script>";
  d.IsIframe = true;
  const std::pair<const char*, std::vector<const char*>> pages[] = {
      {kBotNotFoundTemplate, {"<title>Bot not found</title>", "<h1>Bot not found</h1>"}},
      {kUnavailableTemplate, {"<title>Chat unavailable</title>", "<h1>Back in a moment</h1>"}},
  };
  for (const auto& [name, texts] : pages) {
    SCOPED_TRACE(name);
    std::string out;
    auto st = templates_->Execute(name, PageDataValue(d), out);
    ASSERT_TRUE(st) << st.error().message;
    for (const char* want : {"<html lang=\"en\"", "/static/widget.css", "<main"}) {
      EXPECT_NE(out.find(want), std::string::npos) << want;
    }
    for (const char* want : texts) EXPECT_NE(out.find(want), std::string::npos) << want;
    EXPECT_EQ(out.find("<script>"), std::string::npos);
  }
}

TEST_F(ShippedTemplatesTest, IframeHidesPoweredByWhenDisabled) {
  auto bot = std::make_shared<db::Bot>();
  bot->DisablePoweredBy = true;
  PageData d;
  d.Bot = bot;
  std::string out;
  ASSERT_TRUE(templates_->Execute("iframe.html", PageDataValue(d), out));
  EXPECT_EQ(out.find("Powered by"), std::string::npos);
  EXPECT_NE(out.find("/static/images/aibotprofile.svg"), std::string::npos);
}

TEST_F(ShippedTemplatesTest, TestBotRendersWithoutBot) {
  PageData d;
  // The quote and bracket would close the attribute and the tag; as entities they stay inside
  // data-bot-id.
  d.BotID = "5\"><script>";
  d.RequestHost = "chat.example";
  d.RequestScheme = "https";
  std::string out;
  auto st = templates_->Execute("testbot.html", PageDataValue(d), out);
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_NE(out.find("data-bot-id=\"5&#34;&gt;&lt;script&gt;\""), std::string::npos);
  EXPECT_NE(out.find("https://chat.example/static/embed.js"), std::string::npos);
  EXPECT_TRUE(out.ends_with("</html>\n"));
}

}  // namespace
}  // namespace app
