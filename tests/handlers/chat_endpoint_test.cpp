// The chat endpoint over its HTTP interface, against the real database and
// the Gemini stand-in. Most cases hand the turn to a recording driver so the
// conversation and tool lists can be checked exactly; one case runs the whole
// turn through the real driver.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/bot.hpp"
#include "db/chatlog.hpp"
#include "db/pool.hpp"
#include "db/testdb.hpp"
#include "fakes/gemini_fake.hpp"
#include "geminiutil/gemini_client.hpp"
#include "handlers/chat.hpp"
#include "handlers/limits.hpp"
#include "http/recorder.hpp"
#include "logger/logger.hpp"
#include "support/scoped_settings.hpp"

namespace {

// Limits no test chat reaches: the whole chat, each turn whole.
constexpr std::size_t kWholeChat = 1000;
constexpr std::size_t kWholeTurn = 1 << 20;

using namespace std::chrono_literals;
using nlohmann::json;

// ---------------------------------------------------------------------------
// Database helpers

// Every test process works in a database of its own (testdb), made from
// the schema fixture.
#define REQUIRE_DB() VELTO_REQUIRE_DB()

// Runs one statement and gives back the new row's id. A failed statement is reported as a
// non-fatal failure and yields 0, so the test carries on with an id that names no row it made;
// look at the first reported failure, not the later ones.
std::int64_t Exec(const std::string& sql, std::initializer_list<db::Param> params) {
  auto r = db::DB().Exec(sql, params);
  EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().message);
  return r ? static_cast<std::int64_t>(r->insert_id) : 0;
}

// Runs a query that yields one number. On failure it returns -1, which COUNT(*) cannot produce, so
// a test that expects 0 rows fails too instead of passing on a broken query.
std::int64_t Count(const std::string& sql, std::initializer_list<db::Param> params) {
  auto r = db::DB().QueryInt(sql, params);
  EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().message);
  return r ? *r : -1;
}

// The parts of a bot that the tests vary. Designated initialisers set only what a case needs. With
// both addresses left empty the endpoint asks the model no contact-intent question, so a test that
// counts model requests must choose these on purpose.
struct BotRow {
  std::string email;
  std::string formEmail;
  // When it is not empty, the bot is offered the check_availability tool and its system text
  // carries a BBID line.
  std::string bbid;
  // JSON text as stored in the column. It names the same host as the default origin of Post(), so
  // a plain Post() passes the origin policy unless a test changes one of the two.
  std::string allowedWebsites = R"(["shop.example"])";
  // With 0 the bot cannot be loaded and the endpoint answers 500 "Error finding bot", just as for
  // an unknown id.
  int goodStanding = 1;
};

// A fresh bot (with its own account) whose id no other test uses.
std::int64_t InsertBot(const BotRow& b) {
  // The account goes in first because the bot row refers to it by id, and goodStanding lives on
  // the account, not on the bot.
  const std::int64_t account =
      Exec("INSERT INTO accounts (goodStanding) VALUES (?)", {db::Param::Int(b.goodStanding)});
  // The parameters follow the order of the question marks in VALUES: account, websites, email,
  // booking id, form email. The last four are all text, so a swapped pair would still insert
  // without an error. 'We run tours.' is looked for in the system message by a later test.
  return Exec(
      "INSERT INTO aiChatBots (accountsId, botKey, name, agentName, greetingsMessage, "
      "systemMessage, customIcon, disablePoweredBy, useEmojis, language, status, "
      "allowedWebsites, email, contactNumber, whatsappNumber, linkedNightsbridgeBBID, "
      "companyInformation, formEmail, hideContactInformation, deleted) "
      "VALUES (?, 'key', 'Tess', 'Acme Tours', 'Hi!', 'Be brief.', NULL, 0, 0, 'english', NULL, "
      "?, ?, '', '', ?, 'We run tours.', ?, 0, 0)",
      {db::Param::Int(account), db::Param::Text(b.allowedWebsites), db::Param::Text(b.email),
       db::Param::Text(b.bbid), db::Param::Text(b.formEmail)});
}

// The clock reading keeps ids apart between runs and the counter keeps them apart within one clock
// tick. The counting helpers select by chat id alone, so a reused id would add another test's rows
// to the count.
std::string UniqueChatID() {
  static std::atomic<int> n{0};
  const auto t = std::chrono::steady_clock::now().time_since_epoch().count();
  return "chat-test-" + std::to_string(t) + "-" + std::to_string(++n);
}

// Counts the turns of every role, so after a whole turn through the real driver the assistant's
// answer is included as well.
std::int64_t StoredTurns(const std::string& chatID) {
  return Count("SELECT COUNT(*) FROM aiChatBotLogs WHERE chatId = ?", {db::Param::Text(chatID)});
}
std::int64_t StoredSources(const std::string& chatID) {
  return Count("SELECT COUNT(*) FROM aiChatBotLogsSources WHERE chatId = ?",
               {db::Param::Text(chatID)});
}

// Stores a turn directly, without the endpoint's size limits, which is how a test gets a turn
// longer than a visitor may send. The caller gives the creation time in Unix seconds so the order
// of the turns is fixed. ASSERT_TRUE needs a void function and leaves only this helper, not the
// calling test.
void StoreTurn(std::int64_t botID, const std::string& chatID, const std::string& role,
               const std::string& text, std::int64_t created) {
  db::ChatMessage m;
  m.ChatID = chatID;
  m.Role = role;
  m.Message = text;
  m.Created = std::to_string(created);
  ASSERT_TRUE(db::SaveChatMessage(m, botID));
}

// ---------------------------------------------------------------------------
// Requests and the recording driver

http::Request Post(const std::string& body, const std::string& origin = "https://shop.example") {
  http::Request r;
  r.method = "POST";
  r.target = r.path = "/api/ai-chat/message";
  // An empty origin leaves the header out altogether instead of sending it with an empty value.
  if (!origin.empty()) r.headers.Set("Origin", origin);
  r.headers.Set("Content-Type", "application/json");
  // The host is set both as a field and as a header. A test that wants a request without any host
  // has to clear both.
  r.host = "chat.velto.test";
  r.headers.Set("Host", r.host);
  r.body = body;
  return r;
}

// The bot id is sent as JSON text, because a number there is refused with 400. Leaving out
// sourceInfo omits the member, which differs from passing an empty object: the first stores no
// traffic source, the second does.
std::string Body(std::int64_t botID, const std::string& chatID, json messages,
                 std::optional<json> sourceInfo = std::nullopt) {
  json b = {{"botId", std::to_string(botID)}, {"chatId", chatID}, {"messages", messages}};
  if (sourceInfo) b["sourceInfo"] = *sourceInfo;
  return b.dump();
}

// json::array makes the outer list an array. The inner braces hold pairs that start with a string,
// so the library reads them as one object with a role and a content.
json Say(const std::string& text) { return json::array({{{"role", "user"}, {"content", text}}}); }

// What the endpoint passed to the driver, held as copies so that tests can look at it after the
// request is over. An entry means the turn got through all the checks; a refused request leaves
// none.
struct Handover {
  std::vector<handlers::AIMessage> conversation;
  std::string chatID;
  std::int64_t botID = 0;
  std::vector<std::string> coreTools;
  std::vector<std::string> optionalTools;
  std::map<std::string, std::string> headers;  // at the moment of the call
};

// Puts the listed environment variables back as they were.
class SavedEnv {
 public:
  // Remembers each variable's value, with nullopt for one that was not set. That keeps "unset"
  // apart from "set to empty", and the destructor then removes such a variable instead of leaving
  // it empty.
  explicit SavedEnv(std::initializer_list<const char*> names) {
    for (const char* n : names) {
      const char* v = std::getenv(n);
      saved_.emplace_back(n, v ? std::optional<std::string>(v) : std::nullopt);
    }
  }
  ~SavedEnv() {
    for (const auto& [n, v] : saved_) {
      if (v) setenv(n.c_str(), v->c_str(), 1); else unsetenv(n.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

class ChatEndpointTest : public testing::Test {
 protected:
  void SetUp() override {
    setenv("APP_ENV", "production", 1);
    gemini_settings_.emplace([this](geminiutil::Settings& s) {
      s = geminiutil::Settings{};
      s.apiKey = "test-key";
      s.baseURL = gemini_.BaseURL();
    });
    chat_settings_.emplace(*handlers::CurrentSettings(), &handlers::Configure,
                           [](handlers::Settings& s) { s = handlers::Settings{}; });

    deps_ = handlers::DefaultChatDeps();
    // Every request here comes from one client; the budgets have tests of their own.
    deps_.clientLimiter = nullptr;
    deps_.botLimiter = nullptr;
    deps_.now = [this] { return now_; };
    deps_.generate = [this](http::ResponseWriter& w, const std::vector<handlers::AIMessage>& conv,
                            const db::Bot&, const std::string& chatID, std::int64_t botID,
                            const std::vector<std::string>& core,
                            const std::vector<std::string>& optional) {
      Handover h{conv, chatID, botID, core, optional, {}};
      for (const auto& [k, v] : w.Header().All()) h.headers[k] = v;
      handovers_.push_back(std::move(h));
    };
  }
  void TearDown() override { geminiutil::ResetGeminiClientForTest(); }

  // Each request gets a recorder of its own, so the status and body of several turns in one test
  // do not mix.
  std::unique_ptr<http::ResponseRecorder> Serve(const http::Request& r) {
    auto w = std::make_unique<http::ResponseRecorder>();
    handlers::ServeChatMessage(deps_, *w, r);
    return w;
  }

  SavedEnv env_{"APP_ENV"};
  fakes::GeminiFake gemini_;
  std::optional<support::GeminiSettings> gemini_settings_;
  std::optional<support::ScopedSettings<handlers::Settings>> chat_settings_;
  handlers::ChatDeps deps_;
  std::chrono::system_clock::time_point now_ = std::chrono::system_clock::now();
  std::vector<Handover> handovers_;
};

// Checks an error answer in plain text. Callers pass the text without the line feed that ends the
// body. With cors false the Allow-Origin header must be absent, which is the case for 405; the
// other error answers carry it so that the page can read them.
void ExpectPlainError(const http::ResponseRecorder& w, int status, const std::string& text,
                      bool cors) {
  EXPECT_EQ(w.Status(), status);
  EXPECT_EQ(w.Body(), text + "\n");
  const http::Headers& h = w.HeaderFields();
  EXPECT_EQ(h.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(h.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(h.Has("Access-Control-Allow-Origin"), cors);
  if (cors) {
    EXPECT_EQ(h.Get("Access-Control-Allow-Methods"), "POST, OPTIONS");
    EXPECT_EQ(h.Get("Access-Control-Allow-Headers"), "Content-Type");
  }
}

// ---------------------------------------------------------------------------
// Method handling (no database needed)

TEST_F(ChatEndpointTest, OptionsFromAnyOriginGetsCORSAndEmptyBody) {
  // A preflight has no body and so names no bot whose list could refuse the origin. It gets 200
  // with its own origin echoed, evil.example included; the refusal comes with the POST that
  // follows.
  for (const std::string origin : {"https://evil.example", "https://shop.example"}) {
    http::Request r = Post("", origin);
    r.method = "OPTIONS";
    auto w = Serve(r);
    EXPECT_EQ(w->Status(), 200);
    EXPECT_EQ(w->Body(), "");
    EXPECT_EQ(w->Header().Get("Access-Control-Allow-Origin"), origin);
    EXPECT_EQ(w->Header().Get("Access-Control-Allow-Methods"), "POST, OPTIONS");
    EXPECT_EQ(w->Header().Get("Access-Control-Allow-Headers"), "Content-Type");
  }
  // Without an Origin header the Host can serve as the origin text, so both copies of the host are
  // removed to reach the case where nothing is left to echo.
  http::Request bare = Post("", "");
  bare.method = "OPTIONS";
  bare.host.clear();
  bare.headers.Del("Host");
  auto w = Serve(bare);
  EXPECT_EQ(w->Status(), 200);
  EXPECT_FALSE(w->Header().Has("Access-Control-Allow-Origin"));
  EXPECT_TRUE(handovers_.empty());
}

TEST_F(ChatEndpointTest, OtherMethodsGet405WithoutCORS) {
  for (const char* m : {"GET", "PUT", "DELETE"}) {
    http::Request r = Post("{}");
    r.method = m;
    auto w = Serve(r);
    ExpectPlainError(*w, 405, "Method not allowed", /*cors=*/false);
  }
}

TEST_F(ChatEndpointTest, LogsTheFourOriginSources) {
  logger::LogCapture logs;
  // No Origin header, so the Referer takes its place. The log line still lists all four sources,
  // the missing ones as empty text.
  http::Request r = Post("", "");
  r.method = "OPTIONS";
  r.headers.Set("Referer", "https://shop.example/page?x=1");
  auto w = Serve(r);
  EXPECT_TRUE(logs.Has(logger::Level::info,
                       "Origin: , Referer: https://shop.example/page?x=1, X-Forwarded-Host: , "
                       "Host: chat.velto.test"))
      << logs.Dump();
  // The Referer is echoed as it came, path and query included, not cut down to scheme and host.
  EXPECT_EQ(w->Header().Get("Access-Control-Allow-Origin"), "https://shop.example/page?x=1");
}

// ---------------------------------------------------------------------------
// Refusals before the hand-over

struct RefusalCase {
  // Also becomes part of the test's name, so it must be unique in the list and made of letters and
  // digits only.
  const char* name;
  // "{good}" / "{bad}" / "{chat}" are replaced by a live bot's id, a bot in
  // bad standing and the case's chat id.
  std::string body;
  int status;
  const char* text;
  // Allowed by the default BotRow, so a case fails for the reason it names and not because of its
  // origin.
  const char* origin = "https://shop.example";
  const char* log = nullptr;  // an error line that must be written (prefix)
};
// Found by GoogleTest when it prints a parameter. Without it, a failure would show the raw bytes
// of the struct.
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

// A body of n messages, the last one `last` bytes long.
std::string ShapedBody(std::size_t n, std::size_t last, const char* lastRole = "user") {
  // The loop adds n - 1 short messages and the long one follows. With n = 3 the list is user,
  // assistant, then the last message with lastRole.
  json msgs = json::array();
  for (std::size_t i = 1; i < n; ++i) msgs.push_back({{"role", i % 2 ? "user" : "assistant"}, {"content", "m"}});
  msgs.push_back({{"role", lastRole}, {"content", std::string(last, 'x')}});
  // The marks are plain text in the JSON and survive dump() unchanged, so Fill() can replace them
  // later. The quotes around "{good}" stay, which makes the bot id a string; the BotIdNumber case
  // writes its mark without quotes to get a number.
  return json{{"botId", "{good}"}, {"chatId", "{chat}"}, {"messages", msgs}, {"sourceInfo", json::object()}}
      .dump();
}

// The long message is the first of three and the last is just "hi". A refusal therefore shows that
// every visitor message is measured, not only the newest.
std::string EarlierVisitorTooLongBody() {
  json msgs = json::array({{{"role", "user"}, {"content", std::string(handlers::kDefaultMaxMessageBytes + 1, 'x')}},
                           {{"role", "assistant"}, {"content", "ok"}},
                           {{"role", "user"}, {"content", "hi"}}});
  return json{{"botId", "{good}"}, {"chatId", "{chat}"}, {"messages", msgs}}.dump();
}

const std::vector<RefusalCase> kRefusals = {
    {"TooManyMessages", ShapedBody(handlers::kDefaultMaxMessages + 1, 2), 413, "Too many messages",
     "https://shop.example", "Error decoding message request: too many messages (51, limit 50)"},
    {"VisitorMessageTooLong", ShapedBody(3, handlers::kDefaultMaxMessageBytes + 1), 413,
     "Message too long", "https://shop.example",
     "Error decoding message request: visitor message longer than 16384 bytes"},
    {"LastMessageTooLongWhateverItsRole",
     ShapedBody(3, handlers::kDefaultMaxMessageBytes + 1, "assistant"), 413, "Message too long"},
    {"EarlierVisitorMessageTooLong", EarlierVisitorTooLongBody(), 413, "Message too long"},
    {"NotJSON", "{botId", 400, "Invalid request body", "https://shop.example",
     "Error decoding message request: "},
    {"BotIdNumber", R"({"botId":{good},"chatId":"{chat}","messages":[{"role":"user","content":"hi"}]})",
     400, "Invalid request body"},
    {"NumberInMessage", R"({"botId":"{good}","chatId":"{chat}","messages":[{"role":"user","content":1}]})",
     400, "Invalid request body"},
    {"EmptyMessages", R"({"botId":"{good}","chatId":"{chat}","messages":[]})", 400,
     "Missing required fields"},
    {"MissingChatId", R"({"botId":"{good}","messages":[{"role":"user","content":"hi"}]})", 400,
     "Missing required fields"},
    {"BotIdNotInteger", R"({"botId":"12abc","chatId":"{chat}","messages":[{"role":"user","content":"hi"}]})",
     400, "Invalid bot ID"},
    {"UnknownBot", R"({"botId":"987654321012","chatId":"{chat}","messages":[{"role":"user","content":"hi"}]})",
     404, "Bot not found"},
    {"AccountNotInGoodStanding", R"({"botId":"{bad}","chatId":"{chat}","messages":[{"role":"user","content":"hi"}],"sourceInfo":{}})",
     404, "Bot not found"},
    {"OriginRefused", R"({"botId":"{good}","chatId":"{chat}","messages":[{"role":"user","content":"hi"}],"sourceInfo":{"source":"x"}})",
     403, "Origin not allowed", "https://evil.example", "Origin not allowed: https://evil.example for bot "},
};

// Takes the parameter through WithParamInterface because the fixture already derives from
// testing::Test; TestWithParam would bring in that base a second time.
class ChatRefusals : public ChatEndpointTest, public testing::WithParamInterface<RefusalCase> {};

// Replaces every mark and continues the search behind the inserted value, so a value that contains
// the mark is not replaced again. The mark must not be empty, since an empty one matches at each
// position and the loop would not end.
std::string Fill(std::string s, const std::string& mark, const std::string& value) {
  for (size_t p = s.find(mark); p != std::string::npos; p = s.find(mark, p + value.size())) {
    s.replace(p, mark.size(), value);
  }
  return s;
}

TEST_P(ChatRefusals, AnswerPlainTextAndRecordNothing) {
  REQUIRE_DB();
  const RefusalCase& c = GetParam();
  // A contact address, so a turn that got as far as the intent check would call the model.
  const std::int64_t good = InsertBot({.email = "team@acme.test"});
  const std::int64_t bad = InsertBot({.email = "team@acme.test", .goodStanding = 0});
  const std::string chat = UniqueChatID();
  std::string body = Fill(Fill(Fill(c.body, "{good}", std::to_string(good)), "{bad}",
                               std::to_string(bad)),
                          "{chat}", chat);

  logger::LogCapture logs;
  auto w = Serve(Post(body, c.origin));
  ExpectPlainError(*w, c.status, c.text, /*cors=*/true);
  // Cases without a log text check only the answer and that nothing was stored, handed over or
  // asked.
  if (c.log) {
    EXPECT_TRUE(logs.Contains(logger::Level::error, c.log)) << logs.Dump();
  }
  EXPECT_TRUE(handovers_.empty());
  EXPECT_EQ(StoredTurns(chat), 0);
  EXPECT_EQ(StoredSources(chat), 0);
  EXPECT_EQ(gemini_.RequestCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, ChatRefusals, testing::ValuesIn(kRefusals),
                         [](const auto& i) { return std::string(i.param.name); });

// A bot that cannot be loaded, by what went wrong: missing or not allowed to
// answer is the visitor's matter (404, logged at info); a database that
// cannot be asked asks for a retry (503, Retry-After readable by the
// page); a row that cannot be read is our fault (500). Nothing is recorded
// and no model is called in any case.
struct LookupCase {
  const char* name;
  common::Error error;
  int status;
  const char* text;
  bool retry;
  logger::Level level;
};
void PrintTo(const LookupCase& c, std::ostream* os) { *os << c.name; }

class ChatBotLookup : public ChatEndpointTest, public testing::WithParamInterface<LookupCase> {};

TEST_P(ChatBotLookup, AnswersByWhatWentWrong) {
  const LookupCase& c = GetParam();
  std::vector<std::string> asked;
  deps_.getBot = [&](const std::string& id) -> common::Result<db::BotPtr> {
    asked.push_back(id);
    return std::unexpected(c.error);
  };
  const std::string chat = UniqueChatID();
  logger::LogCapture logs;
  auto w = Serve(Post(Body(42, chat, Say("hi"), json{{"source", "x"}})));
  ExpectPlainError(*w, c.status, c.text, /*cors=*/true);
  EXPECT_EQ(asked, std::vector<std::string>{"42"});
  EXPECT_EQ(w->HeaderFields().Has("Retry-After"), c.retry);
  if (c.retry) {
    EXPECT_EQ(w->HeaderFields().Get("Retry-After"), "5");
    EXPECT_EQ(w->HeaderFields().Get("Access-Control-Expose-Headers"), "Retry-After");
  }
  const std::string line = "Error fetching bot with ID 42: " + c.error.message;
  EXPECT_TRUE(logs.Has(c.level, line)) << logs.Dump();
  if (c.level != logger::Level::error) {
    EXPECT_FALSE(logs.Contains(logger::Level::error, "")) << logs.Dump();
  }
  EXPECT_TRUE(handovers_.empty());
  EXPECT_EQ(gemini_.RequestCount(), 0u);
}

const LookupCase kLookupCases[] = {
    {"Unknown", {common::Code::not_found, "bot not found"}, 404, "Bot not found", false, logger::Level::info},
    {"NotInGoodStanding", {common::Code::invalid_argument, "account not in good standing"}, 404,
     "Bot not found", false, logger::Level::info},
    {"DatabaseDown", {common::Code::unavailable, "error fetching bot: Can't connect to server"}, 503,
     "Service temporarily unavailable", true, logger::Level::error},
    {"DatabaseOutOfTime", {common::Code::deadline_exceeded, "error fetching bot: no connection in time"},
     503, "Service temporarily unavailable", true, logger::Level::error},
    {"RowUnreadable", {common::Code::internal, "error fetching bot: sql: Scan error on column index 3"},
     500, "Error finding bot", false, logger::Level::error},
};

INSTANTIATE_TEST_SUITE_P(Failures, ChatBotLookup, testing::ValuesIn(kLookupCases),
                         [](const auto& i) { return std::string(i.param.name); });

// A list whose only other entries name no site lets no page without a host in:
// a sandboxed frame (Origin: null), a local file, or a request with no origin
// at all (the service's own Host is then the origin text).
TEST_F(ChatEndpointTest, EntriesNamingNoSiteLetNoHostlessOriginIn) {
  REQUIRE_DB();
  for (const char* list : {R"(["shop.example", null])", R"(["https://"])", R"([""])"}) {
    // A new bot for each list, because a loaded bot is cached and a changed row would not be seen
    // on the next request.
    const std::int64_t bot = InsertBot({.allowedWebsites = list});
    for (const char* origin : {"null", "file://", ""}) {
      SCOPED_TRACE(std::string(list) + " from \"" + origin + "\"");
      const std::string chat = UniqueChatID();
      // Sends a traffic source too; without one, the check that no source was stored would hold
      // even if the refusal came too late.
      auto w = Serve(Post(Body(bot, chat, Say("hi"), json{{"source", "x"}}), origin));
      EXPECT_EQ(w->Status(), 403);
      EXPECT_EQ(w->Body(), "Origin not allowed\n");
      EXPECT_EQ(StoredTurns(chat), 0);
      EXPECT_EQ(StoredSources(chat), 0);
    }
  }
  EXPECT_TRUE(handovers_.empty());
  EXPECT_EQ(gemini_.RequestCount(), 0u);
}

// Renames a table for one test and puts it back, so a step's query fails.
class TableOff {
 public:
  explicit TableOff(std::string table) : table_(std::move(table)) {
    // The name is joined into the statement because a table name cannot be a bound parameter.
    // EXPECT is used since ASSERT returns from the function, which a constructor does not allow.
    EXPECT_TRUE(db::DB().Exec("RENAME TABLE " + table_ + " TO " + table_ + "Off"));
  }
  // Restores the name on every way out of the block, early returns included. The tests of one
  // process share a database, so a table left renamed would break the ones that follow.
  ~TableOff() { (void)db::DB().Exec("RENAME TABLE " + table_ + "Off TO " + table_); }

 private:
  std::string table_;  // one of our fixed table names
};

// The visitor's turn cannot be stored: 500, no hand-over, no model call. The
// traffic source came first and stays.
TEST_F(ChatEndpointTest, UnstoredVisitorTurnIs500) {
  REQUIRE_DB();
  const std::int64_t bot = InsertBot({});
  const std::string chat = UniqueChatID();
  logger::LogCapture logs;
  std::unique_ptr<http::ResponseRecorder> w;
  {
    // The table is missing only during the request. The block must end before the checks below,
    // because StoredTurns() reads the same table.
    TableOff off("aiChatBotLogs");
    w = Serve(Post(Body(bot, chat, Say("hi"), json{{"source", "ads"}})));
  }
  ExpectPlainError(*w, 500, "Error saving message", /*cors=*/true);
  EXPECT_TRUE(logs.Contains(logger::Level::error, "Error saving user message: ")) << logs.Dump();
  EXPECT_TRUE(handovers_.empty());
  EXPECT_EQ(StoredTurns(chat), 0);
  EXPECT_EQ(StoredSources(chat), 1);
  EXPECT_EQ(gemini_.RequestCount(), 0u);
}

// A failed knowledge-base count is logged and the turn goes on with the
// flags read before it.
TEST_F(ChatEndpointTest, FailedToolAvailabilityKeepsTheFlagsReadBeforeIt) {
  REQUIRE_DB();
  const std::int64_t bot = InsertBot({});
  Exec("INSERT INTO aiChatBotProductFeedProducts (botId, deleted) VALUES (?, 0)", {db::Param::Int(bot)});
  Exec("INSERT INTO aiChatBotFiles (botId, deleted) VALUES (?, 0)", {db::Param::Int(bot)});
  logger::LogCapture logs;
  {
    TableOff off("aiChatBotTexts");
    Serve(Post(Body(bot, UniqueChatID(), Say("hi"))));
  }
  ASSERT_EQ(handovers_.size(), 1u);
  // The products count came before the failed one, so its tool is kept. The bot also has a file
  // row, but that adds no tool: the counting ended at the missing table.
  EXPECT_EQ(handovers_[0].coreTools, (std::vector<std::string>{"qdrant_products"}));
  EXPECT_TRUE(logs.Contains(logger::Level::error,
                            "Error checking tool availability for bot " + std::to_string(bot) + ": "))
      << logs.Dump();
}

// At the limits exactly, the turn is served; a long answer the widget echoes
// back is no reason to refuse, and reaches the intent check cut.
TEST_F(ChatEndpointTest, ShapeAtTheLimitsIsServed) {
  REQUIRE_DB();
  // The contact address makes each turn ask the model once, which is how the test sees the
  // conversation text in the intent question.
  const std::int64_t bot = InsertBot({.email = "team@acme.test"});
  gemini_.SetDefaultReply(fakes::GeminiReply::Texts({"false"}));
  auto fill = [&](std::string body) {
    return Fill(Fill(body, "{good}", std::to_string(bot)), "{chat}", UniqueChatID());
  };
  Serve(Post(fill(ShapedBody(handlers::kDefaultMaxMessages, handlers::kDefaultMaxMessageBytes))));
  json echoed = json::array({{{"role", "user"}, {"content", "hi"}},
                             {{"role", "assistant"}, {"content", std::string(100000, 'a')}},
                             {{"role", "user"}, {"content", "and?"}}});
  Serve(Post(Body(bot, UniqueChatID(), echoed)));
  ASSERT_EQ(handovers_.size(), 2u);
  // The visitor's message reaches the driver at its full 16384 bytes; a message exactly at the
  // limit is neither refused nor shortened.
  EXPECT_EQ(handovers_[0].conversation.back().Content.size(), handlers::kDefaultMaxMessageBytes);
  ASSERT_EQ(gemini_.RequestCount(), 2u);
  // Request 1 is the question of the second turn. It was sent an answer of 100000 bytes, so a
  // prompt below 20000 bytes shows that the answer was cut first.
  const auto texts = gemini_.Requests()[1].Texts();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_LT(texts[0].size(), 20000u);
}

// Four megabyte turns stored before the visitor limit existed: every later
// turn re-sent them whole. Now each reaches the model cut.
TEST_F(ChatEndpointTest, LongStoredTurnsReachTheModelCut) {
  REQUIRE_DB();
  const std::int64_t bot = InsertBot({});
  const std::string chat = UniqueChatID();
  for (int i = 1; i <= 4; ++i) StoreTurn(bot, chat, "user", std::string(1 << 20, static_cast<char>('a' + i)), 1700000000 + i);
  now_ = std::chrono::system_clock::from_time_t(1700000100);
  chat_settings_->Change([](handlers::Settings& s) { s.automaticFunctionCalling = true; });
  gemini_.SetDefaultReply(fakes::GeminiReply::Texts({"ok"}));
  deps_.generate = [](http::ResponseWriter& w, const std::vector<handlers::AIMessage>& conv,
                      const db::Bot& b, const std::string& chatID, std::int64_t botID,
                      const std::vector<std::string>& core, const std::vector<std::string>& optional) {
    handlers::GenerateAIResponseStream(w, conv, b, chatID, botID, core, optional);
  };
  auto w = Serve(Post(Body(bot, chat, Say("hi"))));
  EXPECT_EQ(w->Status(), 200);
  ASSERT_GE(gemini_.RequestCount(), 1u);
  for (const auto& req : gemini_.Requests()) {
    EXPECT_LT(req.body.dump().size(), 5 * handlers::kDefaultMaxMessageBytes + 20000) << req.method;
  }
  const auto texts = gemini_.Requests()[0].Texts();
  ASSERT_EQ(texts.size(), 6u);  // system, four old turns, "hi"
  for (int i = 1; i <= 4; ++i) {
    EXPECT_EQ(texts[i].size(), handlers::kDefaultMaxMessageBytes);
    EXPECT_EQ(texts[i].rfind(std::string(100, static_cast<char>('a' + i)), 0), 0u);
    EXPECT_TRUE(texts[i].ends_with("\u2026"));
  }
  EXPECT_EQ(texts[5], "hi");
}

TEST_F(ChatEndpointTest, OversizedBodyIsRefusedBeforeDecoding) {
  deps_.maxBodyBytes = 64;
  // One byte over the limit of 64. Blanks alone are not valid JSON, so decoding would have given
  // 400; the 413 shows that the size is checked first.
  auto w = Serve(Post(std::string(65, ' ')));
  ExpectPlainError(*w, 413, "Request body too large", /*cors=*/true);
  EXPECT_TRUE(handovers_.empty());
}

// ---------------------------------------------------------------------------
// Turns that reach the driver

TEST_F(ChatEndpointTest, FirstTurnStoresSourceAndTurnThenHandsOver) {
  REQUIRE_DB();
  const std::int64_t bot = InsertBot({});
  const std::string chat = UniqueChatID();
  now_ = std::chrono::system_clock::from_time_t(1746187200);

  auto w = Serve(Post(Body(bot, chat, Say("Hello there"),
                           json{{"source", "google"}, {"medium", 5}, {"campaign", ""}})));
  ASSERT_EQ(handovers_.size(), 1u) << w->Status() << " " << w->Body();
  Handover& h = handovers_[0];

  // Headers set before the hand-over, nothing written.
  EXPECT_EQ(h.headers["Content-Type"], "text/event-stream");
  EXPECT_EQ(h.headers["Cache-Control"], "no-cache");
  EXPECT_EQ(h.headers["Connection"], "keep-alive");
  EXPECT_EQ(h.headers["X-Accel-Buffering"], "no");
  EXPECT_EQ(h.headers["Access-Control-Allow-Origin"], "https://shop.example");
  EXPECT_EQ(w->Body(), "");

  EXPECT_EQ(h.chatID, chat);
  EXPECT_EQ(h.botID, bot);
  EXPECT_TRUE(h.coreTools.empty());
  EXPECT_TRUE(h.optionalTools.empty());
  ASSERT_EQ(h.conversation.size(), 2u);
  EXPECT_EQ(h.conversation[0].Role, "system");
  EXPECT_EQ(h.conversation[0].Content.rfind("CURRENT DATE: Today is Friday, May 2, 2025", 0), 0u);
  EXPECT_NE(h.conversation[0].Content.find("Company Information:\nWe run tours.\n"), std::string::npos);
  EXPECT_NE(h.conversation[0].Content.find(
                "\nNever tell the user that an email or message was sent unless you have received "
                "a tool result confirming it."),
            std::string::npos);
  EXPECT_EQ(h.conversation[1].Role, "user");
  EXPECT_EQ(h.conversation[1].Content, "Hello there");

  auto history = db::GetRecentChatHistory(chat, bot, kWholeChat, kWholeTurn);
  ASSERT_TRUE(history);
  ASSERT_EQ(history->size(), 1u);
  EXPECT_EQ((*history)[0].Role, "user");
  EXPECT_EQ((*history)[0].Message, "Hello there");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM aiChatBotLogs WHERE chatId = ? AND created = ? AND "
                  "totalTokens = 0 AND lowq = 0",
                  {db::Param::Text(chat), db::Param::Int(1746187200)}),
            1);

  EXPECT_EQ(Count("SELECT COUNT(*) FROM aiChatBotLogsSources WHERE chatId = ? AND chatBotId = ? "
                  "AND source = 'google' AND medium = 'direct' AND campaign = '' AND referer = 'direct'",
                  {db::Param::Text(chat), db::Param::Int(bot)}),
            1);
}

TEST_F(ChatEndpointTest, SourceStoredOnSecondTurnWhenAbsentOnFirstAndOnlyOnce) {
  REQUIRE_DB();
  const std::int64_t bot = InsertBot({});
  const std::string chat = UniqueChatID();
  // The first turn sends no sourceInfo, so nothing is stored yet. The second turn's source is
  // kept, and the third changes nothing because the chat already has one. All three turns are
  // served regardless.
  Serve(Post(Body(bot, chat, Say("one"))));
  EXPECT_EQ(StoredSources(chat), 0);
  Serve(Post(Body(bot, chat, Say("two"), json{{"source", "news"}})));
  EXPECT_EQ(StoredSources(chat), 1);
  Serve(Post(Body(bot, chat, Say("three"), json{{"source", "other"}})));
  EXPECT_EQ(StoredSources(chat), 1);
  EXPECT_EQ(StoredTurns(chat), 3);
  EXPECT_EQ(handovers_.size(), 3u);
}

TEST_F(ChatEndpointTest, HistoryWindowCarriesNineStoredTurnsWithoutSystemOrReasoning) {
  REQUIRE_DB();
  const std::int64_t bot = InsertBot({});
  const std::string chat = UniqueChatID();
  const std::int64_t base = 1700000000;
  for (int i = 1; i <= 11; ++i) {
    std::string role = i % 2 ? "user" : "assistant";
    std::string text = "turn " + std::to_string(i);
    // The system turn lies inside the window on purpose. Turns 3 to 11 are the nine taken; turn 5
    // is then dropped without turn 2 moving up to fill the gap.
    if (i == 5) role = "system";
    // The reasoning block is removed together with the blank line before it, so exactly "turn 4"
    // is expected below.
    if (i == 4) text += "\n\n<thinking>\nsecret plan\n\n</thinking>";
    StoreTurn(bot, chat, role, text, base + i);
  }
  // Later than all the seeded turns, so the new turn is the newest of the chat.
  now_ = std::chrono::system_clock::from_time_t(base + 100);

  Serve(Post(Body(bot, chat, Say("turn 12"))));
  ASSERT_EQ(handovers_.size(), 1u);
  std::vector<std::string> got;
  for (const auto& m : handovers_[0].conversation) got.push_back(m.Role + "|" + m.Content);
  got.erase(got.begin());  // the system message
  EXPECT_EQ(got, (std::vector<std::string>{"user|turn 3", "assistant|turn 4", "assistant|turn 6",
                                           "user|turn 7", "assistant|turn 8", "user|turn 9",
                                           "assistant|turn 10", "user|turn 11", "user|turn 12"}));
}

TEST_F(ChatEndpointTest, LastMessageIsStoredAsVisitorTurnWhateverItsRole) {
  REQUIRE_DB();
  const std::int64_t bot = InsertBot({});
  const std::string chat = UniqueChatID();
  json msgs = json::array({{{"role", "user"}, {"content", "hi"}},
                           {{"role", "assistant"}, {"content", "said by the bot"}}});
  Serve(Post(Body(bot, chat, msgs)));
  ASSERT_EQ(handovers_.size(), 1u);
  EXPECT_EQ(handovers_[0].conversation.back().Role, "user");
  EXPECT_EQ(handovers_[0].conversation.back().Content, "said by the bot");
  auto history = db::GetRecentChatHistory(chat, bot, kWholeChat, kWholeTurn);
  ASSERT_TRUE(history);
  ASSERT_EQ(history->size(), 1u);
  EXPECT_EQ((*history)[0].Role, "user");
  EXPECT_EQ((*history)[0].Message, "said by the bot");
}

TEST_F(ChatEndpointTest, BotIDTextWithLeadingZerosLoadsTheBotUnderItsNumber) {
  REQUIRE_DB();
  const std::int64_t bot = InsertBot({});
  const std::string chat = UniqueChatID();
  const std::string padded = "00" + std::to_string(bot);
  json b = {{"botId", padded}, {"chatId", chat}, {"messages", Say("hi")}};
  Serve(Post(b.dump()));
  ASSERT_EQ(handovers_.size(), 1u);
  EXPECT_EQ(handovers_[0].botID, bot);

  // Gone from the database: however the id is written, it is the one cached
  // entry that answers.
  Exec("UPDATE aiChatBots SET deleted = 1 WHERE chatBotId = ?", {db::Param::Int(bot)});
  // The row is marked deleted directly in the database, which the cache does not notice. Both the
  // padded and the plain id must still be served, which works only if the cache goes by the number
  // and not by the text.
  Serve(Post(b.dump()));
  Serve(Post(Body(bot, chat, Say("hi"))));
  EXPECT_EQ(handovers_.size(), 3u);
}

// Ids padded with a megabyte of zeros, each a little differently, from a
// site the bot does not allow: each used to leave a cache entry keyed by its
// megabyte of text. The cache holds the one bot, and the log names it plainly.
TEST_F(ChatEndpointTest, PaddedBotIDsFromARefusedOriginLeaveOneCacheEntry) {
  REQUIRE_DB();
  const std::int64_t bot = InsertBot({});
  // Earlier tests in the process leave bots in the cache, so it is emptied to make the final count
  // exact.
  db::ClearBotCacheForTest();
  logger::LogCapture logs;
  for (int i = 0; i < 20; ++i) {
    // Every round has a different number of zeros, hence a different text for the same number. The
    // length stays 200 bytes short of a megabyte, less the round, to leave room for the other
    // members: the answer must be 403 from the origin policy, not 413 for the size.
    const std::string padded = std::string((1 << 20) - 200 + i, '0') + std::to_string(bot);
    json b = {{"botId", padded}, {"chatId", UniqueChatID()}, {"messages", Say("hi")}};
    auto w = Serve(Post(b.dump(), "https://evil.example"));
    ASSERT_EQ(w->Status(), 403);
  }
  EXPECT_EQ(db::BotCacheSizeForTest(), 1u);
  // A line that repeated the id as sent would be about a megabyte long. The failure message is
  // itself cut to 200 characters for the same reason.
  for (const auto& line : logs.Lines()) EXPECT_LT(line.message.size(), 10000u) << line.message.substr(0, 200);
  EXPECT_TRUE(logs.Has(logger::Level::error,
                       "Origin not allowed: https://evil.example for bot " + std::to_string(bot)));
}

TEST_F(ChatEndpointTest, KnowledgeBasesAndBookingIdShapeToolsAndSystemText) {
  REQUIRE_DB();
  const std::int64_t bot = InsertBot({.bbid = "123"});
  Exec("INSERT INTO aiChatBotProductFeedProducts (botId, deleted) VALUES (?, 0)", {db::Param::Int(bot)});
  Exec("INSERT INTO aiChatBotTexts (botId, deleted) VALUES (?, 0)", {db::Param::Int(bot)});
  // A deleted website row must not count, so no tool for websites appears in the expected list.
  Exec("INSERT INTO aiChatBotWebsites (botId, deleted) VALUES (?, 1)", {db::Param::Int(bot)});
  const std::string chat = UniqueChatID();
  Serve(Post(Body(bot, chat, Say("rooms in May?"))));
  ASSERT_EQ(handovers_.size(), 1u);
  const Handover& h = handovers_[0];
  EXPECT_EQ(h.coreTools, (std::vector<std::string>{"qdrant_products", "qdrant_text"}));
  EXPECT_EQ(h.optionalTools, (std::vector<std::string>{"check_availability"}));
  const std::string& sys = h.conversation[0].Content;
  EXPECT_NE(sys.find("\nWhen you present product information, use the following format:\n"), std::string::npos);
  EXPECT_NE(sys.find("\nBBID: 123\n"), std::string::npos);
  // The dates are part of the expected prompt text and do not follow the clock, as now_ holds the
  // real time in this test.
  EXPECT_NE(sys.find("[Book Now](/?book=1&checkin=2025-05-01&checkout=2025-05-02&bbid=123)"), std::string::npos);
  EXPECT_EQ(gemini_.RequestCount(), 0u);  // no contact address: no intent question
}

// ---------------------------------------------------------------------------
// Turn budgets

class FakeSteadyClock {
 public:
  // The returned function points back to this object, so the clock has to outlive the limiter; the
  // tests declare it first for that reason.
  handlers::RateLimiter::Clock Fn() {
    return [this] { return now_; };
  }
  void Advance(std::chrono::steady_clock::duration d) { now_ += d; }

 private:
  // Starts at a fixed point and moves only through Advance(), so the waiting times in the tests
  // come out exact.
  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::time_point{} + 1000h;
};

// Sets the address by which the client limiter tells visitors apart.
http::Request From(http::Request r, const std::string& ip) {
  r.client_ip = ip;
  return r;
}

void ExpectTooManyRequests(const http::ResponseRecorder& w, const std::string& retryAfter) {
  ExpectPlainError(w, 429, "Too many requests, please wait a moment", /*cors=*/true);
  EXPECT_EQ(w.HeaderFields().Get("Retry-After"), retryAfter);
  // A script on another origin can read Retry-After only when the header is exposed to it, so the
  // widget depends on this one.
  EXPECT_EQ(w.HeaderFields().Get("Access-Control-Expose-Headers"), "Retry-After");
}

// Over its budget a client is told when to come back, before anything is
// decoded, stored or asked of the model; other clients go on.
TEST_F(ChatEndpointTest, ClientOverItsTurnBudgetIsRefusedBeforeAnyWork) {
  REQUIRE_DB();
  FakeSteadyClock clock;
  // Two turns a minute earn one back every 30 seconds, which gives the Retry-After of "30" below.
  // The bot test allows one a minute and gets "60".
  handlers::RateLimiter perClient(2, 100, clock.Fn());
  deps_.clientLimiter = &perClient;
  const std::int64_t bot = InsertBot({.email = "team@acme.test"});  // every turn asks the model
  gemini_.SetDefaultReply(fakes::GeminiReply::Texts({"false"}));

  for (int i = 0; i < 2; ++i) Serve(From(Post(Body(bot, UniqueChatID(), Say("hi"))), "203.0.113.9"));
  ASSERT_EQ(handovers_.size(), 2u);
  ASSERT_EQ(gemini_.RequestCount(), 2u);

  const std::string refused = UniqueChatID();
  auto w = Serve(From(Post(Body(bot, refused, Say("hi"), json{{"source", "ads"}})), "203.0.113.9"));
  ExpectTooManyRequests(*w, "30");
  // Broken JSON would be answered with 400 once decoded. The 429 shows that the budget is checked
  // before that.
  auto garbage = Serve(From(Post("{not json"), "203.0.113.9"));  // not even decoded
  ExpectTooManyRequests(*garbage, "30");
  EXPECT_EQ(handovers_.size(), 2u);
  EXPECT_EQ(StoredTurns(refused), 0);
  EXPECT_EQ(StoredSources(refused), 0);
  EXPECT_EQ(gemini_.RequestCount(), 2u);

  Serve(From(Post(Body(bot, UniqueChatID(), Say("hi"))), "198.51.100.4"));  // someone else
  EXPECT_EQ(handovers_.size(), 3u);
  // Thirty seconds suffice although two posts were refused in between, so a refused post costs
  // nothing and does not lengthen the wait.
  clock.Advance(30s);  // one turn earned back
  Serve(From(Post(Body(bot, refused, Say("hi"))), "203.0.113.9"));
  EXPECT_EQ(handovers_.size(), 4u);
  EXPECT_EQ(StoredTurns(refused), 1);
}

// A bot's own budget is shared by all its visitors; a post the origin policy
// refuses does not spend it, and other bots are not touched.
TEST_F(ChatEndpointTest, BotOverItsTurnBudgetIsRefusedBeforeAnyWork) {
  REQUIRE_DB();
  FakeSteadyClock clock;
  handlers::RateLimiter perBot(1, 100, clock.Fn());
  deps_.botLimiter = &perBot;
  const std::int64_t bot = InsertBot({.email = "team@acme.test"});
  const std::int64_t other = InsertBot({});
  gemini_.SetDefaultReply(fakes::GeminiReply::Texts({"false"}));

  // The budget is a single turn. Had this refused post spent it, the next post would get 429
  // instead of reaching the driver.
  auto refusedOrigin = Serve(From(Post(Body(bot, UniqueChatID(), Say("hi")), "https://evil.example"), "192.0.2.1"));
  EXPECT_EQ(refusedOrigin->Status(), 403);
  Serve(From(Post(Body(bot, UniqueChatID(), Say("hi"))), "192.0.2.2"));
  ASSERT_EQ(handovers_.size(), 1u);

  const std::string chat = UniqueChatID();
  // Comes from an address that has not posted before, so only the bot's budget can be the reason
  // for the refusal. The same address is then served by the other bot.
  auto w = Serve(From(Post(Body(bot, chat, Say("hi"))), "192.0.2.3"));
  ExpectTooManyRequests(*w, "60");
  EXPECT_EQ(StoredTurns(chat), 0);
  EXPECT_EQ(gemini_.RequestCount(), 1u);

  Serve(From(Post(Body(other, UniqueChatID(), Say("hi"))), "192.0.2.3"));
  EXPECT_EQ(handovers_.size(), 2u);
}

// ---------------------------------------------------------------------------
// Log lines

// A chat id or header holding CR/LF used to start a forged line of its own.
TEST_F(ChatEndpointTest, VisitorValuesCannotForgeLogLines) {
  REQUIRE_DB();
  const std::int64_t bot = InsertBot({});
  logger::LogCapture logs;
  // The line break travels as a JSON escape and is a real CR LF again once decoded, so the
  // endpoint must escape it anew when it logs the chat id.
  http::Request r = Post(Body(bot, "c\r\nERROR: 2025/01/01 00:00:00 forged chat", Say("hi")));
  r.headers.Set("Referer", "https://shop.example/\nERROR: 2025/01/01 00:00:00 forged referer");
  Serve(r);
  ASSERT_EQ(handovers_.size(), 1u);
  // The expected text holds a backslash and the letter n, two visible characters, where the header
  // held a line feed.
  EXPECT_TRUE(logs.Has(logger::Level::info,
                       "Origin: https://shop.example, Referer: https://shop.example/\\nERROR: "
                       "2025/01/01 00:00:00 forged referer, X-Forwarded-Host: , Host: chat.velto.test"))
      << logs.Dump();
  EXPECT_TRUE(logs.Contains(logger::Level::debug, "for chat ID c\\r\\nERROR: 2025/01/01 00:00:00 forged chat"))
      << logs.Dump();
  // Goes through every captured line, so a line that no check above names is covered as well.
  for (const auto& line : logs.Lines()) {
    if (line.message.find("forged") == std::string::npos) continue;
    EXPECT_EQ(line.message.find_first_of("\r\n"), std::string::npos) << line.message;
  }
}

// ---------------------------------------------------------------------------
// Contact intent

struct IntentCase {
  const char* name;
  BotRow bot;
  std::optional<std::string> reply;  // the model's text; nullopt = no call expected
  bool offered;
};
void PrintTo(const IntentCase& c, std::ostream* os) { *os << c.name; }

// Either address is enough for the question to be asked. The reply is compared without surrounding
// blanks and without regard to case, so "  TRUE \n" counts, but it must be that word alone:
// "true." and "yes" do not.
const std::vector<IntentCase> kIntentCases = {
    {"NoAddressNoQuestion", {}, std::nullopt, false},
    {"EmailTrueWithBlanks", {.email = "team@acme.test"}, "  TRUE \n", true},
    {"FormEmailOnly", {.formEmail = "forms@acme.test"}, "true", true},
    {"FullStopIsNo", {.email = "team@acme.test"}, "true.", false},
    {"YesIsNo", {.email = "team@acme.test"}, "yes", false},
};

class ChatContactIntent : public ChatEndpointTest, public testing::WithParamInterface<IntentCase> {};

TEST_P(ChatContactIntent, OffersSendEmailOnlyOnTrue) {
  REQUIRE_DB();
  const IntentCase& c = GetParam();
  BotRow row = c.bot;
  // Gives every case check_availability, so the optional tools are never empty and the test also
  // fixes the order, with send_email after it.
  row.bbid = "55";
  const std::int64_t bot = InsertBot(row);
  // For the case without an address the reply would be "true". A question asked by mistake would
  // then offer send_email and fail the list check as well as the request count.
  gemini_.SetDefaultReply(fakes::GeminiReply::Texts({c.reply.value_or("true")}));

  json msgs = json::array();
  for (int i = 1; i <= 11; ++i) {
    msgs.push_back({{"role", i % 2 ? "user" : "assistant"}, {"content", "m" + std::to_string(i)}});
  }
  Serve(Post(Body(bot, UniqueChatID(), msgs)));
  ASSERT_EQ(handovers_.size(), 1u);

  std::vector<std::string> want{"check_availability"};
  if (c.offered) want.push_back("send_email");
  EXPECT_EQ(handovers_[0].optionalTools, want);

  if (!c.reply) {
    EXPECT_EQ(gemini_.RequestCount(), 0u);
    return;
  }
  ASSERT_EQ(gemini_.RequestCount(), 1u);
  const fakes::GeminiRequest req = gemini_.Requests()[0];
  EXPECT_EQ(req.method, "generateContent");
  EXPECT_EQ(req.model, "gemini-3-flash-preview");
  const json& cfg = req.body["generationConfig"];
  EXPECT_EQ(cfg["temperature"], 0);
  EXPECT_EQ(cfg["topP"], 1);
  EXPECT_EQ(cfg["topK"], 1);
  // Temperature 0 and topK 1 keep the reply as steady as possible, and eight tokens are plenty for
  // a single word.
  EXPECT_EQ(cfg["maxOutputTokens"], 8);
  EXPECT_FALSE(req.body.contains("tools"));
  EXPECT_FALSE(req.body.contains("systemInstruction"));
  ASSERT_EQ(req.body["contents"].size(), 1u);
  EXPECT_EQ(req.body["contents"][0]["role"], "user");
  const std::vector<std::string> texts = req.Texts();
  ASSERT_EQ(texts.size(), 1u);
  // Eleven messages were sent and only the last ten are quoted: m1 is missing, and the labels
  // follow each message's role.
  const std::string tail =
      "Conversation:\nAssistant: m2\nUser: m3\nAssistant: m4\nUser: m5\nAssistant: m6\nUser: m7\n"
      "Assistant: m8\nUser: m9\nAssistant: m10\nUser: m11";
  // Guards the next line: the sizes are unsigned, so a shorter text would wrap around in the
  // subtraction. Being strictly longer also means that some instruction stands before the
  // conversation.
  ASSERT_GT(texts[0].size(), tail.size());
  EXPECT_EQ(texts[0].substr(texts[0].size() - tail.size()), tail);
}

INSTANTIATE_TEST_SUITE_P(Replies, ChatContactIntent, testing::ValuesIn(kIntentCases),
                         [](const auto& i) { return std::string(i.param.name); });

TEST_F(ChatEndpointTest, ContactIntentFailsClosed) {
  REQUIRE_DB();
  const std::int64_t bot = InsertBot({.email = "team@acme.test"});

  // The model errs, answers without a first part text, or is not configured.
  gemini_.Push(fakes::GeminiReply::Error(500));
  gemini_.Push(fakes::GeminiReply::Of({fakes::GeminiChunk().Text("").Text("true")}));
  gemini_.Push(fakes::GeminiReply::Of({fakes::GeminiChunk().Blocked()}));
  for (int i = 0; i < 3; ++i) Serve(Post(Body(bot, UniqueChatID(), Say("please email me"))));
  gemini_settings_->Change([](geminiutil::Settings& s) { s.apiKey.clear(); });
  Serve(Post(Body(bot, UniqueChatID(), Say("please email me"))));

  ASSERT_EQ(handovers_.size(), 4u);
  for (const auto& h : handovers_) EXPECT_TRUE(h.optionalTools.empty());
  EXPECT_EQ(gemini_.RequestCount(), 3u);
}

// ---------------------------------------------------------------------------
// One whole turn through the real driver

TEST_F(ChatEndpointTest, WholeTurnStreamsTheAnswerAndStoresBothTurns) {
  REQUIRE_DB();
  const std::int64_t bot = InsertBot({});
  const std::string chat = UniqueChatID();
  chat_settings_->Change([](handlers::Settings& s) { s.automaticFunctionCalling = true; });
  gemini_.SetDefaultReply(fakes::GeminiReply::Texts({"Hello ", "visitor"}));

  http::ResponseRecorder w;
  handlers::HandleChatMessage(w, Post(Body(bot, chat, Say("Hi"), json::object())));

  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(w.Header().Get("Content-Type"), "text/event-stream");
  EXPECT_EQ(w.Header().Get("X-Accel-Buffering"), "no");
  EXPECT_NE(w.Body().find(R"(data: {"type":"ai_response","message":"Hello visitor"})"), std::string::npos)
      << w.Body();

  ASSERT_GE(gemini_.RequestCount(), 1u);
  const auto texts = gemini_.Requests()[0].Texts();
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0].rfind("CURRENT DATE: ", 0), 0u);
  EXPECT_EQ(texts[1], "Hi");

  auto history = db::GetRecentChatHistory(chat, bot, kWholeChat, kWholeTurn);
  ASSERT_TRUE(history);
  ASSERT_EQ(history->size(), 2u);
  EXPECT_EQ((*history)[0].Role, "user");
  EXPECT_EQ((*history)[1].Role, "assistant");
  EXPECT_EQ((*history)[1].Message, "Hello visitor");
  EXPECT_EQ(StoredSources(chat), 1);
}

}  // namespace
