/*
 * Pins the exact text and log lines that rag::FormatFileToolEntry produces for a search hit, along
 * with the byte limit of rag::CutText. A fixture test usually inserts a file row with a chosen
 * allowLinking, builds a hit whose fileId names that row, and compares the whole returned string.
 * The stored value, looked up by file and bot, decides between bare text, labelled details, and
 * details with a page link. A fileId that is missing, unreadable or owned by another bot ends in
 * the bare text form.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "logger/logger.hpp"
#include "rag/rag.hpp"
#include "rag/rag_test_env.hpp"

namespace {

using logger::Level;
using nlohmann::json;

TEST(CutTextTest, CutsAtByteLimitBackingOffToCharacterStart) {
  EXPECT_EQ(rag::CutText(std::string(300, 'a'), 300), std::string(300, 'a'));
  // The limit counts kept input bytes; the dots come on top, so this result is 303 bytes long.
  EXPECT_EQ(rag::CutText(std::string(301, 'a'), 300), std::string(300, 'a') + "...");
  // 299 ASCII bytes then a two-byte character: byte 300 would split it.
  const std::string split = std::string(299, 'a') + "\xC3\xA9" + "b";
  // The two-byte character would end at byte 301, so the cut falls back to 299 bytes and drops the
  // character whole.
  EXPECT_EQ(rag::CutText(split, 300), std::string(299, 'a') + "...");
  // A four-byte character ending exactly at byte 300 stays whole.
  const std::string whole = std::string(296, 'a') + "\xF0\x9F\x98\x80" + "b";
  EXPECT_EQ(rag::CutText(whole, 300), std::string(296, 'a') + "\xF0\x9F\x98\x80...");
}

class FileEntryTest : public testing::Test {
 protected:
  void SetUp() override {
    pool_ = ragtest::OpenPool(&why_);
    if (!pool_) {
      const char* allow = std::getenv("VELTO_ALLOW_NO_DB");
      // A missing database fails the test unless the variable is exactly "1", so a run cannot lose
      // this coverage unnoticed. Both macros return from SetUp, and GoogleTest then leaves the
      // test body out, so no test uses a null pool_.
      if (allow && std::string(allow) == "1") GTEST_SKIP() << why_;
      FAIL() << why_;
    }
    bot_.ID = ragtest::FreshBotID();
  }

  // A file row of `bot` and its id.
  std::int64_t AddFile(std::int64_t bot, std::optional<int> allowLinking) {
    // An empty allowLinking is bound as SQL NULL, not 0, which NullAllowLinkingCountsAsZero
    // depends on.
    auto done = pool_->Exec(
        "INSERT INTO aiChatBotFiles (botId, fileName, addedToQdrant, allowLinking, deleted) VALUES (?, 'f.pdf', 2, ?, 0)",
        {db::Param::Int(bot), allowLinking ? db::Param::Int(*allowLinking) : db::Param::Null()});
    // EXPECT is needed here because the ASSERT macros only work in functions returning void. After
    // a failed insert the helper records the failure and returns 0.
    EXPECT_TRUE(done) << done.error().message;
    return done ? static_cast<std::int64_t>(done->insert_id) : 0;
  }

  rag::QdrantResult Hit(json payload) { return rag::QdrantResult{0.8766, std::move(payload), "_file_", "q"}; }

  std::string why_;
  db::Pool* pool_ = nullptr;
  db::Bot bot_;
};

TEST_F(FileEntryTest, LinkableFileShowsDetailsAndPageLink) {
  const auto id = AddFile(bot_.ID, 1);
  logger::LogCapture log;
  const std::string got = rag::FormatFileToolEntry(
      Hit({{"fileId", std::to_string(id)}, {"filename", "guide.pdf"}, {"page", 4}, {"type", "pdf"},
           {"text", "Check-in from 14:00."}, {"url", "https://x.test/guide.pdf?a=1&b=2"}}),
      bot_, *pool_);
  // The hit's url enters the link as it stands, its own query included, and the page number is
  // appended as the last parameter.
  EXPECT_EQ(got,
            "Filename: guide.pdf\n"
            "Page: 4\n"
            "Type: pdf\n"
            "Text: Check-in from 14:00.\n"
            "[View Page 4](filepage://?url=https://x.test/guide.pdf?a=1&b=2&page=4)\n");
  const std::string ids = std::to_string(id);
  EXPECT_TRUE(log.Has(Level::debug, "[FileToolEntry] Found fileId as string: " + ids + ", converted to int: " + ids));
  EXPECT_TRUE(log.Has(Level::debug, "[FileToolEntry] Found allowLinking=1 for fileId=" + ids));
  // The score 0.8766 set by Hit is logged with three decimals, hence 0.877.
  EXPECT_TRUE(log.Has(Level::debug, "[FileToolEntry] Processing file: guide.pdf, page: 4, allowLinking: 1, score: 0.877"))
      << log.Dump();
  EXPECT_TRUE(log.Has(Level::debug, "[FileToolEntry] allowLinking=1: Showing full file information for guide.pdf"));
  EXPECT_TRUE(log.Has(Level::debug, "[FileToolEntry] Added page link for file guide.pdf, page 4"));
}

TEST_F(FileEntryTest, NumericFileIdDropsItsFraction) {
  const auto id = AddFile(bot_.ID, 2);
  logger::LogCapture log;
  const std::string got = rag::FormatFileToolEntry(
      Hit({{"fileId", static_cast<double>(id) + 0.9}, {"filename", "a.pdf"}, {"page", 2}, {"text", "t"},
           {"url", "https://x.test/a.pdf"}}),
      bot_, *pool_);
  EXPECT_EQ(got, "Filename: a.pdf\nPage: 2\nText: t\n") << "allowLinking 2 shows details but no link";
  EXPECT_TRUE(log.Contains(Level::debug, "[FileToolEntry] Found fileId as float64: ")) << log.Dump();
}

TEST_F(FileEntryTest, SummaryPageIsNamedAndLinkedWithMinusOne) {
  const auto id = AddFile(bot_.ID, 1);
  const std::string got = rag::FormatFileToolEntry(
      Hit({{"fileId", id}, {"page", -1}, {"text", "Summary."}, {"url", "u"}}), bot_, *pool_);
  // Only the Page line turns -1 into a word; the link keeps the number in both its label and its
  // parameter. Without a filename in the payload, that line is left out.
  EXPECT_EQ(got, "Page: Summary\nText: Summary.\n[View Page -1](filepage://?url=u&page=-1)\n");
}

TEST_F(FileEntryTest, TextOnlyWhenNotLinkable) {
  const auto id = AddFile(bot_.ID, 0);
  const std::string got = rag::FormatFileToolEntry(
      Hit({{"fileId", id}, {"filename", "secret.pdf"}, {"page", 1}, {"text", "Body."}, {"url", "u"}}), bot_, *pool_);
  EXPECT_EQ(got, "Body.\n");
}

TEST_F(FileEntryTest, FileOfAnotherBotIsNotFound) {
  // The row allows linking but belongs to the next bot id, so a lookup by file id alone would
  // wrongly show the details.
  const auto id = AddFile(bot_.ID + 1, 1);
  logger::LogCapture log;
  const std::string got = rag::FormatFileToolEntry(
      Hit({{"fileId", id}, {"filename", "other.pdf"}, {"page", 1}, {"text", "Body."}}), bot_, *pool_);
  EXPECT_EQ(got, "Body.\n");
  EXPECT_TRUE(log.Contains(Level::debug, "[FileToolEntry] Could not find allowLinking for fileId " + std::to_string(id) + ": "))
      << log.Dump();
}

TEST_F(FileEntryTest, NullAllowLinkingCountsAsZero) {
  const auto id = AddFile(bot_.ID, std::nullopt);
  EXPECT_EQ(rag::FormatFileToolEntry(Hit({{"fileId", id}, {"filename", "n.pdf"}, {"text", "T"}}), bot_, *pool_),
            "T\n");
}

TEST_F(FileEntryTest, UnparsableFileIdGivesTextOnly) {
  logger::LogCapture log;
  // The whole string must be a number; accepting the leading 17 would look up an unrelated file.
  const std::string got =
      rag::FormatFileToolEntry(Hit({{"fileId", "17a"}, {"filename", "x.pdf"}, {"text", "T"}}), bot_, *pool_);
  EXPECT_EQ(got, "T\n");
  EXPECT_TRUE(log.Has(Level::debug, "[FileToolEntry] Could not parse fileId string '17a' as int: parsing \"17a\": invalid syntax"))
      << log.Dump();
}

TEST_F(FileEntryTest, MissingFileIdAndTextGivesNothing) {
  logger::LogCapture log;
  // A text that is not a string counts as absent, and the result is then fully empty, without even
  // a newline.
  EXPECT_EQ(rag::FormatFileToolEntry(Hit({{"filename", "x.pdf"}, {"text", 5}}), bot_, *pool_), "");
  EXPECT_TRUE(log.Has(Level::debug, "[FileToolEntry] No fileId found in payload, defaulting allowLinking to 0"));
  EXPECT_TRUE(log.Has(Level::debug, "[FileToolEntry] allowLinking=0: No text content found for file x.pdf"));
}

TEST_F(FileEntryTest, LongTextIsCutInBothForms) {
  const auto id = AddFile(bot_.ID, 1);
  const std::string text = std::string(301, 'x');
  EXPECT_EQ(rag::FormatFileToolEntry(Hit({{"fileId", id}, {"text", text}}), bot_, *pool_),
            "Text: " + std::string(300, 'x') + "...\n");
  // With no fileId the hit takes the bare text form, which applies the same 300-byte cut as the
  // labelled one.
  EXPECT_EQ(rag::FormatFileToolEntry(Hit({{"text", text}}), bot_, *pool_), std::string(300, 'x') + "...\n");
  EXPECT_EQ(rag::FormatFileToolEntry(Hit({{"text", std::string(300, 'x')}}), bot_, *pool_),
            std::string(300, 'x') + "\n");
}

}  // namespace
