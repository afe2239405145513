/*
 * Checks how a host is read from an origin or referer text, which hosts are allowed without a
 * list, which CORS headers are set, and how a bot's website list decides on an origin. None of it
 * needs a database. The larger tables hold one case per row, and each row becomes a named test. In
 * production mode the policy parses the origin, lets localhost and the home domain through, and
 * then compares the host with the bot's list. The mode comes from the process-wide APP_ENV
 * variable, so policy tests hold an EnvGuard while they call it.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "db/bot.hpp"
#include "db/origin.hpp"
#include "logger/logger.hpp"

namespace {

// ---------------------------------------------------------------- request host

struct HostCase {
  const char* name;
  std::string text;
  // There are three outcomes: a host, which may be empty, a text that parses but has no host, and
  // a text that does not parse. The host field below is compared for kHost alone.
  enum { kHost, kNoHost, kError } want;
  std::string host;
};

class RequestHostTest : public ::testing::TestWithParam<HostCase> {};

TEST_P(RequestHostTest, Parses) {
  const HostCase& c = GetParam();
  // The result is two layers deep: the outer one tells whether the text parsed, the inner one
  // whether it had a host. Both are asserted before **got is read, since dereferencing an empty
  // layer would be undefined.
  auto got = db::RequestHost(c.text);
  switch (c.want) {
    case HostCase::kHost:
      ASSERT_TRUE(got) << got.error().message;
      ASSERT_TRUE(*got);
      EXPECT_EQ(**got, c.host);
      break;
    case HostCase::kNoHost:
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_FALSE(*got) << **got;
      break;
    case HostCase::kError:
      // The failure text must itself test both layers, because an unexpected success may still
      // carry no host.
      EXPECT_FALSE(got) << (got && *got ? **got : "<no host>");
      break;
  }
}

const HostCase kHostCases[] = {
    {"Origin", "https://shop.example", HostCase::kHost, "shop.example"},
    {"OriginWithPort", "https://SHOP.example:8080", HostCase::kHost, "SHOP.example"},
    {"RefererWithPathAndQuery", "https://shop.example/page?x=1", HostCase::kHost, "shop.example"},
    {"QueryRightAfterHost", "https://shop.example?x=1", HostCase::kHost, "shop.example"},
    {"FragmentSetAside", "https://shop.example/#a%zz\x01", HostCase::kHost, "shop.example"},
    {"UserInfoDropped", "https://user:pw@shop.example:1/", HostCase::kHost, "shop.example"},
    {"EmptyPort", "http://shop.example:/", HostCase::kHost, "shop.example"},
    {"SchemeRelative", "//shop.example/x", HostCase::kHost, "shop.example"},
    {"IPv6", "http://[::1]:8080", HostCase::kHost, "::1"},
    {"IPv6Zone", "http://[fe80::1%25en0]/", HostCase::kHost, "fe80::1%en0"},
    {"PercentDecoded", "https://b%C3%BCcher.example/", HostCase::kHost, "bücher.example"},
    {"Localhost", "https://localhost:3000", HostCase::kHost, "localhost"},
    {"EmptyAuthority", "http:///path", HostCase::kHost, ""},
    {"BareHost", "shop.example", HostCase::kNoHost, ""},
    {"BareHostWithPort", "shop.example:8080", HostCase::kNoHost, ""},
    {"BareLocalhostWithPort", "localhost:8080", HostCase::kNoHost, ""},
    {"Null", "null", HostCase::kNoHost, ""},
    {"TripleSlashNoScheme", "///shop.example", HostCase::kNoHost, ""},
    {"SchemeWithoutSlashes", "mailto:team@shop.example", HostCase::kNoHost, ""},
    {"BareIPWithPort", "127.0.0.1:8080", HostCase::kError, ""},
    {"LeadingColon", ":shop.example", HostCase::kError, ""},
    {"ControlCharacter", "https://shop.example/\x7f", HostCase::kError, ""},
    {"Tab", "https://shop\t.example", HostCase::kError, ""},
    {"LetterPort", "https://shop.example:80a", HostCase::kError, ""},
    {"SpaceInHost", "https://shop example", HostCase::kError, ""},
    // Escapes outside the authority never make the host unreadable.
    {"StrayPercentInQuery", "https://shop.example/search?q=100%", HostCase::kHost, "shop.example"},
    {"StrayPercentInQueryAfterHost", "https://shop.example?q=100%", HostCase::kHost, "shop.example"},
    {"MalformedEscapeInPath", "https://shop.example/%zz", HostCase::kHost, "shop.example"},
    {"TruncatedEscapeInPath", "https://shop.example/%4", HostCase::kHost, "shop.example"},
    {"StrayPercentWithoutAuthority", "shop.example/100%", HostCase::kNoHost, ""},
    {"StrayPercentInOpaqueText", "localhost:3000/%", HostCase::kNoHost, ""},
    // Those inside it still do.
    {"MalformedEscapeInHost", "https://shop%zz.example/", HostCase::kError, ""},
    {"TruncatedEscapeAtHostEnd", "https://shop.example%4/x?q=1", HostCase::kError, ""},
    {"StrayPercentAtHostEnd", "https://shop.example%", HostCase::kError, ""},
    {"MalformedEscapeInUserInfo", "https://us%zz@shop.example/", HostCase::kError, ""},
    {"AsciiEscapeInHost", "https://shop%2Eexample", HostCase::kError, ""},
    {"UnclosedBracket", "http://[::1", HostCase::kError, ""},
};

INSTANTIATE_TEST_SUITE_P(Texts, RequestHostTest, ::testing::ValuesIn(kHostCases),
                         [](const auto& p) { return std::string(p.param.name); });

// A plain TEST can share its suite name with the TEST_P above because the parameterized cases are
// registered as "Texts/RequestHostTest", which gtest treats as a different suite.
TEST(RequestHostTest, ErrorNamesTheText) {
  auto got = db::RequestHost("127.0.0.1:8080");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message,
            "parse \"127.0.0.1:8080\": first path segment in URL cannot contain colon");
}

// The first non-empty argument wins and comes back untouched: " c " keeps its blanks, and a later
// argument matters just when all earlier ones are empty.
TEST(OriginTextTest, FirstNonEmptyAsFound) {
  EXPECT_EQ(db::OriginText("https://a.example", "https://b.example/x", "c", "d"), "https://a.example");
  EXPECT_EQ(db::OriginText("", "https://b.example/x", "c", "d"), "https://b.example/x");
  EXPECT_EQ(db::OriginText("", "", " c ", "d"), " c ");
  EXPECT_EQ(db::OriginText("", "", "", "d:8080"), "d:8080");
  EXPECT_EQ(db::OriginText("", "", "", ""), "");
}

TEST(AlwaysAllowedTest, ExactBytes) {
  for (const char* yes : {"localhost", "127.0.0.1", "velto.chat", "a.velto.chat", "a.b.velto.chat"}) {
    EXPECT_TRUE(db::IsAlwaysAllowedHost(yes)) << yes;
  }
  // Comparison is by exact bytes, so upper case fails. A subdomain needs the dot before the home
  // domain: "a.velto.chat" passes, while "evilvelto.chat" merely ends in the same letters and does
  // not.
  for (const char* no : {"LOCALHOST", "Velto.chat", "evilvelto.chat", "velto.chat.evil", "::1", ""}) {
    EXPECT_FALSE(db::IsAlwaysAllowedHost(no)) << no;
  }
  EXPECT_TRUE(db::IsAlwaysAllowedOrigin("https://app.velto.chat"));
  EXPECT_TRUE(db::IsAlwaysAllowedOrigin("http://localhost:3000/widget"));
  EXPECT_FALSE(db::IsAlwaysAllowedOrigin("localhost:3000"));  // no request host
  EXPECT_FALSE(db::IsAlwaysAllowedOrigin("127.0.0.1:8080"));  // does not parse
}

TEST(CORSTest, HeaderSets) {
  std::map<std::string, std::string> h;
  // Copies key and value into owned strings, so the map does not depend on how long the views
  // passed to the callback stay valid.
  auto set = [&](std::string_view k, std::string_view v) { h[std::string(k)] = std::string(v); };
  db::SetWidgetCORSHeaders("https://shop.example/page?x=1", set);
  // Comparing the whole map also proves that no further header is set. The origin is echoed
  // exactly as given, path and query included.
  EXPECT_EQ(h, (std::map<std::string, std::string>{
                   {"Access-Control-Allow-Origin", "https://shop.example/page?x=1"},
                   {"Access-Control-Allow-Methods", "GET, OPTIONS"},
                   {"Access-Control-Allow-Headers", "Content-Type"}}));
  // Cleared so that the checks below cannot be met by headers left over from the widget call.
  h.clear();
  db::SetChatCORSHeaders("shop.example", set);
  EXPECT_EQ(h["Access-Control-Allow-Methods"], "POST, OPTIONS");
  EXPECT_EQ(h["Access-Control-Allow-Origin"], "shop.example");
  h.clear();
  // An empty origin must produce no headers at all, not an allow-origin header with an empty
  // value.
  db::SetChatCORSHeaders("", set);
  EXPECT_TRUE(h.empty());
}

// ---------------------------------------------------------------- the policy

class EnvGuard {
 public:
  // Copies the old value before changing the variable, because the pointer from getenv may become
  // invalid after setenv. A null value removes the variable, which is a different state from
  // setting it to "".
  explicit EnvGuard(const char* value) {
    if (const char* old = std::getenv("APP_ENV")) old_ = old;
    if (value) ::setenv("APP_ENV", value, 1); else ::unsetenv("APP_ENV");
  }
  // Restores the earlier value, or removes the variable if there was none, also when a fatal
  // assertion leaves the test early.
  ~EnvGuard() {
    if (old_) ::setenv("APP_ENV", old_->c_str(), 1); else ::unsetenv("APP_ENV");
  }
 private:
  // Empty means that APP_ENV was not set; an empty string inside means that it was set to nothing.
  std::optional<std::string> old_;
};

// nullopt stands for a bot without a stored list, whereas an empty string is a stored text that is
// not a list. The id 9 reappears in the log lines expected by LogLines.
db::Bot BotWith(std::optional<std::string> websites) {
  db::Bot b;
  b.ID = 9;
  b.AllowedWebsites = std::move(websites);
  return b;
}

// websites is the raw stored JSON text, not a parsed list, so malformed lists can be tried as
// well.
struct PolicyCase {
  const char* name;
  std::optional<std::string> websites;
  std::string origin;
  bool allowed;
};

class OriginPolicyTest : public ::testing::TestWithParam<PolicyCase> {};

TEST_P(OriginPolicyTest, Production) {
  // The guard has to live until IsOriginAllowed returns; outside production mode every row would
  // be allowed and the refusals would fail.
  EnvGuard env("production");
  const PolicyCase& c = GetParam();
  EXPECT_EQ(BotWith(c.websites).IsOriginAllowed(c.origin), c.allowed) << c.origin;
}

// Must stay above kPolicyCases: globals of one source file are initialized in order, and the rows
// copy this string.
const std::string kShop = R"(["shop.example"])";

const PolicyCase kPolicyCases[] = {
    {"Plain", kShop, "https://shop.example", true},
    {"WwwTwin", kShop, "https://www.shop.example", true},
    {"CaseAndPort", kShop, "https://SHOP.example:8080", true},
    {"OtherSubdomain", kShop, "https://eu.shop.example", false},
    {"OtherSite", kShop, "https://evil.example", false},
    {"SuffixTrick", kShop, "https://evilshop.example", false},
    {"RefererPage", kShop, "https://shop.example/page?x=1", true},
    {"EntryWithWwwSchemeSlash", R"(["https://www.shop.example/"])", "https://shop.example", true},
    {"EntryWithPathNeverMatches", R"(["shop.example/store"])", "https://shop.example", false},
    {"EntryBlanksUpperSchemeSlash", R"(["  HTTPS://Shop.Example/ "])", "https://shop.example", true},
    {"EntryOnlyOnePrefixRemoved", R"(["http://https://shop.example"])", "https://shop.example", false},
    {"EntryOnlyOneSlashRemoved", R"(["shop.example//"])", "https://shop.example", false},
    {"EntryWithPortNeverMatches", R"(["shop.example:8080"])", "https://shop.example:8080", false},
    {"UnicodeFold", R"(["bücher.example"])", "https://BÜCHER.example", true},
    {"LaterEntryMatches", R"(["a.example", null, "shop.example"])", "https://shop.example", true},
    {"LocalhostAlways", std::nullopt, "https://localhost:3000", true},
    {"LoopbackAlways", std::nullopt, "http://127.0.0.1:8080", true},
    {"HomeDomainAlways", std::nullopt, "https://velto.chat", true},
    {"HomeSubdomainAlways", std::nullopt, "https://a.b.velto.chat/x", true},
    {"UpperLocalhostNotAlways", std::nullopt, "https://LOCALHOST", false},
    {"IPv6LoopbackByList", std::nullopt, "http://[::1]:8080", false},
    {"IPv6LoopbackListed", R"(["::1"])", "http://[::1]:8080", true},
    {"NoList", std::nullopt, "https://shop.example", false},
    {"EmptyList", std::string(""), "https://shop.example", false},
    {"SingleStringNotArray", R"("shop.example")", "https://shop.example", false},
    {"NumberElement", R"(["shop.example", 5])", "https://shop.example", false},
    {"ObjectElement", R"([{"a":1}])", "https://shop.example", false},
    {"NotJSON", "shop.example", "https://shop.example", false},
    {"BareHostNoRequestHost", kShop, "shop.example", false},
    {"UnparsableAlwaysRefused", R"([""])", "127.0.0.1:8080", false},
    {"RefererWithStrayPercentInQuery", kShop, "https://shop.example/search?q=100%", true},
    // No request host (a bare host, "null", file://, no origin text at all)
    // matches no entry, and an entry that names no site matches nothing.
    {"BareHostNeverMatchesEmptyEntry", R"([""])", "shop.example", false},
    {"BareHostNeverMatchesNullEntry", R"([null])", "localhost:8080", false},
    {"NullOriginNeverMatchesWwwEntry", R"(["www."])", "null", false},
    {"NullOriginBesideListedSite", R"(["shop.example", null])", "null", false},
    {"FileOriginBesideListedSite", R"(["shop.example", null])", "file://", false},
    {"FilePageBesideListedSite", R"(["shop.example", null])", "file:///home/me/page.html", false},
    {"EmptyAuthorityWithEmptyEntry", R"([" "])", "http:///path", false},
    {"NoOriginTextWithSchemeOnlyEntry", R"(["https://"])", "", false},
    {"ServiceHostWithSchemeOnlyEntry", R"(["https://"])", "chat.velto.test", false},
    {"SchemeAndSlashOnlyEntry", R"(["http:///"])", "null", false},
    {"EmptyEntryTwinIsNoSite", R"(["", "https://"])", "https://www.", false},
    {"ListedSiteBesideEmptyEntries", R"(["https://", null, "shop.example"])", "https://shop.example", true},
    {"OnlyEmptyEntriesStillLocalhost", R"(["https://", null])", "https://localhost:3000", true},
};

INSTANTIATE_TEST_SUITE_P(Origins, OriginPolicyTest, ::testing::ValuesIn(kPolicyCases),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(OriginPolicyTest, DevelopmentAllowsEverythingWithoutLookingAtIt) {
  // The mode name is compared exactly: "Production" with a capital and an empty value both count
  // as development, as does the unset variable further down.
  for (const char* mode : {"development", "Production", ""}) {
    EnvGuard env(mode);
    logger::LogCapture capture;
    // Production mode refuses this text as unparsable. Here it is allowed and no parse error is
    // logged, which shows that the mode is decided before any parsing.
    EXPECT_TRUE(BotWith(std::nullopt).IsOriginAllowed("127.0.0.1:8080"));
    EXPECT_TRUE(BotWith(std::nullopt).IsOriginAllowed(""));
    EXPECT_TRUE(capture.Has(logger::Level::debug, "Development mode: allowing origin 127.0.0.1:8080"));
    EXPECT_FALSE(capture.Contains(logger::Level::error, "Failed to parse origin"));
  }
  EnvGuard unset(nullptr);
  EXPECT_TRUE(BotWith(std::nullopt).IsOriginAllowed("https://evil.example"));
}

TEST(OriginPolicyTest, LogLines) {
  EnvGuard env("production");
  struct Want {
    std::optional<std::string> websites;
    std::string origin;
    logger::Level level;
    std::string line;
  };
  const Want wants[] = {
      {kShop, "127.0.0.1:8080", logger::Level::error,
       "Failed to parse origin 127.0.0.1:8080: parse \"127.0.0.1:8080\": first path segment in "
       "URL cannot contain colon"},
      {kShop, "http://localhost:1", logger::Level::debug,
       "Explicitly allowing localhost origin http://localhost:1 for bot 9"},
      {kShop, "https://x.velto.chat/p", logger::Level::debug,
       "Explicitly allowing velto.chat domain x.velto.chat for bot 9"},
      {std::nullopt, "https://a.example", logger::Level::debug, "No allowed websites set for bot 9"},
      {R"("a")", "https://a.example", logger::Level::error,
       "Failed to parse allowed websites for bot 9: json: cannot unmarshal string into a list of texts"},
      {kShop, "https://www.shop.example", logger::Level::debug,
       "Origin https://www.shop.example allowed for bot 9 (matched domain: www.shop.example)"},
      {kShop, "https://a.example", logger::Level::debug, "Origin https://a.example not allowed for bot 9"},
  };
  for (const Want& w : wants) {
    // A fresh capture for each row keeps a line logged for an earlier row from satisfying this
    // one.
    logger::LogCapture capture;
    // The result is dropped on purpose here, as the policy table covers the verdicts and this test
    // looks at the log alone.
    BotWith(w.websites).IsOriginAllowed(w.origin);
    // This line is expected for every row, including the origin that does not parse, so it has to
    // be logged before parsing.
    EXPECT_TRUE(capture.Has(logger::Level::debug, "Production mode: checking origin " + w.origin));
    EXPECT_TRUE(capture.Has(w.level, w.line)) << capture.Dump();
  }
}

}  // namespace
