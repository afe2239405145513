// The two answer sources that do not go through the model client: the canned
// Markdown stream for widget tests, and the direct streaming request to the
// Gemini API (geminiutil/gemini_client.hpp) with its own retries and plain error
// lines.
#include <optional>
#include <string>
#include <vector>

#include "geminiutil/gemini_client.hpp"
#include "handlers/ai_internal.hpp"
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
      // The widget turns a #contact-form link into its form button, so a
      // demo without a model key can try the form too.
      "---\n\nWant to try the contact form? [Send us a message](#contact-form)\n\n",
      "Thank you!",
  };
}

// Each growing text goes out as plain Markdown, one "data:" line per line, so
// an event-stream client reads it back whole, blank lines included.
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

struct AttemptOutcome {
  std::string answer;
  bool retry = false;
  bool told = false;  // a plain line has told the visitor: the driver ends without another word
  std::optional<std::string> broke;  // the body broke off after text was shown
};

// Judges a failed answer by its status (the HTTP status, or the code of an
// error object in the stream): retried when the retry rule says so and
// attempts remain, else one plain line tells the visitor.
void judgeStatus(Turn& turn, long status, int attempt, AttemptOutcome& out) {
  if (!geminiutil::RetryableStatus(status)) {
    turn.events.PlainLine("AI service error. Please try again.");
    out.told = true;
  } else if (attempt < kMaxAttempts) {
    logger::Info("Retryable API error detected, attempting retry...");
    out.retry = true;
  } else {
    turn.events.PlainLine("AI service is temporarily unavailable. Please try again in a moment.");
    out.told = true;
  }
}

// One exchange: a 200 body is collected as it arrives, any other status
// decides by the retry rule whether another attempt follows. A 200 body that
// breaks off is an interrupted answer once text was shown, else a failure
// judged as if it had come before the body.
AttemptOutcome directAttempt(Turn& turn, const std::string& url, const std::string& key,
                             const std::string& body, int attempt, std::string& reasoning) {
  AttemptOutcome out;
  std::vector<std::string> kept;
  PartCollector collect{turn, out.answer, reasoning,
                        [&turn] { streamSSE(turn.events, "tool_result", ""); }, true};

  auto handleObject = [&](const std::string& raw,
                          const common::Result<geminiutil::GenerateContentResponse>& r) {
    logger::Debug("[AIStream] Raw Gemini stream chunk: %s", raw);
    // Raw chunks are only needed for the empty-stream log line; once text
    // has come they are dropped, so a long answer is not held twice.
    if (out.answer.empty()) kept.push_back(raw);
    if (!r) {
      logger::Error("[AIStream] Error unmarshaling Gemini stream chunk: %v", r.error());
      return;
    }
    collect.Collect(*r);
    if (!out.answer.empty() && !kept.empty()) std::vector<std::string>().swap(kept);
  };

  auto res = geminiutil::StreamDirect(url, key, body, turn.env.directLimits, handleObject,
                                      [&turn] { return !turn.events.Writer().Cancelled(); });
  if (!res) {
    logger::Error("Error sending request to Gemini: %v", res.error().message);
    turn.events.PlainLine("Failed to contact AI service.");
    out.told = true;
    return out;
  }
  const long status = res->status;

  if (status == 200) {
    // The shutdown stops reading: what came is the answer.
    if (turn.events.Writer().Cancelled()) {
      logger::Info("[AIStream] Stopped reading the answer for the shutdown after %d chars", out.answer.size());
    } else if (res->readError) {
      logger::Error("[AIStream] Error decoding Gemini stream chunk: %v", *res->readError);
      if (answerShown(out.answer)) {
        out.broke = *res->readError;
        return out;
      }
      out.answer.clear();
      if (res->streamErrorStatus != 0) {
        judgeStatus(turn, res->streamErrorStatus, attempt, out);
      } else {
        // The connection failed before anything was shown, as a request
        // that never got through does.
        turn.events.PlainLine("Failed to contact AI service.");
        out.told = true;
      }
      return out;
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
  logger::Error("Gemini API error (status %d): %s", status, res->errorBody);
  judgeStatus(turn, status, attempt, out);
  return out;
}

}  // namespace

void streamDirectFallback(Turn& turn) {
  const auto contents = BuildGeminiMessages(turn.messages);

  const std::string key = geminiutil::CurrentSettings()->apiKey;
  if (key.empty()) {
    logger::Error("GOOGLE_API_KEY is not set in environment");
    turn.events.PlainLine("AI service is not configured.");
    return;
  }

  const geminiutil::GenerateContentConfig cfg = answerConfig();
  auto body = geminiutil::DirectRequestBody(contents, cfg);
  if (!body) {
    logger::Error("Error marshaling Gemini request body: %v", body.error());
    turn.events.PlainLine("Failed to prepare AI request.");
    return;
  }

  const std::string baseURL = geminiutil::GeminiBaseURL();

  std::string reasoning;  // shared by all attempts of the turn
  std::string answer;
  for (int attempt = 1; attempt <= kMaxAttempts; ++attempt) {
    auto url = geminiutil::DirectStreamURL(baseURL, geminiutil::GetGeminiModel());
    if (!url) {
      logger::Error("Error creating Gemini request: %v", url.error());
      turn.events.PlainLine("Failed to create AI request.");
      return;
    }
    AttemptOutcome out = directAttempt(turn, *url, key, *body, attempt, reasoning);
    if (out.broke) {
      interruptAnswer(turn, AnswerSource::directFallback, out.answer, reasoning, *out.broke);
      return;
    }
    // One error text per answer: the plain line was it.
    if (out.told) return;
    answer = std::move(out.answer);
    if (!answer.empty() || !out.retry) break;
    metrics::GeminiRetry(metrics::GeminiRequest::direct);
    turn.env.sleep(std::chrono::seconds(attempt));
  }

  finishStreamedAnswer(turn, AnswerSource::directFallback, answer, reasoning);
}

}  // namespace handlers
