// The availability tool end to end against the Gemini and booking-proxy
// stand-ins: the model's dates, the fallback to the patterns, the BBID
// checks, the proxy request and every kind of proxy reply.
#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "db/pool.hpp"
#include "fakes/booking_fake.hpp"
#include "fakes/gemini_fake.hpp"
#include "geminiutil/gemini_client.hpp"
#include "logger/logger.hpp"
#include "support/scoped_settings.hpp"
#include "tools/availability_tool.hpp"
#include "tools/nightsbridge.hpp"

namespace {

using namespace std::chrono_literals;
using logger::Level;
using nlohmann::json;
using std::chrono::system_clock;


// Builds noon of the given day in the server's zone. Midday keeps the date well away from
// midnight, and the negative daylight-saving flag lets mktime decide which offset holds on that
// day.
system_clock::time_point Local(int y, int mon, int d) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = d;
  tm.tm_hour = 12;
  tm.tm_isdst = -1;
  return system_clock::from_time_t(std::mktime(&tm));
}

// The tool's database handle is not used; any pool will do.
db::Pool& UnusedPool() {
  // Opened at the first call and kept until the process ends, so the reference handed to each test
  // stays valid.
  static auto pool = db::Pool::Open(db::Settings{.user = "u", .host = "127.0.0.1", .port = "1", .name = "x"});
  // The first star takes the pointer out of the result of Open, the second follows it to the pool.
  // Nothing is checked here, so Open has to succeed with these settings.
  return **pool;
}

class AvailabilityTest : public testing::Test {
 protected:
  // SetUp runs after the members are built, so the environment overrides below are already in
  // place when the next Gemini client is created.
  void SetUp() override { geminiutil::ResetGeminiClientForTest(); }
  void TearDown() override { geminiutil::ResetGeminiClientForTest(); }

  // A tool with a fixed "today" of 20 April 2026 that sends its requests to proxy_. The two-second
  // limit bounds how long a test can hang on the proxy.
  tools::CheckAvailabilityTool Tool() {
    return tools::CheckAvailabilityTool([] { return Local(2026, 4, 20); },
                                        tools::NightsbridgeOptions{.BaseURL = proxy_.BaseURL(),
                                                                   .Timeout = 2s});
  }
  // The default BBID is one the tool accepts. The result cases pass their own text here to reach
  // the checks for an absent or malformed id.
  db::Bot Bot(std::string bbid = "4321") {
    db::Bot b;
    b.ID = 77;
    b.LinkedNightsbridgeBBID = std::move(bbid);
    return b;
  }
  void ModelSays(const std::string& text) { gemini_.SetDefaultReply(fakes::GeminiReply::Texts({text})); }

  fakes::GeminiFake gemini_;
  fakes::BookingProxyFake proxy_;
  support::GeminiSettings gemini_settings_{[this](geminiutil::Settings& s) {
    s = geminiutil::Settings{};
    s.apiKey = "test-key";
    s.baseURL = gemini_.BaseURL();
  }};
  support::ScopedSettings<tools::NightsbridgeSettings> nb_ = support::AvailabilitySettings(
      [](tools::NightsbridgeSettings& s) { s = tools::NightsbridgeSettings{.proxyKey = "test-nb-key"}; });
  logger::LogCapture log_;
};

// Follows one call all the way through: model reply, proxy request, returned data, model request
// and log lines. The dates lie before the tool's "today" of 20 April 2026 and must still reach the
// proxy unchanged.
TEST_F(AvailabilityTest, ModelDatesGoToTheProxyAndItsDataComesBack) {
  // The fences test the clean-up ahead of the JSON parser, and 0 people tests the lower bound: one
  // person is what has to reach the proxy.
  ModelSays("```json\n{\"start\":\"2026-01-10\",\"end\":\"2026-01-12\",\"people\":0}\n```");
  auto r = Tool().Run("two nights from 10 January", {Bot(), UnusedPool()});
  EXPECT_FALSE(r.error);

  // Kept in a named copy because req below refers to an element inside it.
  const auto proxy_reqs = proxy_.Requests();
  ASSERT_EQ(proxy_reqs.size(), 1u);
  const auto& req = proxy_reqs[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.path, "/nb-availability.php");
  EXPECT_EQ(req.content_type, "application/json");
  // Compared as text and not as JSON, which fixes the order of the keys, the absence of blanks and
  // the BBID being a number: the bot holds "4321" in quotes, the request carries 4321 without.
  EXPECT_EQ(req.raw_body,
            R"({"bbid":4321,"startdate":"2026-01-10","enddate":"2026-01-12","key":"test-nb-key","people":1})");
  json data = fakes::BookingProxyFake::AvailabilityData(req.body);
  EXPECT_EQ(json::parse(r.text), data);

  // The model request: dated prompt, JSON reply with its schema.
  const auto model_reqs = gemini_.Requests();
  ASSERT_EQ(model_reqs.size(), 1u);
  const auto& body = model_reqs[0].body;
  EXPECT_EQ(model_reqs[0].method, "generateContent");
  const auto& gc = body["generationConfig"];
  // Temperature 0 together with topK 1 leaves the model only its most likely token at each step,
  // so the same message should give the same dates from one call to the next.
  EXPECT_EQ(gc["temperature"], 0);
  EXPECT_EQ(gc["topP"], 1);
  EXPECT_EQ(gc["topK"], 1);
  EXPECT_EQ(gc["maxOutputTokens"], 128);
  EXPECT_EQ(gc["responseMimeType"], "application/json");
  EXPECT_EQ(gc["responseSchema"]["properties"]["people"]["type"], "INTEGER");
  EXPECT_EQ(gc["responseSchema"]["properties"]["start"]["description"], "Check-in date in YYYY-MM-DD format");
  // The date request is plain text generation. It must not offer the model any functions, since
  // the reply is expected to be the JSON itself.
  EXPECT_FALSE(body.contains("tools"));
  ASSERT_EQ(model_reqs[0].Texts().size(), 1u);
  EXPECT_TRUE(model_reqs[0].Texts()[0].starts_with(
      "CURRENT DATE AND TIME: Today is 2026-04-20 (April 20, 2026)."));

  EXPECT_TRUE(log_.Has(Level::debug, "[CheckAvailabilityTool] Called with botID=77, LinkedNightsbridgeBBID=4321"));
  // People is already 1 in this line although the model said 0, so the correction is made before
  // the extracted values are logged.
  EXPECT_TRUE(log_.Has(Level::debug, "[CheckAvailabilityTool] LLM extracted: start=2026-01-10, end=2026-01-12, people=1"));
  EXPECT_TRUE(log_.Has(Level::debug, "[CheckAvailabilityTool] FINAL dates to use: start=2026-01-10, end=2026-01-12, people=1"));
  EXPECT_TRUE(log_.Has(Level::debug,
                       "[CheckAvailabilityTool] Querying Nightsbridge API with bbid=4321, start=2026-01-10, end=2026-01-12, people=1"));
  // The logged payload has the shape of the body that was sent, with the key replaced by three
  // asterisks. The next two checks make sure the real key does not slip into another debug or
  // error line.
  EXPECT_TRUE(log_.Has(Level::debug,
                       R"([Nightsbridge] Proxy request payload: {"bbid":4321,"startdate":"2026-01-10","enddate":"2026-01-12","key":"***","people":1})"))
      << log_.Dump();
  EXPECT_FALSE(log_.Contains(Level::debug, "test-nb-key"));
  EXPECT_FALSE(log_.Contains(Level::error, "test-nb-key"));
}

// The reply spells its keys "START" and "End", so field names have to be matched without regard to
// case. With both dates present the model's count of 3 is kept, unlike in the fallback cases
// below.
TEST_F(AvailabilityTest, ModelPeopleKeptWhenBothDatesGiven) {
  ModelSays(R"({"START":"2026-07-01","End":"2026-07-03","people":3})");
  Tool().Run("x", {Bot(), UnusedPool()});
  ASSERT_EQ(proxy_.Requests().size(), 1u);
  EXPECT_EQ(proxy_.Requests()[0].body["people"], 3);
  EXPECT_EQ(proxy_.Requests()[0].body["startdate"], "2026-07-01");
}

struct FallbackCase {
  const char* name;
  std::optional<std::string> model_reply;  // nullopt: the model fails (503)
  std::string input;
  std::string start, end;
};

// The fixture already derives from testing::Test, so only the parameter interface is added.
// TestWithParam would bring in a second copy of that base class.
class AvailabilityFallbackTest : public AvailabilityTest,
                                 public testing::WithParamInterface<FallbackCase> {};

// Each row expects one person, even where the model's reply names 2 or 4. A reply that is not
// usable as a whole is dropped as a whole; its good parts are not mixed with dates from the
// patterns.
TEST_P(AvailabilityFallbackTest, PatternDatesAndOnePerson) {
  const auto& c = GetParam();
  if (c.model_reply) ModelSays(*c.model_reply);
  else gemini_.SetDefaultReply(fakes::GeminiReply::Error(503));
  Tool().Run(c.input, {Bot(), UnusedPool()});
  // Fatal on purpose: the lines below index the first request, which must exist.
  ASSERT_EQ(proxy_.Requests().size(), 1u);
  EXPECT_EQ(proxy_.Requests()[0].body["startdate"], c.start);
  EXPECT_EQ(proxy_.Requests()[0].body["enddate"], c.end);
  EXPECT_EQ(proxy_.Requests()[0].body["people"], 1);
}

// Two kinds of failure lead here: a model that does not answer, and an answer that cannot be used.
// For example, start "2026-01-10" with an empty end gives up its start and its 4 people, and the
// input supplies 1 to 4 March. A count of 2.5 likewise discards two good dates, and as "nothing
// here" holds no dates, today and tomorrow are used.
INSTANTIATE_TEST_SUITE_P(
    Fallback, AvailabilityFallbackTest,
    testing::ValuesIn(std::vector<FallbackCase>{
        {"model_down_iso", std::nullopt, "from 2026-03-01 to 2026-03-04", "2026-03-01", "2026-03-04"},
        {"model_down_day_month_year", std::nullopt, "5 march 2026 - 9 March 2026", "2026-03-05", "2026-03-09"},
        {"model_down_month_day", std::nullopt, "Dec 5 to dec 8", "2026-12-05", "2026-12-08"},
        {"model_down_full_month_names", std::nullopt, "December 5 to December 8", "2026-04-20", "2026-04-21"},
        {"empty_end_drops_people", R"({"start":"2026-01-10","end":"","people":4})",
         "from 2026-03-01 to 2026-03-04", "2026-03-01", "2026-03-04"},
        {"not_json", "sure! the 10th to the 12th", "2026-03-01 - 2026-03-02", "2026-03-01", "2026-03-02"},
        {"people_not_a_whole_number", R"({"start":"2026-01-10","end":"2026-01-12","people":2.5})",
         "nothing here", "2026-04-20", "2026-04-21"},
        {"start_not_text", R"({"start":20260110,"end":"2026-01-12","people":2})", "nothing here",
         "2026-04-20", "2026-04-21"},
    }),
    [](const auto& i) { return std::string(i.param.name); });

TEST_F(AvailabilityTest, WithoutModelClientThePatternsStillWork) {
  gemini_settings_.Change([](geminiutil::Settings& s) { s.apiKey.clear(); });
  Tool().Run("2026-02-01 to 2026-02-03", {Bot(), UnusedPool()});
  ASSERT_EQ(proxy_.Requests().size(), 1u);
  EXPECT_EQ(proxy_.Requests()[0].body["startdate"], "2026-02-01");
  EXPECT_EQ(gemini_.RequestCount(), 0u);
}

// Every result text of the tool, by situation.
struct ResultCase {
  const char* name;
  std::string bbid;
  std::optional<fakes::BookingReply> proxy_reply;  // nullopt: the stand-in's default answer
  std::string want;                                // "" = the default answer's data
  std::string error_log;                           // "" = no error line
  bool proxy_called;
};

class AvailabilityResultTest : public AvailabilityTest, public testing::WithParamInterface<ResultCase> {};

// The model's dates are the same for each row, so only the BBID and the proxy's reply decide the
// outcome.
TEST_P(AvailabilityResultTest, ResultText) {
  const auto& c = GetParam();
  ModelSays(R"({"start":"2026-05-01","end":"2026-05-03","people":2})");
  if (c.proxy_reply) proxy_.Push(*c.proxy_reply);
  auto r = Tool().Run("May 1 to May 3 for two", {Bot(c.bbid), UnusedPool()});
  // Failures too come back as ordinary text with the error flag down, so a caller has to read the
  // text to tell them from a result.
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.text, c.want);
  EXPECT_EQ(proxy_.Requests().size(), c.proxy_called ? 1u : 0u);
  EXPECT_EQ(gemini_.RequestCount(), 1u) << "the model is asked before the BBID is looked at";
  if (c.error_log.empty()) {
    // An empty fragment is part of any line, so this demands that nothing at all was logged as an
    // error.
    EXPECT_FALSE(log_.Contains(Level::error, "")) << log_.Dump();
  } else {
    EXPECT_TRUE(log_.Has(Level::error, c.error_log)) << log_.Dump();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Results, AvailabilityResultTest,
    testing::ValuesIn(std::vector<ResultCase>{
        {"no_bbid", "", std::nullopt, "No Nightsbridge ID configured for this bot.",
         "[CheckAvailabilityTool] No LinkedNightsbridgeBBID set for bot", false},
        {"bbid_leading_blank", " 4321", std::nullopt, "Invalid Nightsbridge ID configured for this bot.",
         "[CheckAvailabilityTool] Invalid LinkedNightsbridgeBBID:  4321", false},
        {"bbid_plus_sign_valid", "+4321", fakes::BookingReply{200, R"({"success":true,"data":"ok"})"},
         "\"ok\"", "", true},
        {"plain_text_body", "4321",
         fakes::BookingReply{200, "2 rooms free from 1 to 3 May.\n", "text/plain"},
         "2 rooms free from 1 to 3 May.\n", "", true},
        {"data_string_keeps_quotes", "4321",
         fakes::BookingReply{200, R"({"success":true,"data":"Rooms: \"Garden\" \u00e9"})"},
         R"("Rooms: \"Garden\" \u00e9")", "", true},
        {"data_raw_as_written", "4321",
         fakes::BookingReply{200, "{\"success\": true, \"data\": {\"rooms\": [1, 2],  \"x\":null} }"},
         "{\"rooms\": [1, 2],  \"x\":null}", "", true},
        {"success_without_data", "4321", fakes::BookingReply{200, R"({"success":true})"}, "", "", true},
        {"status_not_consulted", "4321", fakes::BookingReply{500, R"({"success":true,"data":[1]})"}, "[1]",
         "", true},
        {"error_object_message", "4321",
         fakes::BookingReply{200, R"({"success":false,"error":{"message":"No rooms","code":3}})"},
         "Nightsbridge API error: No rooms", "[CheckAvailabilityTool] Nightsbridge API returned error: No rooms",
         true},
        {"error_object_without_message", "4321",
         fakes::BookingReply{200, R"({"success":false,"error":{"code":3}})"},
         R"(Nightsbridge API error: {"code":3})",
         R"([CheckAvailabilityTool] Nightsbridge API returned error: {"code":3})", true},
        {"error_object_empty_message", "4321",
         fakes::BookingReply{200, R"({"success":false,"error":{"message":""}})"},
         R"(Nightsbridge API error: {"message":""})",
         R"([CheckAvailabilityTool] Nightsbridge API returned error: {"message":""})", true},
        {"error_string", "4321", fakes::BookingReply{401, R"({"success":false,"error":"Invalid API key"})"},
         "Nightsbridge API error: Invalid API key",
         "[CheckAvailabilityTool] Nightsbridge API returned error: Invalid API key", true},
        {"error_number", "4321", fakes::BookingReply{200, R"({"success":false,"error":42})"},
         "Nightsbridge API error: 42", "[CheckAvailabilityTool] Nightsbridge API returned error: 42", true},
        {"no_error_at_all", "4321", fakes::BookingReply{200, R"({"success":false})"},
         "Nightsbridge API error: ", "[CheckAvailabilityTool] Nightsbridge API returned error: ", true},
        {"success_not_a_flag_is_plain_text", "4321", fakes::BookingReply{200, R"({"success":"yes"})"},
         R"({"success":"yes"})", "", true},
        {"json_array_is_plain_text", "4321", fakes::BookingReply{200, "[1,2]"}, "[1,2]", "", true},
    }),
    [](const auto& i) { return std::string(i.param.name); });

// The input "x" holds no dates, so the values echoed in the data can only have come from the
// model's reply.
TEST_F(AvailabilityTest, DefaultAnswerOfTheStandIn) {
  ModelSays(R"({"start":"2026-05-01","end":"2026-05-03","people":2})");
  auto r = Tool().Run("x", {Bot(), UnusedPool()});
  auto data = json::parse(r.text);
  EXPECT_EQ(data["startdate"], "2026-05-01");
  EXPECT_EQ(data["people"], 2);
  EXPECT_EQ(data["bbid"], 4321);
}

TEST_F(AvailabilityTest, WrongKeyIsTheProxysError) {
  nb_.Change([](tools::NightsbridgeSettings& s) { s.proxyKey = "other"; });
  ModelSays(R"({"start":"2026-05-01","end":"2026-05-03","people":2})");
  EXPECT_EQ(Tool().Run("x", {Bot(), UnusedPool()}).text, "Nightsbridge API error: Invalid API key");
}

TEST_F(AvailabilityTest, KeyUnsetFailsWithoutARequest) {
  nb_.Change([](tools::NightsbridgeSettings& s) { s.proxyKey.clear(); });
  ModelSays(R"({"start":"2026-05-01","end":"2026-05-03","people":2})");
  EXPECT_EQ(Tool().Run("x", {Bot(), UnusedPool()}).text, "Error querying availability. Please try again later.");
  EXPECT_TRUE(proxy_.Requests().empty());
  EXPECT_TRUE(log_.Has(Level::error, "[Nightsbridge] NIGHTSBRIDGE_PROXY_KEY not set in environment"));
  EXPECT_TRUE(log_.Has(Level::error,
                       "[CheckAvailabilityTool] Nightsbridge API error: Nightsbridge proxy key not configured"));
}

// An address nobody listens on and a server that does not answer in time are different failures
// underneath, but both must end in the same text for the user.
TEST_F(AvailabilityTest, ProxyDownOrSilent) {
  ModelSays(R"({"start":"2026-05-01","end":"2026-05-03","people":2})");
  unsigned short closed = 0;
  {
    fakes::BookingProxyFake gone;
    closed = gone.Port();
  }
  tools::CheckAvailabilityTool down([] { return Local(2026, 4, 20); },
                                    {.BaseURL = "http://127.0.0.1:" + std::to_string(closed), .Timeout = 2s});
  EXPECT_EQ(down.Run("x", {Bot(), UnusedPool()}).text, "Error querying availability. Please try again later.");
  EXPECT_TRUE(log_.Contains(Level::error, "[Nightsbridge] Error making request: "));

  // This server accepts the request and then holds back its answer for up to 5 seconds, far beyond
  // the 200 ms the tool is given, so the time limit has to end the call.
  fakes::FakeServer silent([](const fakes::FakeRequest&, fakes::Responder& out) {
    fakes::SleepUnlessStopping(out, 5s);
  });
  tools::CheckAvailabilityTool slow([] { return Local(2026, 4, 20); },
                                    {.BaseURL = silent.BaseURL(), .Timeout = 200ms});
  EXPECT_EQ(slow.Run("x", {Bot(), UnusedPool()}).text, "Error querying availability. Please try again later.");
}

// The other tests use plain HTTP to a server on this machine and get through. With another host
// the request must already fail while it is being created, hence "creating" and not "making" in
// the log line. The body would carry the proxy key unencrypted.
TEST_F(AvailabilityTest, PlainHTTPToARemoteProxyIsRefused) {
  ModelSays(R"({"start":"2026-05-01","end":"2026-05-03","people":2})");
  tools::CheckAvailabilityTool remote([] { return Local(2026, 4, 20); },
                                      {.BaseURL = "http://proxy.example.test", .Timeout = 2s});
  EXPECT_EQ(remote.Run("x", {Bot(), UnusedPool()}).text, "Error querying availability. Please try again later.");
  EXPECT_TRUE(log_.Contains(Level::error, "[Nightsbridge] Error creating request: ")) << log_.Dump();
}

TEST(NightsbridgeURLTest, SettingWithDefault) {
  auto nb = support::AvailabilitySettings([](tools::NightsbridgeSettings& s) { s = {}; });
  EXPECT_EQ(tools::NightsbridgeProxyURL(), "https://proxy.velto.chat");
  nb.Change([](tools::NightsbridgeSettings& s) { s.proxyURL = "https://nb.example.test/"; });
  EXPECT_EQ(tools::NightsbridgeProxyURL(), "https://nb.example.test");
}

}  // namespace
