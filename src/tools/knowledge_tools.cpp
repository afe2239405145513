/*
 * Turns vector-search hits into text replies for the four knowledge tools. The Run methods share
 * one path: query rag with the input text and the bot's ID, log the hit count, settle errors and
 * empty results, then hand the remaining hits to the matching Format function. The product,
 * website and text tools settle those cases through one shared helper, while the file tool does it
 * inline with extra logging. Payload fields are read through tolerant accessors, so a missing or
 * wrongly typed field changes the layout instead of throwing. Nothing is kept between runs.
 */
#include "tools/knowledge_tools.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>

#include "logger/logger.hpp"
#include "rag/rag.hpp"

namespace tools {
namespace {

// A missing key, a non-string value and a payload that is not an object all come back as an empty
// string, so the formatters need only one emptiness test per field.
std::string TextOf(const nlohmann::json& payload, const char* key) {
  if (!payload.is_object()) return {};
  auto it = payload.find(key);
  return it != payload.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Keeps "absent" apart from a real 0, which matters for page numbers. Numeric strings are not
// converted: a price stored as "12.50" counts as absent.
std::optional<double> NumberOf(const nlohmann::json& payload, const char* key) {
  if (!payload.is_object()) return std::nullopt;
  auto it = payload.find(key);
  if (it != payload.end() && it->is_number()) return it->get<double>();
  return std::nullopt;
}

// Casting a double outside the int64 range is undefined behaviour, so NaN becomes 0 and
// out-of-range values are clamped to the nearest limit. Within range the fraction is dropped
// towards zero: 2.9 gives 2 and -2.9 gives -2.
std::int64_t TruncToInt(double v) {
  if (std::isnan(v)) return 0;
  // The bound is 2^63, one more than the largest int64. That maximum has no exact double, so the
  // test must be >= against the next representable value.
  if (v >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
  if (v <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

// Builds the result in a single pass and never rescans inserted text, so a replacement containing
// the search text cannot loop. The search text must not be empty, because the scan advances by its
// length.
void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  size_t start = 0, pos;
  while ((pos = s.find(from, start)) != std::string::npos) {
    out.append(s, start, pos - start);
    out.append(to);
    start = pos + from.size();
  }
  out.append(s, start, std::string::npos);
  s = std::move(out);
}

// What differs between the tools in the common frame.
struct Texts {
  // Used without an error, both for zero hits and for a missing collection.
  const char* nothing_found;
  // Returned together with the retrieval error.
  const char* failure;
};

constexpr Texts kProductTexts{"No matching products found.",
                              "Sorry, I couldn't retrieve product information right now."};
constexpr Texts kWebsiteTexts{"No relevant website data found.",
                              "Sorry, I couldn't retrieve website data right now."};
constexpr Texts kTextTexts{"No relevant FAQs or knowledge base entries found.",
                           "Sorry, I couldn't retrieve knowledge base information right now."};
// Read directly by QdrantFilesTool::Run, which does not go through Frame.
constexpr Texts kFileTexts{"No relevant file-based knowledge found.",
                           "Sorry, I couldn't retrieve file-based knowledge right now."};

// Steps 2 to 4 of every run: nothing (go on and build) or the finished result.
std::optional<ToolResult> Frame(const common::Result<std::vector<rag::QdrantResult>>& hits,
                                const Texts& t) {
  // The error test has to come first, since hits->empty() may only be called when a value is
  // present. A missing collection is treated as an ordinary empty result and its error is dropped.
  if (!hits) {
    if (IsMissingCollection(hits.error())) return ToolResult{t.nothing_found, std::nullopt};
    return ToolResult{t.failure, hits.error()};
  }
  if (hits->empty()) return ToolResult{t.nothing_found, std::nullopt};
  return std::nullopt;
}

// Lets the callers log a count before they have checked for an error; a failed retrieval is logged
// as 0.
size_t CountOf(const common::Result<std::vector<rag::QdrantResult>>& hits) {
  return hits ? hits->size() : 0;
}

}  // namespace

// Recognised by message wording alone, case-sensitively. If the retrieval code rewords either
// phrase, bots without a collection start getting the failure text and an error.
bool IsMissingCollection(const common::Error& err) {
  return err.message.find("doesn't exist") != std::string::npos ||
         err.message.find("API request failed with status 404") != std::string::npos;
}

// ---- products

std::string QdrantProductsTool::Description() const {
  return "Search for products in the catalog (e.g., TVs, laptops, etc.).";
}
std::string QdrantProductsTool::EngagementMessage(const std::string&) const {
  return "Let me look up relevant products for you...";
}
std::string QdrantProductsTool::Name() const { return "qdrant_products"; }

std::string FormatProducts(const std::vector<rag::QdrantResult>& hits) {
  // Counts all hits, so it applies to the whole list: with 10 hits every description stays
  // complete, with 11 each one over 250 bytes is shortened.
  const bool many = hits.size() > 10;
  std::string out;
  for (const auto& hit : hits) {
    const auto& p = hit.Payload;
    const std::string name = TextOf(p, "name");
    std::string description = TextOf(p, "description");
    const std::string link = TextOf(p, "link");
    // A missing or non-numeric price becomes 0 and is then shown as "To Be Quoted", just like a
    // real 0 or a negative price.
    const double price = NumberOf(p, "price").value_or(0);
    const double savings = NumberOf(p, "price_savings").value_or(0);

    out += "--- Product ---\n";
    if (!name.empty()) out += link.empty() ? name + "\n" : "[" + name + "](" + link + ")\n";
    if (!description.empty()) {
      // Line-break tags are replaced before the length check, so the 250 limit applies to the
      // cleaned text and a cut cannot split one of these tags. Only these three exact spellings
      // are handled.
      ReplaceAll(description, "<br>", " ");
      ReplaceAll(description, "<br />", " ");
      ReplaceAll(description, "<br/>", " ");
      // Long lists would crowd the model's context; keep each entry short.
      if (many && description.size() > 250) description = rag::CutText(description, 250);
      out += description + "\n";
    }
    out += price > 0 ? logger::Sprintf("Price: R %.2f\n", price) : std::string("Price: To Be Quoted\n");
    // The savings line appears only for a positive amount; 50 gives "On Sale: Yes | Price Savings:
    // R 50.00".
    if (savings > 0) out += logger::Sprintf("On Sale: Yes | Price Savings: R %.2f\n", savings);
    if (!link.empty()) out += "Product Link: " + link + "\n";
    out += "\n";
  }
  return out;
}

ToolResult QdrantProductsTool::Run(const std::string& args, const ToolContext& ctx) const {
  const db::Bot& bot = ctx.bot;
  db::Pool& dbConn = ctx.pool;
  auto hits = rag::GetQdrantProducts(dbConn, bot.ID, args, 0, 100);
  logger::Debug("[ToolRun] qdrant_products: Retrieved %d products for botID=%d", CountOf(hits), bot.ID);
  if (auto done = Frame(hits, kProductTexts)) return *done;
  std::string text = FormatProducts(*hits);
  logger::Debug("[ToolRun] qdrant_products: Returning %d products", hits->size());
  // Must stay ahead of the return, which moves the text away.
  logger::Debug("[ToolRun] qdrant_products: Returning %s", text);
  return ToolResult{std::move(text), std::nullopt};
}

// ---- website pages

std::string QdrantWebsiteTool::Description() const {
  return "Search for website data in the knowledge base (e.g., site content, info pages).";
}
std::string QdrantWebsiteTool::EngagementMessage(const std::string&) const {
  return "Let me check my website knowledge base for you...";
}
std::string QdrantWebsiteTool::Name() const { return "qdrant_website"; }

std::string FormatWebsiteData(const std::vector<rag::QdrantResult>& hits) {
  std::string out;
  for (const auto& hit : hits) {
    out += "--- Website Data ---\n";
    // A hit without a text field still produces its header, followed by blank lines.
    out += TextOf(hit.Payload, "text") + "\n\n";
  }
  return out;
}

ToolResult QdrantWebsiteTool::Run(const std::string& args, const ToolContext& ctx) const {
  const db::Bot& bot = ctx.bot;
  db::Pool& dbConn = ctx.pool;
  auto hits = rag::GetQdrantWebsiteData(dbConn, bot.ID, args, 0, 5);
  logger::Debug("[ToolRun] qdrant_website: Retrieved %d website entries for botID=%d", CountOf(hits), bot.ID);
  if (auto done = Frame(hits, kWebsiteTexts)) return *done;
  return ToolResult{FormatWebsiteData(*hits), std::nullopt};
}

// ---- custom texts, FAQs and corrections

std::string QdrantTextTool::Description() const {
  return "Search for custom texts, FAQs, and corrections in the knowledge base. Always run for corrections.";
}
std::string QdrantTextTool::EngagementMessage(const std::string&) const {
  return "Let me check for relevant text in my knowledge base...";
}
std::string QdrantTextTool::Name() const { return "qdrant_text"; }

std::string FormatTexts(const std::vector<rag::QdrantResult>& hits) {
  std::string out;
  for (const auto& hit : hits) {
    const std::string title = TextOf(hit.Payload, "title");
    const std::string content = TextOf(hit.Payload, "content");
    out += "--- Text ---\n";
    // Title and content are independent: either may be missing and the other is still written
    // under the header.
    if (!title.empty()) out += "**" + title + "**\n";
    if (!content.empty()) out += content + "\n";
    out += "\n";
  }
  return out;
}

ToolResult QdrantTextTool::Run(const std::string& args, const ToolContext& ctx) const {
  const db::Bot& bot = ctx.bot;
  db::Pool& dbConn = ctx.pool;
  // Built once, on first use, with thread-safe initialisation, and only read afterwards, so
  // concurrent runs can share it.
  static const std::vector<std::string> kTypes = {"faq", "corrections", "text"};
  auto hits = rag::GetQdrantTexts(dbConn, bot.ID, args, 0, kTypes, 5);
  logger::Debug("[ToolRun] qdrant_text: Retrieved %d text entries for botID=%d", CountOf(hits), bot.ID);
  if (auto done = Frame(hits, kTextTexts)) return *done;
  return ToolResult{FormatTexts(*hits), std::nullopt};
}

// ---- uploaded files

std::string QdrantFilesTool::Description() const {
  return "Search for file-based knowledge (documents, summaries, pages) in the knowledge base. Each page "
         "result includes its previous and next page as context if available.";
}
std::string QdrantFilesTool::EngagementMessage(const std::string&) const {
  return "Let me check for relevant documents and files in my knowledge base...";
}
std::string QdrantFilesTool::Name() const { return "qdrant_files"; }

// Works in two passes: the first indexes every hit by file and page, the second writes the hits in
// their original order with neighbouring pages attached. Neighbours come only from the hits
// themselves; no further search is made. With pages 4, 5 and 9 of one file, the entry for 4 also
// shows 5 as next, the entry for 5 shows 4 as previous, and 9 stands alone.
std::string FormatFiles(const std::vector<rag::QdrantResult>& hits, const std::string& query,
                        const db::Bot& bot, db::Pool& dbConn) {
  logger::Debug("[QdrantFilesTool] Processing %d files for query: %s", hits.size(), query);
  // file name -> page -> hit; a later hit for the same page replaces an earlier one.
  std::map<std::string, std::map<std::int64_t, const rag::QdrantResult*>> index;
  for (const auto& hit : hits) {
    auto page = NumberOf(hit.Payload, "page");
    // Hits without a numeric page are left out, here and in the second pass alike.
    if (!page) continue;
    // Stores a pointer into hits, which stays valid because the vector is not changed during this
    // call.
    index[TextOf(hit.Payload, "filename")][TruncToInt(*page)] = &hit;
  }
  logger::Debug("[QdrantFilesTool] Grouped files into %d unique files", index.size());

  std::string out;
  for (const auto& hit : hits) {
    auto pageNumber = NumberOf(hit.Payload, "page");
    if (!pageNumber) continue;
    const std::string filename = TextOf(hit.Payload, "filename");
    const std::int64_t page = TruncToInt(*pageNumber);
    // The entry already exists, because the first pass filed this same hit under the same name;
    // the index is complete by now, so a neighbour is found even if it comes later in hits.
    const auto& pages = index[filename];

    logger::Debug("[QdrantFilesTool] Formatting main page for file: %s, page: %d", filename, page);
    out += "--- File ---\n";
    out += rag::FormatFileToolEntry(hit, bot, dbConn);
    // TruncToInt can clamp to the int64 limits, where page - 1 here or page + 1 below would
    // overflow, which is undefined for signed integers.
    if (page > std::numeric_limits<std::int64_t>::min()) {
      if (auto it = pages.find(page - 1); it != pages.end()) {
        logger::Debug("[QdrantFilesTool] Adding previous page for file: %s, page: %d", filename, page - 1);
        out += "\n[Previous Page]\n";
        out += rag::FormatFileToolEntry(*it->second, bot, dbConn);
      }
    }
    if (page < std::numeric_limits<std::int64_t>::max()) {
      if (auto it = pages.find(page + 1); it != pages.end()) {
        logger::Debug("[QdrantFilesTool] Adding next page for file: %s, page: %d", filename, page + 1);
        out += "\n[Next Page]\n";
        out += rag::FormatFileToolEntry(*it->second, bot, dbConn);
      }
    }
    out += "\n\n";
  }
  logger::Debug("[QdrantFilesTool] Generated result with %d characters", out.size());
  return out;
}

ToolResult QdrantFilesTool::Run(const std::string& args, const ToolContext& ctx) const {
  const db::Bot& bot = ctx.bot;
  db::Pool& dbConn = ctx.pool;
  logger::Debug("[QdrantFilesTool] Starting file search with query: %s for botID: %d", args, bot.ID);
  auto hits = rag::GetQdrantFiles(dbConn, bot.ID, args, 0, 10);
  logger::Debug("[QdrantFilesTool] Retrieved %d file entries for botID=%d", CountOf(hits), bot.ID);
  // Makes the same decisions as Frame, written out so each outcome gets its own log line. A change
  // to Frame's rules has to be repeated here.
  if (!hits) {
    if (IsMissingCollection(hits.error())) {
      logger::Debug("[QdrantFilesTool] No file collection found for botID=%d", bot.ID);
      return ToolResult{kFileTexts.nothing_found, std::nullopt};
    }
    logger::Error("[QdrantFilesTool] Error retrieving files: %v", hits.error());
    return ToolResult{kFileTexts.failure, hits.error()};
  }
  if (hits->empty()) {
    logger::Debug("[QdrantFilesTool] No files found for query: %s", args);
    return ToolResult{kFileTexts.nothing_found, std::nullopt};
  }
  return ToolResult{FormatFiles(*hits, args, bot, dbConn), std::nullopt};
}

}  // namespace tools
