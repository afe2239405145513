#include "app/settings.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iomanip>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Env = std::map<std::string, std::string>;

common::Result<app::Settings> Load(const Env& env) {
  return app::LoadSettings([&env](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
}

std::string Show(const std::string& v) { return v; }
std::string Show(bool v) { return v ? "true" : "false"; }
std::string Show(double v) { return std::to_string(v); }
std::string Show(std::size_t v) { return std::to_string(v); }
std::string Show(int v) { return std::to_string(v); }
template <class Rep, class Period>
std::string Show(std::chrono::duration<Rep, Period> d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) + "ms";
}

// ------------------------------------------------------------ what reads

struct ReadCase {
  const char* name;
  Env env;
  std::function<std::string(const app::Settings&)> get;
  std::string want;
};

#define GET(member) [](const app::Settings& s) { return Show(s.member); }

const ReadCase kReadCases[] = {
    // Unset and empty keep the documented defaults.
    {"PortDefault", {}, GET(port), "8080"},
    {"PortEmpty", {{"PORT", ""}}, GET(port), "8080"},
    {"Port", {{"PORT", "9091"}}, GET(port), "9091"},
    {"HostAllInterfaces", {}, GET(host), ""},
    {"HostLoopback", {{"HOST", "127.0.0.1"}}, GET(host), "127.0.0.1"},
    {"HostIPv6", {{"HOST", "::1"}}, GET(host), "::1"},
    {"HostIPv6Bracketed", {{"HOST", "[::1]"}}, GET(host), "[::1]"},
    {"HostLocalhost", {{"HOST", "localhost"}}, GET(host), "localhost"},
    {"MetricsDefault", {}, GET(metricsAddress), "127.0.0.1:9464"},
    {"MetricsEmptyIsOff", {{"METRICS_ADDR", ""}}, GET(metricsAddress), ""},
    {"MetricsAnyInterface", {{"METRICS_ADDR", "0.0.0.0:9100"}}, GET(metricsAddress), "0.0.0.0:9100"},
    {"MetricsNoHost", {{"METRICS_ADDR", ":9100"}}, GET(metricsAddress), ":9100"},
    {"MetricsIPv6", {{"METRICS_ADDR", "[::1]:9100"}}, GET(metricsAddress), "[::1]:9100"},
    {"GraceDefault", {}, GET(shutdownGrace), "30000ms"},
    {"GraceEmpty", {{"SHUTDOWN_GRACE_SECONDS", ""}}, GET(shutdownGrace), "30000ms"},
    {"GraceZero", {{"SHUTDOWN_GRACE_SECONDS", "0"}}, GET(shutdownGrace), "0ms"},
    {"Grace", {{"SHUTDOWN_GRACE_SECONDS", "45"}}, GET(shutdownGrace), "45000ms"},
    {"MaxConnectionsDefault", {}, GET(server.max_connections), "10000"},
    {"MaxConnections", {{"HTTP_MAX_CONNECTIONS", "20000"}}, GET(server.max_connections), "20000"},
    {"StackDefault", {}, GET(server.thread_stack_bytes), "262144"},
    {"StackInKiB", {{"HTTP_THREAD_STACK_KIB", "128"}}, GET(server.thread_stack_bytes), "131072"},
    {"PerIPDefault", {}, GET(server.max_connections_per_ip), "256"},
    {"PerIP", {{"HTTP_MAX_CONNECTIONS_PER_IP", "16"}}, GET(server.max_connections_per_ip), "16"},
    {"HeaderFieldsDefault", {}, GET(server.max_header_fields), "100"},
    {"HeaderFields", {{"HTTP_MAX_HEADER_FIELDS", "50"}}, GET(server.max_header_fields), "50"},
    {"HeaderTimeoutDefault", {}, GET(server.timeouts.header), "10000ms"},
    {"HeaderTimeout", {{"HTTP_HEADER_TIMEOUT_SECONDS", "2"}}, GET(server.timeouts.header), "2000ms"},
    {"BodyTimeoutDefault", {}, GET(server.timeouts.body), "30000ms"},
    {"BodyTimeout", {{"HTTP_BODY_TIMEOUT_SECONDS", "3"}}, GET(server.timeouts.body), "3000ms"},
    {"IdleTimeoutDefault", {}, GET(server.timeouts.idle), "75000ms"},
    {"IdleTimeout", {{"HTTP_IDLE_TIMEOUT_SECONDS", "5"}}, GET(server.timeouts.idle), "5000ms"},
    {"WriteTimeoutDefault", {}, GET(server.timeouts.write), "60000ms"},
    {"WriteTimeout", {{"HTTP_WRITE_TIMEOUT_SECONDS", "5"}}, GET(server.timeouts.write), "5000ms"},
    {"TrustedProxies", {{"TRUSTED_PROXIES", "127.0.0.1, 10.0.0.0/8"}},
     [](const app::Settings& s) {
       return Show(s.server.trusted_proxies.Contains(*http::IPAddress::Parse("10.1.2.3")) &&
                   !s.server.trusted_proxies.Contains(*http::IPAddress::Parse("127.0.0.2")));
     },
     "true"},
    {"DatabaseAddress", {{"DB_HOST", "db.internal"}, {"DB_PORT", "3307"}},
     [](const app::Settings& s) { return s.database.host + ":" + s.database.port; }, "db.internal:3307"},
    {"DatabaseHostIPv6", {{"DB_HOST", "::1"}}, GET(database.host), "::1"},
    {"DatabaseHostList", {{"DB_HOST", "10.0.0.1, db2:3307,[fd00::3]:3306"}}, GET(database.host),
     "10.0.0.1, db2:3307,[fd00::3]:3306"},
    {"MailHostName", {{"SMTP_HOST", "smtp.example.com"}}, GET(smtp.Host), "smtp.example.com"},
    {"MailHostIPv6Bracketed", {{"SMTP_HOST", "[::1]"}}, GET(smtp.Host), "[::1]"},
    {"PoolDefault", {}, GET(database.max_open_conns), "64"},
    {"Pool", {{"DB_MAX_OPEN_CONNS", "8"}}, GET(database.max_open_conns), "8"},
    {"BotCacheDefault", {}, GET(database.botCacheMaxEntries), "10000"},
    {"BotCache", {{"BOT_CACHE_MAX_ENTRIES", "5"}}, GET(database.botCacheMaxEntries), "5"},
    {"DimensionsDefault", {}, GET(embeddings.embeddingsDimensions), "1536"},
    {"Dimensions", {{"EMBEDDINGS_DIMENSIONS", "768"}}, GET(embeddings.embeddingsDimensions), "768"},
    {"EmbeddingsEndpoint", {{"AZURE_ENDPOINT", "https://x.openai.azure.com/openai/deployments/e/embeddings?api-version=2023-05-15"}},
     GET(embeddings.azureEndpoint), "https://x.openai.azure.com/openai/deployments/e/embeddings?api-version=2023-05-15"},
    {"QdrantURL", {{"QDRANT_URL", "http://qdrant.internal:6333"}}, GET(qdrant.qdrantURL), "http://qdrant.internal:6333"},
    {"MinScoreDefault", {}, GET(qdrant.qdrantMinScore), Show(0.3)},
    {"MinScore", {{"QDRANT_MIN_SCORE", "0.55"}}, GET(qdrant.qdrantMinScore), Show(0.55)},
    {"MinScoreNegative", {{"QDRANT_MIN_SCORE", "-0.2"}}, GET(qdrant.qdrantMinScore), Show(-0.2)},
    {"MinScoreZero", {{"QDRANT_MIN_SCORE", "0"}}, GET(qdrant.qdrantMinScore), Show(0.0)},
    {"KeyAsWritten", {{"GOOGLE_API_KEY", " key with blanks "}}, GET(gemini.apiKey), " key with blanks "},
    {"ModelDefault", {}, GET(gemini.model), "gemini-3-flash-preview"},
    {"ModelEmpty", {{"GEMINI_MODEL", ""}}, GET(gemini.model), "gemini-3-flash-preview"},
    {"Model", {{"GEMINI_MODEL", "gemini-2.5-flash"}}, GET(gemini.model), "gemini-2.5-flash"},
    {"BaseURLDefault", {}, GET(gemini.baseURL), "https://generativelanguage.googleapis.com"},
    {"BaseURLLoopback", {{"GOOGLE_GEMINI_BASE_URL", "http://127.0.0.1:9/"}}, GET(gemini.baseURL), "http://127.0.0.1:9/"},
    {"StallDefault", {}, GET(gemini.stallTimeout), "300000ms"},
    {"Stall", {{"GEMINI_STALL_TIMEOUT_SECONDS", "12"}}, GET(gemini.stallTimeout), "12000ms"},
    {"AutomaticOff", {}, GET(chat.automaticFunctionCalling), "false"},
    {"AutomaticTrue", {{"ENABLE_AUTO_FUNCTION_CALLING", "true"}}, GET(chat.automaticFunctionCalling), "true"},
    {"AutomaticOne", {{"ENABLE_AUTO_FUNCTION_CALLING", "1"}}, GET(chat.automaticFunctionCalling), "true"},
    {"AutomaticFalse", {{"ENABLE_AUTO_FUNCTION_CALLING", "false"}}, GET(chat.automaticFunctionCalling), "false"},
    {"CannedOne", {{"TEST_STREAM_MARKDOWN", "1"}}, GET(chat.testStreamMarkdown), "true"},
    {"CannedTrue", {{"TEST_STREAM_MARKDOWN", "true"}}, GET(chat.testStreamMarkdown), "true"},
    {"CannedZero", {{"TEST_STREAM_MARKDOWN", "0"}}, GET(chat.testStreamMarkdown), "false"},
    {"MessagesDefault", {}, GET(chat.maxMessages), "50"},
    {"Messages", {{"CHAT_MAX_MESSAGES", "20"}}, GET(chat.maxMessages), "20"},
    {"MessageBytesDefault", {}, GET(chat.maxMessageBytes), "16384"},
    {"ToolCallsDefault", {}, GET(chat.maxToolCalls), "8"},
    {"ToolCalls", {{"CHAT_MAX_TOOL_CALLS", "3"}}, GET(chat.maxToolCalls), "3"},
    {"MailsPerHourDefault", {}, GET(chat.maxEmailsPerHour), "3"},
    {"MailsPerHourOff", {{"CHAT_MAX_EMAILS_PER_HOUR", "0"}}, GET(chat.maxEmailsPerHour), "0"},
    {"PerIPBudgetDefault", {}, GET(chat.turnsPerMinutePerIP), "30"},
    {"PerIPBudgetOff", {{"RATE_LIMIT_TURNS_PER_MINUTE_PER_IP", "0"}}, GET(chat.turnsPerMinutePerIP), "0"},
    {"PerBotBudgetDefaultOff", {}, GET(chat.turnsPerMinutePerBot), "0"},
    {"PerBotBudget", {{"RATE_LIMIT_TURNS_PER_MINUTE_PER_BOT", "45"}}, GET(chat.turnsPerMinutePerBot), "45"},
    {"TrackedKeysDefault", {}, GET(chat.rateLimitMaxKeys), "100000"},
    {"SMTPPort", {{"SMTP_PORT", "587"}}, GET(smtp.Port), "587"},
    {"SMTPPasswordAsWritten", {{"SMTP_PASSWORD", "p w;"}}, GET(smtp.Password), "p w;"},
    {"ProxyDefault", {}, GET(availability.proxyURL), "https://proxy.velto.chat"},
    {"ProxyHTTPS", {{"NIGHTSBRIDGE_PROXY_URL", "https://nb.example.test/"}}, GET(availability.proxyURL), "https://nb.example.test/"},
    {"ProxyLoopbackHTTP", {{"NIGHTSBRIDGE_PROXY_URL", "http://127.0.0.1:8099"}}, GET(availability.proxyURL), "http://127.0.0.1:8099"},
};

#undef GET

class SettingReadTest : public testing::TestWithParam<ReadCase> {};

TEST_P(SettingReadTest, Reads) {
  auto s = Load(GetParam().env);
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(GetParam().get(*s), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(Table, SettingReadTest, testing::ValuesIn(kReadCases),
                         [](const auto& i) { return std::string(i.param.name); });

// ------------------------------------------------------------ what stops start-up

struct RefusedCase {
  const char* name;
  const char* variable;
  const char* value;
  const char* accepted;
};

const char* const kCount = "a whole number from 1 to 1000000";
const char* const kBudget = "a whole number from 0 to 1000000";
const char* const kTimeout = "whole seconds from 1 to 86400";
const char* const kPort = "a port number from 1 to 65535";
const char* const kHosts = "a host name or IP address, or a comma list of them (each may end in :port)";
const char* const kURL = "an http:// or https:// address with a host";
const char* const kFlag = "true or false (or 1 or 0)";
const char* const kScore = "a decimal number from -1 to 1";
const char* const kListen = "host:port with an IP address (or none) and a port from 1 to 65535, or empty for off";

const RefusedCase kRefusedCases[] = {
    // Once silently read as something else: the default, no limit, or -1 s.
    {"TrailingLetter", "HTTP_MAX_CONNECTIONS_PER_IP", "2x", kCount},
    {"LeadingBlankAndSign", "HTTP_MAX_CONNECTIONS", " -7", kCount},
    {"Word", "RATE_LIMIT_TURNS_PER_MINUTE_PER_BOT", "five", kBudget},
    {"Negative", "RATE_LIMIT_TURNS_PER_MINUTE_PER_IP", "-3", kBudget},
    {"Blank", "RATE_LIMIT_MAX_TRACKED_KEYS", " 5", "a whole number from 1 to 10000000"},
    {"HugeStall", "GEMINI_STALL_TIMEOUT_SECONDS", "99999999999999999999", kTimeout},
    {"StallZero", "GEMINI_STALL_TIMEOUT_SECONDS", "0", kTimeout},
    {"PoolWord", "DB_MAX_OPEN_CONNS", "lots", "a whole number from 1 to 10000"},
    {"PoolZero", "DB_MAX_OPEN_CONNS", "0", "a whole number from 1 to 10000"},
    {"TinyStack", "HTTP_THREAD_STACK_KIB", "1", "a whole number of KiB from 64 to 65536"},
    {"NegativeStack", "HTTP_THREAD_STACK_KIB", "-5", "a whole number of KiB from 64 to 65536"},
    {"IdleZero", "HTTP_IDLE_TIMEOUT_SECONDS", "0", kTimeout},
    {"HeaderTimeoutUnit", "HTTP_HEADER_TIMEOUT_SECONDS", "10s", kTimeout},
    {"HeaderFieldsZero", "HTTP_MAX_HEADER_FIELDS", "0", "a whole number from 1 to 10000"},
    {"GraceNegative", "SHUTDOWN_GRACE_SECONDS", "-5", "whole seconds from 0 to 86400"},
    {"GraceUnit", "SHUTDOWN_GRACE_SECONDS", "10s", "whole seconds from 0 to 86400"},
    {"GraceOverADay", "SHUTDOWN_GRACE_SECONDS", "86401", "whole seconds from 0 to 86400"},
    {"BotCacheZero", "BOT_CACHE_MAX_ENTRIES", "0", "a whole number from 1 to 10000000"},
    {"MessagesZero", "CHAT_MAX_MESSAGES", "0", "a whole number from 1 to 10000"},
    {"ToolCallsZero", "CHAT_MAX_TOOL_CALLS", "0", "a whole number from 1 to 1000"},
    {"MailsPerHourNegative", "CHAT_MAX_EMAILS_PER_HOUR", "-1", kBudget},
    {"MessageBytesOverTheBody", "CHAT_MAX_MESSAGE_BYTES", "2000000", "a whole number from 1 to 1048576"},
    {"DimensionsTrailing", "EMBEDDINGS_DIMENSIONS", "768abc", "a whole number from 1 to 65536"},
    {"DimensionsBlank", "EMBEDDINGS_DIMENSIONS", "  3072", "a whole number from 1 to 65536"},
    {"DimensionsNegative", "EMBEDDINGS_DIMENSIONS", "-5", "a whole number from 1 to 65536"},
    {"DimensionsHuge", "EMBEDDINGS_DIMENSIONS", "99999999999999999999", "a whole number from 1 to 65536"},
    {"ScoreTrailing", "QDRANT_MIN_SCORE", "0.4x", kScore},
    {"ScoreBlank", "QDRANT_MIN_SCORE", " 0.7", kScore},
    {"ScoreExponent", "QDRANT_MIN_SCORE", "5e-1", kScore},
    {"ScoreWord", "QDRANT_MIN_SCORE", "none", kScore},
    {"ScoreInfinity", "QDRANT_MIN_SCORE", "inf", kScore},
    {"ScoreOverOne", "QDRANT_MIN_SCORE", "1.5", kScore},
    {"PortName", "PORT", "http", kPort},
    {"PortZero", "PORT", "0", kPort},
    {"PortTooLarge", "PORT", "65536", kPort},
    {"DatabasePort", "DB_PORT", "not-a-port", kPort},
    {"MailPortBlank", "SMTP_PORT", " 587", kPort},
    {"HostName", "HOST", "not-an-ip", "an IP address or localhost"},
    {"DatabaseHostBlank", "DB_HOST", "db internal", kHosts},
    {"DatabaseHostListEmptyEntry", "DB_HOST", "db1,,db2", kHosts},
    {"DatabaseHostListBadPort", "DB_HOST", "db1,db2:33o6", kHosts},
    {"MailHostWithPort", "SMTP_HOST", "smtp.example.com:587", "a host name or IP address"},
    {"MailHostURL", "SMTP_HOST", "smtp://smtp.example.com", "a host name or IP address"},
    {"MetricsNoPort", "METRICS_ADDR", "9464", kListen},
    {"MetricsBareIPv6", "METRICS_ADDR", "::1:9464", kListen},
    {"MetricsHostName", "METRICS_ADDR", "metrics.internal:9464", kListen},
    {"BaseURLWithoutScheme", "GOOGLE_GEMINI_BASE_URL", "generativelanguage.googleapis.com", kURL},
    {"BaseURLOtherScheme", "GOOGLE_GEMINI_BASE_URL", "ftp://generativelanguage.googleapis.com", kURL},
    {"BaseURLWithoutHost", "GOOGLE_GEMINI_BASE_URL", "https://", kURL},
    {"BaseURLBlank", "GOOGLE_GEMINI_BASE_URL", "https://exa mple.com", kURL},
    {"BaseURLBadPort", "GOOGLE_GEMINI_BASE_URL", "https://example.com:99999", kURL},
    {"QdrantWithoutHost", "QDRANT_URL", "http://:6333", kURL},
    {"EmbeddingsEndpointRelative", "AZURE_ENDPOINT", "/openai/deployments/e/embeddings", kURL},
    {"ProxyPlainRemote", "NIGHTSBRIDGE_PROXY_URL", "http://proxy.example.test",
     "an https:// address with a host (http:// only to this machine)"},
    {"AutomaticUpper", "ENABLE_AUTO_FUNCTION_CALLING", "TRUE", kFlag},
    {"AutomaticBlank", "ENABLE_AUTO_FUNCTION_CALLING", " true", kFlag},
    {"AutomaticYes", "ENABLE_AUTO_FUNCTION_CALLING", "yes", kFlag},
    {"CannedOn", "TEST_STREAM_MARKDOWN", "on", kFlag},
};

class SettingRefusedTest : public testing::TestWithParam<RefusedCase> {};

// The line names the variable, the value as written and what is accepted.
TEST_P(SettingRefusedTest, StopsWithALineNamingIt) {
  const RefusedCase& c = GetParam();
  auto s = Load({{c.variable, c.value}});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().code, common::Code::invalid_argument);
  std::ostringstream quoted;
  quoted << std::quoted(c.value);
  EXPECT_EQ(s.error().message,
            std::string("Invalid setting ") + c.variable + "=" + quoted.str() + ": expected " + c.accepted);
}

INSTANTIATE_TEST_SUITE_P(Table, SettingRefusedTest, testing::ValuesIn(kRefusedCases),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(LoadSettingsTest, NamesEveryBadSettingInOneLine) {
  auto s = Load({{"PORT", "x"}, {"DB_MAX_OPEN_CONNS", "lots"}, {"GEMINI_MODEL", "fine"}});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message,
            "Invalid setting PORT=\"x\": expected a port number from 1 to 65535; "
            "DB_MAX_OPEN_CONNS=\"lots\": expected a whole number from 1 to 10000");
}

// A refused address may carry a key in its user part: the line hides it.
TEST(LoadSettingsTest, RefusedAddressHidesItsUserAndPassword) {
  auto s = Load({{"QDRANT_URL", "http://admin:s3cret-key@qdrant internal:6333/x@y"}});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, std::string("Invalid setting QDRANT_URL=\"http://***@qdrant internal:6333/x@y\": expected ") + kURL);
}

TEST(LoadSettingsTest, TrustedProxiesThatDoNotParseSayWhy) {
  auto s = Load({{"TRUSTED_PROXIES", "127.0.0.1, nginx"}});
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().message.starts_with(
      "Invalid setting TRUSTED_PROXIES=\"127.0.0.1, nginx\": expected comma-separated IP addresses "
      "and CIDR networks ("))
      << s.error().message;
}

// A setting added to the table without its line in the reference is caught.
TEST(LoadSettingsTest, EverySettingIsInTheReference) {
  std::ifstream in("docs/configuration.md");
  ASSERT_TRUE(in) << "run from the source root";
  std::stringstream doc;
  doc << in.rdbuf();
  for (const std::string& name : app::SettingNames()) {
    EXPECT_NE(doc.str().find("`" + name + "`"), std::string::npos) << name << " is not in docs/configuration.md";
  }
}

}  // namespace
