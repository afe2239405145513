// The two answer sources that do not go through the model client: the canned
// Markdown stream for widget tests, and the direct streaming request to the
// Gemini API with its own retries and plain error lines.
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "geminiutil/stream.hpp"
#include "handlers/ai_internal.hpp"
#include "http/client.hpp"
#include "common/env.hpp"
#include "logger/logger.hpp"

namespace handlers {

std::vector<std::string> cannedMarkdownChunks() {
  return {
      "# Welcome to Velto Chat\n\n",
      "Here is a **test** of streaming markdown.\n\n",
      "- Item 1\n",
      "- Item 2\n",
      "- Item 3\n\n",
      "[Visit our site](" + std::string(kOperatorSiteURL) + ")\n\n",
      "> This is a blockquote.\n\n",
      "---\n\n",
      "Thank you!",
  };
}

// Each growing text goes out as an "ai_response" event: raw Markdown with
// blank lines cannot be one event that both an event-stream client and the
// widget's reader (which keeps everything after the first "data: ") read back.
void streamCannedMarkdown(Turn& turn) {
  std::string text;
  for (const auto& chunk : cannedMarkdownChunks()) {
    text += chunk;
    turn.events.PlainLine(text);
    turn.env.sleep(kCannedChunkPause);
    if (turn.events.Writer().Cancelled()) break;
  }
  recordAssistantTurn(turn, AnswerSource::cannedStream, text, "");
}

namespace {

// The request address must not carry control characters; anything else is
// for the server to judge.
bool validURL(const std::string& url) {
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return url.starts_with("http://") || url.starts_with("https://");
}

// One response object of the direct request: only candidates[0].content.parts
// with their text and thought flag matter. A member of the wrong type makes
// the object undecodable.
common::Status decodeDirectChunk(const std::string& raw, geminiutil::GenerateContentResponse& out) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(raw);
  } catch (const nlohmann::json::exception& e) {
    return common::InvalidArgument(e.what());
  }
  auto typeError = [](const char* what) {
    return common::InvalidArgument(std::string("cannot decode ") + what);
  };
  if (!j.is_object()) return typeError("response: not an object");
  auto cands = j.find("candidates");
  if (cands == j.end() || cands->is_null()) return common::Ok();
  if (!cands->is_array()) return typeError("candidates: not a list");
  for (const auto& c : *cands) {
    geminiutil::Candidate cand;
    if (!c.is_null()) {
      if (!c.is_object()) return typeError("candidate: not an object");
      auto content = c.find("content");
      if (content != c.end() && !content->is_null()) {
        if (!content->is_object()) return typeError("content: not an object");
        geminiutil::Content ct;
        auto parts = content->find("parts");
        if (parts != content->end() && !parts->is_null()) {
          if (!parts->is_array()) return typeError("parts: not a list");
          for (const auto& p : *parts) {
            geminiutil::Part part;
            if (!p.is_null()) {
              if (!p.is_object()) return typeError("part: not an object");
              auto text = p.find("text");
              if (text != p.end() && !text->is_null()) {
                if (!text->is_string()) return typeError("text: not a string");
                part.Text = text->get<std::string>();
              }
              auto thought = p.find("thought");
              if (thought != p.end() && !thought->is_null()) {
                if (!thought->is_boolean()) return typeError("thought: not a flag");
                part.Thought = thought->get<bool>();
              }
            }
            ct.Parts.push_back(std::move(part));
          }
        }
        cand.Content = std::move(ct);
      }
    }
    out.Candidates.push_back(std::move(cand));
  }
  return common::Ok();
}

struct AttemptOutcome {
  std::string answer;
  bool retry = false;
  bool sendFailed = false;  // the driver ends without another word
};

// One exchange. The status arrives before the body: a 200 body is read as
// response objects one by one as they arrive, any other body is collected
// for the error line.
AttemptOutcome directAttempt(Turn& turn, const http::ClientRequest& base, const std::string& key,
                             int attempt, std::string& reasoning) {
  AttemptOutcome out;
  std::vector<std::string> kept;
  std::string errorBody;
  long status = 0;
  PartCollector collect{turn, out.answer, reasoning,
                        [&turn] { streamSSE(turn.events, "tool_result", ""); }, true};

  auto handleObject = [&](const std::string& raw) {
    logger::Debug("[AIStream] Raw Gemini stream chunk: %s", raw);
    // Raw chunks are only needed for the empty-stream log line; once text
    // has come they are dropped, so a long answer is not held twice.
    if (out.answer.empty()) kept.push_back(raw);
    geminiutil::GenerateContentResponse r;
    if (auto st = decodeDirectChunk(raw, r); !st) {
      logger::Error("[AIStream] Error unmarshaling Gemini stream chunk: %v", st.error());
      return;
    }
    collect.Collect(r);
    if (!out.answer.empty() && !kept.empty()) std::vector<std::string>().swap(kept);
  };

  geminiutil::JSONObjectReader reader;
  http::ClientRequest req = base;
  req.on_status = [&](long s) {
    status = s;
    return true;
  };
  req.on_data = [&](std::string_view bytes) {
    if (status != 200) {
      errorBody.append(bytes);
      return true;
    }
    for (const auto& raw : reader.Feed(bytes)) handleObject(raw);
    return !turn.events.Writer().Cancelled();
  };

  auto res = http::Do(req);
  if (status == 0) {  // no answer at all: the request never got through
    logger::Error("Error sending request to Gemini: %v",
                  geminiutil::MaskSecret(res ? std::string("no response") : res.error().message, key));
    turn.events.PlainLine("Failed to contact AI service.");
    out.sendFailed = true;
    return out;
  }

  if (status == 200) {
    // A broken or cut-off body ends the reading as its end would; so does
    // the shutdown, which stops reading.
    if (turn.events.Writer().Cancelled()) {
      logger::Info("[AIStream] Stopped reading the answer for the shutdown after %d chars", out.answer.size());
    } else if (!res) {
      logger::Error("[AIStream] Error decoding Gemini stream chunk: %v",
                    geminiutil::MaskSecret(res.error().message, key));
    } else if (!reader.Pending().empty()) {
      logger::Error("[AIStream] Error decoding Gemini stream chunk: %v", "unexpected EOF");
    }
    logger::Debug("[AIStream] Gemini streaming completed (EOF)");
    if (!out.answer.empty()) return out;
    logger::Error(
        "[AIStream] Gemini streaming completed but no text was received (attempt %d/%d). Check "
        "upstream API and prompt.",
        attempt, kMaxAttempts);
    if (!kept.empty()) {
      std::string joined;
      for (size_t i = 0; i < kept.size(); ++i) {
        if (i > 0) joined += "\n---\n";
        joined += kept[i];
      }
      logger::Error("[AIStream] Empty-stream raw payload: %s", joined);
    }
    if (attempt < kMaxAttempts) {
      logger::Info("[AIStream] Retrying empty Gemini stream via REST API...");
      out.retry = true;
    }
    return out;
  }

  // An error body cut short is judged by its status all the same.
  logger::Error("Gemini API error (status %d): %s", status, errorBody);
  if (status != 500 && status != 503) {
    turn.events.PlainLine("AI service error. Please try again.");
  } else if (attempt < kMaxAttempts) {
    logger::Info("Retryable API error detected, attempting retry...");
    out.retry = true;
  } else {
    turn.events.PlainLine("AI service is temporarily unavailable. Please try again in a moment.");
  }
  return out;
}

}  // namespace

void streamDirectFallback(Turn& turn) {
  const auto messages = BuildGeminiMessages(turn.messages);

  const std::string key = common::Getenv("GOOGLE_API_KEY");
  if (key.empty()) {
    logger::Error("GOOGLE_API_KEY is not set in environment");
    turn.events.PlainLine("AI service is not configured.");
    return;
  }

  std::string body;
  try {
    body = "{\"contents\":" + geminiMessagesJSON(messages) +
           ",\"generationConfig\":{\"temperature\":1,\"topP\":0.95,\"topK\":40,"
           "\"maxOutputTokens\":1400}}";
  } catch (const std::exception& e) {
    logger::Error("Error marshaling Gemini request body: %v", std::string(e.what()));
    turn.events.PlainLine("Failed to prepare AI request.");
    return;
  }

  const std::string baseURL = geminiutil::GeminiBaseURL();

  std::string reasoning;  // shared by all attempts of the turn
  std::string answer;
  for (int attempt = 1; attempt <= kMaxAttempts; ++attempt) {
    http::ClientRequest req;
    req.peer = metrics::Peer::gemini;
    req.method = "POST";
    req.url = baseURL + "/v1beta/models/" + geminiutil::GetGeminiModel() + ":streamGenerateContent";
    if (!validURL(req.url)) {
      logger::Error("Error creating Gemini request: %v", "invalid request address");
      turn.events.PlainLine("Failed to create AI request.");
      return;
    }
    // The key goes in a header, never in the address, so no log or proxy sees it.
    req.headers = {{"Content-Type", "application/json"}, {"x-goog-api-key", key}};
    req.body = body;
    req.timeout = turn.env.directTimeout;

    AttemptOutcome out = directAttempt(turn, req, key, attempt, reasoning);
    if (out.sendFailed) return;
    answer = std::move(out.answer);
    if (!answer.empty() || !out.retry) break;
    metrics::GeminiRetry(metrics::GeminiRequest::direct);
    turn.env.sleep(std::chrono::seconds(attempt));
  }

  if (!trimSpace(answer).empty()) {
    recordAssistantTurn(turn, AnswerSource::directFallback, answer, reasoning);
  } else {
    streamSSE(turn.events, "ai_response", kTechnicalDifficulties);
  }
}

}  // namespace handlers
