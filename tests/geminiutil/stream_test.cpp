// The stream readers must give the same events however the bytes are cut.
#include "geminiutil/stream.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <random>

namespace geminiutil {
namespace {

// A plain copy of the reader's event with its own equality, so the wanted lists can be written as
// braces and compared in one go. data is true for a payload from "data:" lines and false for text
// that came without that prefix.
struct Got {
  std::string payload;
  bool data;
  bool operator==(const Got&) const = default;
};

// PrintToString quotes and escapes the payload, so a stray \r or \n shows up in a failure message.
std::ostream& operator<<(std::ostream& os, const Got& g) {
  return os << (g.data ? "data:" : "raw:") << testing::PrintToString(g.payload);
}

// The cuts are absolute offsets in rising order, and each Feed gets the bytes from the last cut up
// to the next. With cuts {3, 5} the body "data: 1\n\n" goes in as "dat", "a:" and " 1\n\n". With
// no cuts it goes in whole.
std::vector<Got> ReadSSE(std::string_view body, const std::vector<std::size_t>& cuts) {
  SSEReader r;
  std::vector<Got> out;
  auto take = [&](std::vector<SSEReader::Event> evs) {
    for (auto& e : evs) out.push_back({e.payload, e.data});
  };
  std::size_t pos = 0;
  for (std::size_t cut : cuts) {
    take(r.Feed(body.substr(pos, cut - pos)));
    pos = cut;
  }
  take(r.Feed(body.substr(pos)));
  // An event at the end of the body may lack its blank line. In "data: 1\r\n\r\ndata: 2" Feed
  // cannot know that the 2 is complete, so the last event comes from Finish.
  take(r.Finish());
  return out;
}

// Every way of cutting the body into two pieces, every cut into single
// bytes, and a few random multi-cuts.
std::vector<std::vector<std::size_t>> Cuttings(std::size_t n) {
  // The first entry is one empty list of cuts, which means the whole body in one Feed. It also
  // gives an empty body a run.
  std::vector<std::vector<std::size_t>> all{{}};
  for (std::size_t i = 1; i < n; ++i) all.push_back({i});
  std::vector<std::size_t> bytes;
  for (std::size_t i = 1; i < n; ++i) bytes.push_back(i);
  all.push_back(bytes);
  // A fixed seed gives the same cuts on each run, so a failure can be repeated. A body of two
  // bytes or fewer has no cuttings beyond those already listed.
  std::mt19937 rng(42);
  for (int k = 0; k < 20 && n > 2; ++k) {
    std::vector<std::size_t> cuts;
    // Going upwards keeps the cuts sorted. The readers compute cut - pos unsigned, so a cut below
    // pos would wrap round to a huge length.
    for (std::size_t i = 1; i < n; ++i) {
      if (rng() % 4 == 0) cuts.push_back(i);
    }
    all.push_back(cuts);
  }
  return all;
}

struct SSECase {
  const char* name;
  std::string body;
  std::vector<Got> want;
};
// GoogleTest prints a parameter through this overload, so a failure shows the case name instead of
// the whole body.
void PrintTo(const SSECase& c, std::ostream* os) { *os << c.name; }

class SSEReaderSplits : public testing::TestWithParam<SSECase> {};

TEST_P(SSEReaderSplits, SameEventsForEveryCut) {
  const auto& c = GetParam();
  for (const auto& cuts : Cuttings(c.body.size())) {
    ASSERT_EQ(ReadSSE(c.body, cuts), c.want) << "cuts: " << testing::PrintToString(cuts);
  }
}

// A payload is the text after "data:" less one space. Several data lines in one event are joined
// by \n, and a block without data gives no event. JSON outside data lines comes back raw, with its
// inner line breaks but without the last one.
const SSECase kSSECases[] = {
    {"GoogleCRLF",
     "data: {\"candidates\": [{\"content\": {\"parts\": [{\"text\": \"Hel\"}]}}]}\r\n\r\n"
     "data: {\"a\": \"lo\\n\"}\r\n\r\n",
     {{R"({"candidates": [{"content": {"parts": [{"text": "Hel"}]}}]})", true}, {R"({"a": "lo\n"})", true}}},
    {"PlainLF", "data: 1\n\ndata: 2\n\n", {{"1", true}, {"2", true}}},
    {"BareCR", "data: 1\r\rdata: 2\r\r", {{"1", true}, {"2", true}}},
    {"NoSpaceAfterColon", "data:{\"x\":1}\n\n", {{"{\"x\":1}", true}}},
    {"MultiLineDataJoined", "data: a\ndata: b\n\n", {{"a\nb", true}}},
    {"CommentsAndFieldsIgnored", ": ping\r\nevent: message\r\nid: 7\r\nretry: 10\r\ndata: x\r\n\r\n: bye\r\n\r\n",
     {{"x", true}}},
    {"LastEventWithoutBlankLine", "data: 1\r\n\r\ndata: 2", {{"1", true}, {"2", true}}},
    {"BareErrorObjectMidStream",
     "data: {\"t\": 1}\r\n\r\n{\n  \"error\": {\n    \"code\": 500,\n    \"status\": \"INTERNAL\"\n  }\n}\n",
     {{"{\"t\": 1}", true}, {"{\n  \"error\": {\n    \"code\": 500,\n    \"status\": \"INTERNAL\"\n  }\n}", false}}},
    {"EmptyBody", "", {}},
    {"OnlyBlankLines", "\r\n\r\n\n\n", {}},
    {"Utf8Intact", "data: {\"text\": \"caf\xC3\xA9 \xF0\x9F\x98\x8A\"}\r\n\r\n",
     {{"{\"text\": \"caf\xC3\xA9 \xF0\x9F\x98\x8A\"}", true}}},
};

// GoogleTest needs unique test names made of letters, digits and underscores, so the case names
// must keep to that.
INSTANTIATE_TEST_SUITE_P(Bodies, SSEReaderSplits, testing::ValuesIn(kSSECases),
                         [](const auto& i) { return std::string(i.param.name); });

// Unlike ReadSSE this has no closing step: an object is handed out by the Feed that completes it,
// and an unfinished tail is left in the reader.
std::vector<std::string> ReadObjects(std::string_view body, const std::vector<std::size_t>& cuts) {
  JSONObjectReader r;
  std::vector<std::string> out;
  std::size_t pos = 0;
  auto take = [&](std::vector<std::string> objs) {
    for (auto& o : objs) out.push_back(std::move(o));
  };
  for (std::size_t cut : cuts) {
    take(r.Feed(body.substr(pos, cut - pos)));
    pos = cut;
  }
  take(r.Feed(body.substr(pos)));
  return out;
}

struct ObjCase {
  const char* name;
  std::string body;
  std::vector<std::string> want;
};
void PrintTo(const ObjCase& c, std::ostream* os) { *os << c.name; }

class JSONObjectReaderSplits : public testing::TestWithParam<ObjCase> {};

TEST_P(JSONObjectReaderSplits, SameObjectsForEveryCut) {
  const auto& c = GetParam();
  for (const auto& cuts : Cuttings(c.body.size())) {
    ASSERT_EQ(ReadObjects(c.body, cuts), c.want) << "cuts: " << testing::PrintToString(cuts);
  }
}

const ObjCase kObjCases[] = {
    {"StreamedArray", "[{\n  \"a\": 1\n}\n,\r\n{\n  \"b\": {\"c\": 2}\n}\n]",
     {"{\n  \"a\": 1\n}", "{\n  \"b\": {\"c\": 2}\n}"}},
    {"SSEFramingToo", "data: {\"a\": 1}\r\n\r\ndata: {\"b\": 2}\r\n\r\n", {"{\"a\": 1}", "{\"b\": 2}"}},
    {"BracesAndQuotesInStrings", R"([{"t": "a } { \" \\"}])", {R"({"t": "a } { \" \\"})"}},
    {"ArrayWrappedError", "[{\n  \"error\": {\"code\": 503}\n}\n]", {"{\n  \"error\": {\"code\": 503}\n}"}},
    {"CutOffObjectIsNotReturned", "[{\"a\": 1}\n,\r\n{\"b\": ", {"{\"a\": 1}"}},
    // A garbled element (unbalanced, an open string) ends where the framing
    // starts the next one; that one and the rest come out whole.
    {"GarbledElementInTheMiddle", "[{\n  \"a\": 1\n}\n,\r\n{\"parts\": [{\"text\": \"cut\n,\r\n{\n  \"b\": 2\n}\n]",
     {"{\n  \"a\": 1\n}", "{\"parts\": [{\"text\": \"cut", "{\n  \"b\": 2\n}"}},
    {"GarbledLastElement", "[{\n  \"a\": 1\n}\n,\r\n{\"parts\": [{\n]", {"{\n  \"a\": 1\n}", "{\"parts\": [{"}},
    // Nested arrays and objects of a pretty-printed element are indented.
    {"NestedPrettyPrinted", "[{\n  \"p\": [\n    {\"t\": 1},\n    {\"t\": 2}\n  ]\n}\n]",
     {"{\n  \"p\": [\n    {\"t\": 1},\n    {\"t\": 2}\n  ]\n}"}},
};

INSTANTIATE_TEST_SUITE_P(Bodies, JSONObjectReaderSplits, testing::ValuesIn(kObjCases),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(JSONObjectReader, CompleteOnlyOnceTheArrayClosed) {
  JSONObjectReader r;
  r.Feed("[{\"a\": 1}\n,\r\n{\"b\": 2}");
  EXPECT_FALSE(r.Complete());
  r.Feed("\n]");
  EXPECT_TRUE(r.Complete());
  JSONObjectReader bare;
  bare.Feed("{\"a\": 1}");
  EXPECT_TRUE(bare.Complete());
}

// Pending gives the text of an object still open. The finished {"a": 1} and the comma after it are
// no longer part of it.
TEST(JSONObjectReader, PendingHoldsTheCutOffObject) {
  JSONObjectReader r;
  r.Feed("[{\"a\": 1},{\"b\"");
  EXPECT_EQ(r.Pending(), "{\"b\"");
}

}  // namespace
}  // namespace geminiutil
