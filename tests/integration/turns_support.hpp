// integration/turns_support.hpp: helpers for the tool-turn tests, on top of
// service_fixture.hpp: the event sequence of a turn, the tool results the
// Gemini stand-in received (as "Tool result for ..." entries in the manual
// mode, as function responses in the automatic mode), a bot's file row and
// the vector searches Qdrant saw.
//
// Not thread-safe; one test drives it.
//
//   auto turn = itest::PostTurn(svc.Port(), itest::TurnBody(bot, chat, "Hi"));
//   EXPECT_EQ(itest::Sequence(turn)[0], "engagement/qdrant_text");
//   auto text = itest::ManualToolResult(up.StreamRequests().back(), "qdrant_text");
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "integration/service_fixture.hpp"

namespace itest {

// "type/tool" per JSON event ("type" alone without a tool), in order.
inline std::vector<std::string> Sequence(const TurnResult& turn) {
  std::vector<std::string> out;
  for (const auto& e : turn.events) {
    if (!e.IsJSON()) {
      out.push_back("plain:" + e.data);
      continue;
    }
    out.push_back(e.tool.empty() ? e.type : e.type + "/" + e.tool);
  }
  return out;
}

// The message of the first event of this type and tool; nullopt when none.
inline std::optional<std::string> EventMessage(const TurnResult& turn, const std::string& type,
                                               const std::string& tool) {
  for (const auto& e : turn.events) {
    if (e.type == type && e.tool == tool) return e.message;
  }
  return std::nullopt;
}

// The messages of the "ai_response" events, in order.
inline std::vector<std::string> Answers(const TurnResult& turn) {
  std::vector<std::string> out;
  for (const auto& e : turn.events) {
    if (e.type == "ai_response") out.push_back(e.message);
  }
  return out;
}

// The text of a content's first text part, "" when it has none.
inline std::string ContentText(const nlohmann::json& content) {
  if (!content.is_object() || !content.contains("parts")) return "";
  for (const auto& p : content["parts"]) {
    if (p.is_object() && p.contains("text") && p["text"].is_string()) return p["text"];
  }
  return "";
}

// The manual mode's tool result for `tool` in an answer request: the text
// after "Tool result for <tool>:\n" of the content that starts with it.
inline std::optional<std::string> ManualToolResult(const fakes::GeminiRequest& r, const std::string& tool) {
  const std::string prefix = "Tool result for " + tool + ":\n";
  for (const auto& t : r.Texts()) {
    if (t.rfind(prefix, 0) == 0) return t.substr(prefix.size());
  }
  return std::nullopt;
}

// The automatic mode's function responses in a request, as {name, result}.
inline std::vector<std::pair<std::string, std::string>> FunctionResponses(const fakes::GeminiRequest& r) {
  std::vector<std::pair<std::string, std::string>> out;
  if (!r.body.is_object() || !r.body.contains("contents")) return out;
  for (const auto& c : r.body["contents"]) {
    if (!c.is_object() || !c.contains("parts")) continue;
    for (const auto& p : c["parts"]) {
      if (!p.is_object() || !p.contains("functionResponse")) continue;
      const auto& f = p["functionResponse"];
      std::string result;
      if (f.contains("response") && f["response"].is_object() && f["response"].contains("result") &&
          f["response"]["result"].is_string()) {
        result = f["response"]["result"];
      }
      out.push_back({f.value("name", ""), result});
    }
  }
  return out;
}

// The unary requests whose text holds `marker` (the prompts tell them apart).
inline std::vector<fakes::GeminiRequest> UnaryRequestsWith(Upstreams& up, const std::string& marker) {
  std::vector<fakes::GeminiRequest> out;
  for (auto& r : up.Gemini().Requests()) {
    if (r.method == "generateContent" && JoinedTexts(r).find(marker) != std::string::npos) out.push_back(r);
  }
  return out;
}

// The id of the bot's (one) file row.
inline std::int64_t FileRowID(db::Pool& pool, std::int64_t botID) {
  auto v = pool.QueryOptionalText("SELECT aiChatBotFilesId FROM aiChatBotFiles WHERE botId = ?",
                                  {db::Param::Int(botID)});
  EXPECT_TRUE(v && *v) << "no file row for bot " << botID;
  if (!v || !*v) return 0;
  return std::stoll(**v);
}

// One search Qdrant saw: the collection and the query vector.
struct Search {
  std::string collection;
  std::vector<double> vector;
  nlohmann::json body;
};

inline std::vector<Search> Searches(fakes::QdrantFake& q) {
  std::vector<Search> out;
  for (const auto& r : q.Requests()) {
    const std::string head = "/collections/", tail = "/points/search";
    if (r.path.rfind(head, 0) != 0 || !r.path.ends_with(tail)) continue;
    Search s;
    s.collection = r.path.substr(head.size(), r.path.size() - head.size() - tail.size());
    s.body = nlohmann::json::parse(r.body, nullptr, false);
    if (s.body.is_object() && s.body.contains("vector") && s.body["vector"].is_array()) {
      for (const auto& x : s.body["vector"]) s.vector.push_back(x.get<double>());
    }
    out.push_back(std::move(s));
  }
  return out;
}

inline std::vector<std::string> Collections(const std::vector<Search>& searches) {
  std::vector<std::string> out;
  for (const auto& s : searches) out.push_back(s.collection);
  std::sort(out.begin(), out.end());
  return out;
}

// The estimates the driver stores: (bytes + 3) / 4.
inline std::int64_t TokenEstimate(std::size_t bytes) { return static_cast<std::int64_t>((bytes + 3) / 4); }

}  // namespace itest
