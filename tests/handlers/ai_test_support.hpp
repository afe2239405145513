// Shared pieces of the answer-generation tests: a scripted tool, a recording
// sleep, the events a widget would parse back, the stored assistant turns,
// and a fixture wiring the generation to the Gemini stand-in, a registry of
// test tools and the real database.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/pool.hpp"
#include "db/testdb.hpp"
#include "fakes/gemini_fake.hpp"
#include "geminiutil/gemini_client.hpp"
#include "handlers/ai.hpp"
#include "handlers/ai_internal.hpp"
#include "http/recorder.hpp"
#include "logger/logger.hpp"
#include "support/scoped_settings.hpp"
#include "tools/registry.hpp"

namespace handlers::testing_support {

using namespace std::chrono_literals;

// A tool whose answer is scripted; records every input it was run with.
class ScriptedTool : public tools::Tool {
 public:
  ScriptedTool(std::string name, std::string result, std::optional<common::Error> error = std::nullopt)
      : name_(std::move(name)), result_(std::move(result)), error_(std::move(error)) {}

  std::string Description() const override { return "Test tool " + name_ + "."; }
  std::string EngagementMessage(const std::string&) const override { return "Working on " + name_ + "..."; }
  std::string Name() const override { return name_; }
  tools::ToolResult Run(const std::string& args, const tools::ToolContext&) const override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      inputs_.push_back(args);
    }
    if (during_) during_();
    if (answer_) return {answer_(args), error_};
    return {result_, error_};
  }

  std::vector<std::string> Inputs() const {
    std::lock_guard<std::mutex> lock(mu_);
    return inputs_;
  }
  // Runs inside Run (for example to hold two tasks at the same moment).
  void During(std::function<void()> fn) { during_ = std::move(fn); }
  // Answers each input with its own text instead of the fixed result.
  void Answer(std::function<std::string(const std::string&)> fn) { answer_ = std::move(fn); }

 private:
  std::string name_;
  std::string result_;
  std::optional<common::Error> error_;
  std::function<void()> during_;
  std::function<std::string(const std::string&)> answer_;
  mutable std::mutex mu_;
  mutable std::vector<std::string> inputs_;  // guarded by mu_
};

// Records every wait instead of sleeping. Thread-safe.
class RecordingSleep {
 public:
  void operator()(std::chrono::milliseconds d) {
    std::lock_guard<std::mutex> lock(mu_);
    waits_.push_back(d);
  }
  std::vector<std::chrono::milliseconds> Waits() const {
    std::lock_guard<std::mutex> lock(mu_);
    return waits_;
  }
  // The waits that are not the 80 ms pauses after tool events.
  std::vector<std::chrono::milliseconds> RetryWaits() const {
    std::vector<std::chrono::milliseconds> out;
    for (auto d : Waits()) {
      if (d != 80ms) out.push_back(d);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::chrono::milliseconds> waits_;
};

// One frame of the stream as the widget reads it.
struct Event {
  std::string raw;   // the text after "data: "
  bool json = false;
  std::string type, tool, message;
  bool hasTool = false;

  std::string Key() const {  // "type/tool" for order checks
    return json ? type + (hasTool ? "/" + tool : "") : "plain";
  }
};

inline std::vector<Event> ParseEvents(const std::string& body) {
  std::vector<Event> out;
  size_t pos = 0;
  while (pos < body.size()) {
    size_t end = body.find("\n\n", pos);
    if (end == std::string::npos) {
      ADD_FAILURE() << "unterminated frame: " << body.substr(pos);
      break;
    }
    std::string frame = body.substr(pos, end - pos);
    pos = end + 2;
    Event ev;
    if (!frame.starts_with("data: ")) {
      ADD_FAILURE() << "frame without data prefix: " << frame;
      continue;
    }
    ev.raw = frame.substr(6);
    if (ev.raw.starts_with("{\"type\":")) {
      auto j = nlohmann::json::parse(ev.raw, nullptr, false);
      if (!j.is_discarded()) {
        ev.json = true;
        ev.type = j.value("type", "");
        ev.hasTool = j.contains("tool");
        ev.tool = j.value("tool", "");
        ev.message = j.value("message", "");
      }
    }
    out.push_back(std::move(ev));
  }
  return out;
}

inline std::vector<std::string> Keys(const std::vector<Event>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.Key());
  return out;
}

struct StoredTurn {
  std::string role, message;
  std::int64_t prompt = 0, completion = 0, total = 0, lowq = 0;
};

inline std::vector<StoredTurn> StoredTurns(const std::string& chatID, std::int64_t botID) {
  std::vector<StoredTurn> out;
  auto rows = db::DB().Query(
      "SELECT role, message, promptTokens, completionTokens, totalTokens, lowq FROM aiChatBotLogs "
      "WHERE chatId = ? AND chatBotId = ? ORDER BY aiChatBotLogsId",
      {db::Param::Text(chatID), db::Param::Int(botID)});
  if (!rows) {
    ADD_FAILURE() << rows.error().message;
    return out;
  }
  db::Row row;
  while (true) {
    auto more = rows->Next(row);
    if (!more) {
      ADD_FAILURE() << more.error().message;
      break;
    }
    if (!*more) break;
    StoredTurn t;
    t.role = row.Text(0).value_or("");
    t.message = row.OptionalText(1).value_or("");
    t.prompt = row.Int(2).value_or(-1);
    t.completion = row.Int(3).value_or(-1);
    t.total = row.Int(4).value_or(-1);
    t.lowq = row.Int(5).value_or(-1);
    out.push_back(std::move(t));
  }
  return out;
}

inline std::string UniqueChatID() {
  static std::atomic<int> n{0};
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return std::string("gen-") + (info ? info->name() : "x") + "-" +
         std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + "-" +
         std::to_string(n++);
}

// Wires one turn of generation to the stand-in, test tools and the database.
class GenerationTest : public ::testing::Test {
 protected:
  static constexpr std::int64_t kBotID = 4242;

  void SetUp() override {
    // The test process's own database (testdb), opened once for the whole
    // binary however many suites use it.
    VELTO_REQUIRE_DB();
    geminiSettings.emplace([this](geminiutil::Settings& s) {
      s = geminiutil::Settings{};
      s.apiKey = "test-key";
      s.baseURL = gemini.BaseURL();
    });
    client = std::make_shared<const geminiutil::Client>(
        geminiutil::ClientOptions{.APIKey = "test-key", .BaseURL = gemini.BaseURL(), .StallTimeout = 10s});
    env.sleep = [this](std::chrono::milliseconds d) { sleeps(d); };
    env.client = [this]() -> common::Result<geminiutil::ClientPtr> {
      if (clientError) return std::unexpected(*clientError);
      return client;
    };
    env.registry = &registry;
    env.pool = []() -> db::Pool& { return db::DB(); };
    env.directLimits = {10s, 10s};
    bot.ID = kBotID;
    bot.Name = "Test Bot";
    chatID = UniqueChatID();
  }

  std::shared_ptr<ScriptedTool> AddTool(const std::string& name, const std::string& result,
                                        std::optional<common::Error> error = std::nullopt) {
    auto t = std::make_shared<ScriptedTool>(name, result, std::move(error));
    registry.Register(t);
    return t;
  }

  void Generate(const std::vector<AIMessage>& messages, const std::vector<std::string>& core = {},
                const std::vector<std::string>& optional = {}) {
    GenerateAIResponseStreamWith(env, w, messages, bot, chatID, kBotID, core, optional);
  }

  std::vector<Event> Events() const { return ParseEvents(w.Body()); }
  std::vector<StoredTurn> Stored() const { return StoredTurns(chatID, kBotID); }
  std::vector<fakes::GeminiRequest> Requests() const { return gemini.Requests(); }

  static std::vector<AIMessage> Conversation(const std::string& visitorText) {
    return {{"system", "You are the bot."}, {"user", "Earlier question"}, {"assistant", "Earlier answer"},
            {"user", visitorText}};
  }

  fakes::GeminiFake gemini;
  // The model settings the direct fallback and GetGeminiModel read.
  std::optional<support::GeminiSettings> geminiSettings;
  tools::ToolRegistry registry;
  http::ResponseRecorder w;
  RecordingSleep sleeps;
  GenerationEnv env;
  geminiutil::ClientPtr client;
  std::optional<common::Error> clientError;
  db::Bot bot;
  std::string chatID;
  logger::LogCapture logs;
};

}  // namespace handlers::testing_support
