#include "rag/rag.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#include "db/pool.hpp"
#include "logger/logger.hpp"

namespace rag {
namespace {

// The pointer leads into payload and is valid only while that object lives unchanged. A member
// holding JSON null gives a non-null pointer, so callers still check the type.
const nlohmann::json* Member(const nlohmann::json& payload, const char* key) {
  if (!payload.is_object()) return nullptr;
  auto it = payload.find(key);
  return it == payload.end() ? nullptr : &*it;
}

std::string TextMember(const nlohmann::json& payload, const char* key) {
  const auto* v = Member(payload, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// Text is not converted: a page stored as "3" counts as absent.
std::optional<double> NumberMember(const nlohmann::json& payload, const char* key) {
  const auto* v = Member(payload, key);
  if (v && v->is_number()) return v->get<double>();
  return std::nullopt;
}

// A whole decimal integer with an optional sign and nothing else.
common::Result<std::int64_t> ParseWholeInt(const std::string& s) {
  std::string_view digits(s);
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  const std::string quoted = logger::Quote(s);
  if (digits.empty()) return common::InvalidArgument("parsing " + quoted + ": invalid syntax");
  // Every character is checked first because std::from_chars stops at the first bad one and would
  // read "12a" as 12.
  for (char c : digits) {
    if (c < '0' || c > '9') return common::InvalidArgument("parsing " + quoted + ": invalid syntax");
  }
  // The magnitude is unsigned because that of the smallest value, 2^63, does not fit in a signed
  // 64-bit integer.
  std::uint64_t mag = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), mag);
  (void)ptr;
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  if (ec != std::errc() || mag > limit) {
    return common::InvalidArgument("parsing " + quoted + ": value out of range");
  }
  // Subtracting in unsigned arithmetic wraps without overflow: for 5 it gives 2^64 - 5, which
  // converts to -5. This also works for 2^63.
  return negative ? static_cast<std::int64_t>(0 - mag) : static_cast<std::int64_t>(mag);
}

// Drops the fraction towards zero (3.9 gives 3, -3.9 gives -3). Casting NaN or a value outside the
// range is undefined in C++, so these are handled first: NaN gives 0, the others the nearest
// limit.
std::int64_t TruncToInt(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
  if (v <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

// File and bot must both match, so the id of another bot's file ends as "no rows in result set".
common::Result<std::int64_t> LookupAllowLinking(db::Pool& pool, std::int64_t fileID, std::int64_t botID) {
  static const std::string kSelect =
      "SELECT allowLinking FROM aiChatBotFiles WHERE aiChatBotFilesId = ? AND botId = ?";
  auto rows = pool.Query(kSelect, {db::Param::Int(fileID), db::Param::Int(botID)});
  if (!rows) return std::unexpected(rows.error());
  db::Row row;
  // Two outcomes are packed here: an error of the read itself, and a false value when there is no
  // row.
  auto more = rows->Next(row);
  if (!more) return std::unexpected(more.error());
  if (!*more) return common::NotFound("no rows in result set");
  return row.Int(0);  // NULL is an error here too
}

}  // namespace

void Init(const EmbeddingsSettings& embeddings, const QdrantSettings& qdrant) {
  InitEmbeddings(embeddings);
  InitQdrant(qdrant);
  logger::Info("RAG system initialized");
}

// max counts bytes, and the three dots come on top of it. Cutting "caféx" at 4 would split the
// two-byte "é", so end moves back to 3 and the result is "caf...".
std::string CutText(std::string_view text, size_t max) {
  if (text.size() <= max) return std::string(text);
  size_t end = max;
  // Back off to the start of the character the cut would split.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end)) + "...";
}

std::string FormatFileToolEntry(const QdrantResult& file, const db::Bot& bot) {
  return FormatFileToolEntry(file, bot, db::DB());
}

std::string FormatFileToolEntry(const QdrantResult& file, const db::Bot& bot, db::Pool& pool) {
  const nlohmann::json& p = file.Payload;

  std::optional<std::int64_t> fileID;
  if (const auto* v = Member(p, "fileId")) {
    // The id may be text or a number: "42" and 42.0 both give 42. The text "42.0" is refused,
    // which leaves fileID empty and skips the lookup.
    if (v->is_string()) {
      const std::string s = v->get<std::string>();
      auto n = ParseWholeInt(s);
      if (n) {
        logger::Debug("[FileToolEntry] Found fileId as string: %s, converted to int: %d", s, *n);
        fileID = *n;
      } else {
        logger::Debug("[FileToolEntry] Could not parse fileId string '%s' as int: %v", s, n.error());
      }
    } else if (v->is_number()) {
      const double f = v->get<double>();
      fileID = TruncToInt(f);
      logger::Debug("[FileToolEntry] Found fileId as float64: %.0f, converted to int: %d", f, *fileID);
    }
  }

  // Stays 0, the text-only form, unless the lookup succeeds.
  std::int64_t allowLinking = 0;
  if (fileID) {
    auto found = LookupAllowLinking(pool, *fileID, bot.ID);
    if (found) {
      allowLinking = *found;
      logger::Debug("[FileToolEntry] Found allowLinking=%d for fileId=%d", allowLinking, *fileID);
    } else {
      logger::Debug("[FileToolEntry] Could not find allowLinking for fileId %d: %v", *fileID, found.error());
    }
  } else {
    logger::Debug("[FileToolEntry] No fileId found in payload, defaulting allowLinking to 0");
  }

  const std::string filename = TextMember(p, "filename");
  // Optional, so that an absent page differs from page 0; only the log line merges the two.
  const std::optional<double> page = NumberMember(p, "page");
  const std::string type = TextMember(p, "type");
  const std::string text = TextMember(p, "text");
  const std::string url = TextMember(p, "url");
  logger::Debug("[FileToolEntry] Processing file: %s, page: %.0f, allowLinking: %d, score: %.3f",
                filename, page.value_or(0), allowLinking, file.Score);

  // Any value other than 0 gives the full description, but the page link below needs exactly 1:
  // with 2 the details appear without a link.
  if (allowLinking != 0) {
    logger::Debug("[FileToolEntry] allowLinking=1: Showing full file information for %s", filename);
    std::string out;
    if (!filename.empty()) out += "Filename: " + filename + "\n";
    if (page) {
      // Page -1 marks a summary rather than a real page.
      out += *page == -1 ? std::string("Page: Summary\n") : logger::Sprintf("Page: %.0f\n", *page);
    }
    if (!type.empty()) out += "Type: " + type + "\n";
    if (!text.empty()) out += "Text: " + CutText(text, 300) + "\n";
    if (allowLinking == 1 && !url.empty() && page) {
      const std::string pageText = logger::Sprintf("%.0f", *page);
      out += logger::Sprintf("[View Page %s](filepage://?url=%s&page=%s)\n", pageText, url, pageText);
      logger::Debug("[FileToolEntry] Added page link for file %s, page %s", filename, pageText);
    }
    return out;
  }

  // Here the filename goes to the log only, not into the returned text. Without text the result is
  // an empty string.
  if (!text.empty()) {
    std::string cut = CutText(text, 300);
    logger::Debug("[FileToolEntry] allowLinking=0: Showing only text content for file %s", filename);
    return cut + "\n";
  }
  logger::Debug("[FileToolEntry] allowLinking=0: No text content found for file %s", filename);
  return {};
}

}  // namespace rag
