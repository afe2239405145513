// tools/tool.hpp: the shape every tool has, and the name-keyed registry.
//
// A tool turns one request's input text into finished text for the model.
// Tools keep no state; one instance of each is shared by all requests and
// may run on many threads at once.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "db/bot.hpp"
#include "geminiutil/gemini_client.hpp"

namespace db {
class Pool;
}

namespace tools {

// What a run produced. `text` is always the finished words for the model;
// `error` is set only by the knowledge-base tools on a retrieval failure.
struct ToolResult {
  std::string text;
  std::optional<common::Error> error;
};

// What a run may use besides its input text; tools reach for nothing else
// but their modules' settings put in force at start-up (mail server,
// availability proxy).
struct ToolContext {
  const db::Bot& bot;
  db::Pool& pool;  // the shared pool the caller was handed
  // The model client, for the tools that ask the model (the shared one by default).
  std::function<common::Result<geminiutil::ClientPtr>()> client = [] { return geminiutil::GetGeminiClient(); };
  // What the e-mail tool may read back and send per chat (the chat's
  // limits; the defaults are the service's).
  std::size_t historyTurnBytes = kDefaultHistoryTurnBytes;
  std::size_t mailsPerChatHour = kDefaultMailsPerChatHour;  // 0: no limit

  static constexpr std::size_t kDefaultHistoryTurnBytes = 16 * 1024;
  static constexpr std::size_t kDefaultMailsPerChatHour = 3;
};

class Tool {
 public:
  virtual ~Tool() = default;
  virtual std::string Description() const = 0;
  virtual std::string EngagementMessage(const std::string& args) const = 0;
  virtual std::string Name() const = 0;
  virtual ToolResult Run(const std::string& args, const ToolContext& ctx) const = 0;
};

using ToolPtr = std::shared_ptr<const Tool>;

}  // namespace tools
