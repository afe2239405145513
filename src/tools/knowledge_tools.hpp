// tools/knowledge_tools.hpp: the four knowledge-base tools (products, website
// pages, custom texts and FAQs, uploaded files).
//
// Each Run embeds the input text, searches one of the bot's Qdrant
// collections (rag::GetQdrant*) and writes the hits as plain, lightly
// marked-up text for the model. A bot without the collection gets the
// tool's nothing-found text; any other retrieval failure gives the failure
// text together with the error. Stateless; safe to run on many threads.
//
//   tools::QdrantTextTool tool;
//   tools::ToolResult r = tool.Run("opening hours", {bot, db::DB()});
//   if (r.error) logger::Error("...: %v", *r.error);
//   use(r.text);
#pragma once

#include <string>
#include <vector>

#include "rag/qdrant.hpp"
#include "tools/tool.hpp"

namespace tools {

class QdrantProductsTool final : public Tool {
 public:
  std::string Description() const override;
  std::string EngagementMessage(const std::string& args) const override;
  std::string Name() const override;
  ToolResult Run(const std::string& args, const ToolContext& ctx) const override;
};

class QdrantWebsiteTool final : public Tool {
 public:
  std::string Description() const override;
  std::string EngagementMessage(const std::string& args) const override;
  std::string Name() const override;
  ToolResult Run(const std::string& args, const ToolContext& ctx) const override;
};

class QdrantTextTool final : public Tool {
 public:
  std::string Description() const override;
  std::string EngagementMessage(const std::string& args) const override;
  std::string Name() const override;
  ToolResult Run(const std::string& args, const ToolContext& ctx) const override;
};

class QdrantFilesTool final : public Tool {
 public:
  std::string Description() const override;
  std::string EngagementMessage(const std::string& args) const override;
  std::string Name() const override;
  ToolResult Run(const std::string& args, const ToolContext& ctx) const override;
};

// The result texts built from hits, without any search; Run uses them after
// its retrieval. Exposed so the layouts can be checked on their own.
std::string FormatProducts(const std::vector<rag::QdrantResult>& hits);
std::string FormatWebsiteData(const std::vector<rag::QdrantResult>& hits);
std::string FormatTexts(const std::vector<rag::QdrantResult>& hits);
// Looks up each file's allowLinking in dbConn (see rag::FormatFileToolEntry).
std::string FormatFiles(const std::vector<rag::QdrantResult>& hits, const std::string& query,
                        const db::Bot& bot, db::Pool& dbConn);

// True when a retrieval error means "the bot has no such collection".
bool IsMissingCollection(const common::Error& err);

}  // namespace tools
