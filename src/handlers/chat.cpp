#include "handlers/chat.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <utility>

#include "common/text.hpp"
#include "db/origin.hpp"
#include "handlers/contact_intent.hpp"
#include "handlers/cors.hpp"
#include "handlers/system_message.hpp"
#include "logger/logger.hpp"
#include "logger/sanitize.hpp"
#include "metrics/metrics.hpp"

namespace handlers {
namespace {

using nlohmann::json;

// How the product tool's hits are to be shown.
constexpr std::string_view kProductBlock =
    "\nWhen you present product information, use the following format:\n"
    "- Show each product with its name as a Markdown link: [Product Name](Product Link)\n"
    "- Below the link, show the product description.\n"
    "- Below the description, show the price, and the price saving if there is one.\n"
    "\n"
    "Example (for illustration only, do not output this example):\n"
    "[Samsung 65 Inch Neo QLED 4K Smart TV QA65QN90DAKXXA]"
    "(https://www.samsung.com/za/tvs/qled-tv/qn90d-65-inch-neo-qled-4k-smart-tv-qa65qn90dakxxa/)\n"
    "R 12.999\n"
    "\n"
    "Very Important: Show products before categories or collections, and show as many "
    "products as possible.\n"
    "Very Important: Always show prices and savings when they are available.\n"
    "Very Important: When there are more than 10 products, leave out long descriptions.\n"
    "Very Important: Tell real products apart from pseudo-products such as gift cards and "
    "vouchers.\n"
    "Very Important: Always show the price below the product link or name; never show the "
    "link or name alone.\n"
    "Always use markdown for links and lists. Do not invent links\u2014only use those "
    "provided.\n";

// How and when the availability tool is used; "{bbid}" stands for the bot's
// Nightsbridge id.
constexpr std::string_view kAvailabilityBlock =
    "\n**WHEN TO USE THIS TOOL:**\n"
    "Use the check_availability tool when users ask about:\n"
    "- Room availability, bookings or reservations\n"
    "- Check-in and check-out dates\n"
    "- Accommodation availability\n"
    "- \"Is there availability for...\"\n"
    "- \"Can I book...\"\n"
    "- \"What rooms are available...\"\n"
    "- \"Do you have rooms available\"\n"
    "- \"What's available for [dates]\"\n"
    "- \"I need to book a room\"\n"
    "- \"Show me available rooms\"\n"
    "- Any question about accommodation for a range of dates\n"
    "**HOW TO PRESENT RESULTS:**\n"
    "- Interpret and summarise the availability data; never display the raw text.\n"
    "- For each available room, show in Markdown: the room name in bold, the room "
    "description, the rate scheme, the maximum occupancy (for example \"2 adults, 2 total\"), "
    "the meal plan, the child policy (for example \"No children allowed\"), the total price, "
    "the price per night and the availability.\n"
    "- Write dates like \"30 April 2025\".\n"
    "- Use a heading for the room name and availability.\n"
    "- Link to the room when a link is available.\n"
    "- When the party is larger than a room's maximum occupancy, suggest several rooms or "
    "splitting the group.\n"
    "- When children are not allowed and the request includes children, say so.\n"
    "- Show the room name, availability, maximum occupancy and child policy in bold.\n"
    "- Use only the information that the availability service returned.\n"
    "BBID: {bbid}\n"
    "Always provide a booking link, use a Markdown link with the label [Book Now] and the "
    "correct URL /?book=1&checkin=2025-05-01&checkout=2025-05-02&bbid={bbid} (including "
    "check-in and check-out dates as parameters and BBID), do not include a domain name in "
    "this url simply start with /. Do not display raw URLs. \n"
    "Example:\n"
    "[Book Now](/?book=1&checkin=2025-05-01&checkout=2025-05-02&bbid={bbid})\n"
    "\n"
    "The frontend will style this link as a button.\n"
    "Very Important: Put the booking link at the end of the response, not inside a sentence, "
    "and always label it \"Book Now\".\n"
    "Very Important: Always include the check-in and check-out dates in the booking link.\n"
    "Very Important: Always include the BBID in the booking link.\n";

constexpr std::string_view kUnconfirmedEmailSentence =
    "\nNever tell the user that an email or message was sent unless you have received a tool "
    "result confirming it.";

// The conversation carries at most the nine turns before the new one, which
// is the tenth (the newest stored).
constexpr std::size_t kHistoryTurns = db::kRecentHistoryTurns;
// The visitor waits with nothing shown while their message is stored.
constexpr std::chrono::milliseconds kVisitorSaveBound{3000};

bool Contains(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Upper-cases the first letter of each word; words are runs of letters,
// digits and underscores.
std::string TitleCase(std::string_view s) {
  std::string out(s);
  bool at_word_start = true;
  for (char& c : out) {
    const auto u = static_cast<unsigned char>(c);
    const bool word_char = u >= 0x80 || std::isalnum(u) || c == '_';
    if (word_char && at_word_start && u < 0x80) c = static_cast<char>(std::toupper(u));
    at_word_start = !word_char;
  }
  return out;
}

std::string UnixSecondsText(std::chrono::system_clock::time_point t) {
  return std::to_string(
      std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
}

// The widget's body nests three levels; nothing that uses this endpoint
// nests deeper than this, so deeper bodies are refused before they are read.
constexpr int kMaxBodyNesting = 64;

bool NestedTooDeep(std::string_view body) {
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : body) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      if (++depth > kMaxBodyNesting) return true;
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return false;
}

// Builds a MessageRequest from the parser's token events, so no document of
// the body is ever built: a megabyte of empty elements costs a count, not a
// tree. Of duplicate keys the last one counts, as in a document.
class RequestReader {
 public:
  RequestReader(MessageRequest& out, std::size_t keepMessages)
      : out_(out), keep_(keepMessages) {}

  const std::string& Error() const { return error_; }

  bool null() { return Scalar("null", nullptr); }
  bool boolean(bool) { return Scalar("boolean", nullptr); }
  bool number_integer(json::number_integer_t) { return Scalar("number", nullptr); }
  bool number_unsigned(json::number_unsigned_t) { return Scalar("number", nullptr); }
  bool number_float(json::number_float_t, const json::string_t&) { return Scalar("number", nullptr); }
  bool string(json::string_t& v) { return Scalar("string", &v); }
  bool binary(json::binary_t&) { return Scalar("binary", nullptr); }
  bool start_object(std::size_t) { return Open("object"); }
  bool start_array(std::size_t) { return Open("array"); }
  bool end_object() { return Close(); }
  bool end_array() { return Close(); }
  bool key(json::string_t& k) {
    key_ = std::move(k);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const json::exception& e) {
    error_ = e.what();
    return false;
  }

 private:
  enum class Frame { request, messages, element, sourceInfo, skipped };

  static bool IsSourceKey(std::string_view k) {
    return k == "source" || k == "medium" || k == "campaign" || k == "referer";
  }

  bool Fail(std::string message) {
    error_ = std::move(message);
    return false;
  }
  bool Expected(const std::string& what, const char* want, const char* got) {
    return Fail("cannot decode " + what + ": expected " + want + ", got " + got);
  }
  std::string* StringMember() {
    if (key_ == "botId") return &out_.botId;
    if (key_ == "chatId") return &out_.chatId;
    if (key_ == "referral") return &out_.referral;
    return nullptr;
  }
  RequestMessage* Element() {
    return keeping_ ? &out_.messages.back() : nullptr;
  }
  std::string* ElementMember() {
    RequestMessage* m = Element();
    if (m == nullptr) return nullptr;
    if (key_ == "role") return &m->role;
    if (key_ == "content") return &m->content;
    return nullptr;
  }
  void AddElement() {
    ++out_.messageCount;
    keeping_ = out_.messages.size() < keep_;
    if (keeping_) out_.messages.emplace_back();
  }

  // A value that is not an object or array; v is set for strings.
  bool Scalar(const char* type, json::string_t* v) {
    if (frames_.empty()) {  // the whole body
      if (v == nullptr && std::string_view(type) == "null") return true;  // an empty request
      return Expected("request", "an object", type);
    }
    switch (frames_.back()) {
      case Frame::skipped:
        return true;
      case Frame::request:
        if (std::string* field = StringMember()) {
          if (v != nullptr) *field = std::move(*v);
          else if (std::string_view(type) == "null") field->clear();
          else return Expected(key_, "a string", type);
        } else if (key_ == "messages") {
          if (std::string_view(type) != "null") return Expected("messages", "an array", type);
          out_.messages.clear();
          out_.messageCount = 0;
        } else if (key_ == "sourceInfo") {
          if (std::string_view(type) != "null") return Expected("sourceInfo", "an object", type);
          out_.sourceInfo.reset();
        }
        return true;
      case Frame::messages:
        if (std::string_view(type) != "null") return Expected("messages element", "an object", type);
        AddElement();
        return true;
      case Frame::element:
        if (v == nullptr && std::string_view(type) != "null") {
          return Expected("messages element member " + logger::Sanitize(key_, 64), "a string", type);
        }
        if (std::string* field = ElementMember()) {
          if (v != nullptr) *field = std::move(*v);
          else field->clear();
        }
        return true;
      case Frame::sourceInfo:
        if (IsSourceKey(key_)) {
          (*out_.sourceInfo)[key_] = v != nullptr ? json(std::move(*v)) : json(nullptr);
        }
        return true;
    }
    return true;
  }

  bool Open(const char* type) {
    const bool object = std::string_view(type) == "object";
    if (frames_.empty()) {
      if (!object) return Expected("request", "an object", type);
      frames_.push_back(Frame::request);
      return true;
    }
    switch (frames_.back()) {
      case Frame::skipped:
        frames_.push_back(Frame::skipped);
        return true;
      case Frame::request:
        if (StringMember() != nullptr) return Expected(key_, "a string", type);
        if (key_ == "messages") {
          if (object) return Expected("messages", "an array", type);
          out_.messages.clear();
          out_.messageCount = 0;
          frames_.push_back(Frame::messages);
        } else if (key_ == "sourceInfo") {
          if (!object) return Expected("sourceInfo", "an object", type);
          out_.sourceInfo = json::object();
          frames_.push_back(Frame::sourceInfo);
        } else {
          frames_.push_back(Frame::skipped);
        }
        return true;
      case Frame::messages:
        if (!object) return Expected("messages element", "an object", type);
        AddElement();
        frames_.push_back(Frame::element);
        return true;
      case Frame::element:
        // Every value must be a string, even of keys that are not read.
        return Expected("messages element member " + logger::Sanitize(key_, 64), "a string", type);
      case Frame::sourceInfo:
        if (IsSourceKey(key_)) (*out_.sourceInfo)[key_] = nullptr;
        frames_.push_back(Frame::skipped);
        return true;
    }
    return true;
  }

  bool Close() {
    frames_.pop_back();
    return true;
  }

  MessageRequest& out_;
  const std::size_t keep_;
  std::vector<Frame> frames_;
  std::string key_;
  bool keeping_ = false;  // the element being read is kept
  std::string error_;
};

}  // namespace

common::Result<MessageRequest> DecodeMessageRequest(std::string_view body,
                                                    std::size_t keepMessages) {
  // The JSON reader stops at a NUL byte; what follows it must not slip through.
  if (body.find('\0') != std::string_view::npos) {
    return common::InvalidArgument("cannot decode request: NUL byte in body");
  }
  if (NestedTooDeep(body)) {
    return common::InvalidArgument("cannot decode request: nested deeper than " +
                                   std::to_string(kMaxBodyNesting) + " levels");
  }
  MessageRequest req;
  RequestReader reader(req, keepMessages);
  if (!json::sax_parse(body.begin(), body.end(), &reader)) {
    return common::InvalidArgument(reader.Error());
  }
  return req;
}

std::string CutText(std::string_view text, std::size_t maxBytes) {
  return common::CutText(text, maxBytes);
}

bool VisitorMessagesFit(const std::vector<RequestMessage>& messages, std::size_t maxBytes) {
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const bool visitor = messages[i].role == "user" || i + 1 == messages.size();
    if (visitor && messages[i].content.size() > maxBytes) return false;
  }
  return true;
}

std::optional<std::int64_t> ParseBotID(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // from_chars takes a leading '-' but not '+'.
  std::string_view number = (text.front() == '+') ? digits : text;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
  return value;
}

std::vector<std::string> CoreToolNames(const db::BotToolAvailability& availability) {
  std::vector<std::string> names;
  if (availability.HasProductFeed) names.emplace_back("qdrant_products");
  if (availability.HasWebsites) names.emplace_back("qdrant_website");
  if (availability.HasTexts) names.emplace_back("qdrant_text");
  if (availability.HasFiles) names.emplace_back("qdrant_files");
  return names;
}

std::string ContactIntentConversation(const std::vector<RequestMessage>& messages,
                                      std::size_t maxContentBytes) {
  const size_t start = messages.size() > 10 ? messages.size() - 10 : 0;
  std::string out;
  for (size_t i = start; i < messages.size(); ++i) {
    if (i > start) out += "\n";
    out += TitleCase(messages[i].role);
    out += ": ";
    out += CutText(messages[i].content, maxContentBytes);
  }
  return out;
}

std::string ChatSystemText(const db::Bot& bot, const std::vector<std::string>& coreTools,
                           const std::vector<std::string>& optionalTools,
                           std::chrono::system_clock::time_point now) {
  std::string text = GenerateSystemMessage(bot, now);
  text += kUnconfirmedEmailSentence;
  if (Contains(coreTools, "qdrant_products")) text += kProductBlock;
  if (Contains(optionalTools, "check_availability")) {
    std::string block(kAvailabilityBlock);
    const std::string_view mark = "{bbid}";
    for (size_t pos = block.find(mark); pos != std::string::npos;
         pos = block.find(mark, pos + bot.LinkedNightsbridgeBBID.size())) {
      block.replace(pos, mark.size(), bot.LinkedNightsbridgeBBID);
    }
    text += block;
  }
  return text;
}

std::vector<AIMessage> BuildConversation(const std::string& systemText,
                                         const std::vector<db::ChatMessage>& history,
                                         const std::string& visitorMessage,
                                         std::size_t maxTurnBytes) {
  std::vector<AIMessage> conversation;
  conversation.push_back({"system", systemText});
  // The newest stored turn is the visitor's message itself; it goes last.
  const size_t n = history.size();
  const size_t start = n > 10 ? n - 10 : 0;
  for (size_t i = start; i + 1 < n; ++i) {
    const db::ChatMessage& turn = history[i];
    if (turn.Role == "system") continue;
    // A turn stored before the visitor limit, or a long answer, is re-sent
    // with every later turn: cut, it costs the same as a new message.
    conversation.push_back({turn.Role, CutText(stripThinkingTags(turn.Message), maxTurnBytes)});
  }
  conversation.push_back({"user", visitorMessage});
  return conversation;
}

ChatDeps DefaultChatDeps() {
  ChatDeps deps;
  deps.generate = [](http::ResponseWriter& w, const std::vector<AIMessage>& messages,
                     const db::Bot& bot, const std::string& chatID, std::int64_t botID,
                     const std::vector<std::string>& coreTools,
                     const std::vector<std::string>& optionalTools) {
    GenerateAIResponseStream(w, messages, bot, chatID, botID, coreTools, optionalTools);
  };
  deps.getBot = db::GetBotByID;
  deps.wantsToSendForm = aiUserWantsToSendForm;
  deps.now = [] { return std::chrono::system_clock::now(); };
  deps.maxMessages = CurrentSettings()->maxMessages;
  deps.maxMessageBytes = CurrentSettings()->maxMessageBytes;
  deps.clientLimiter = &ClientTurnLimiter();
  deps.botLimiter = &BotTurnLimiter();
  return deps;
}

void ServeChatMessage(const ChatDeps& deps, http::ResponseWriter& w, const http::Request& r) {
  // Origin: where the request says it comes from.
  const std::string originHeader = r.Header("Origin");
  const std::string referer = r.Header("Referer");
  const std::string forwardedHost = r.Header("X-Forwarded-Host");
  logger::Info("Origin: %s, Referer: %s, X-Forwarded-Host: %s, Host: %s",
               logger::SanitizeField(originHeader), logger::SanitizeField(referer),
               logger::SanitizeField(forwardedHost), logger::SanitizeField(r.host));
  const std::string origin = db::OriginText(originHeader, referer, forwardedHost, r.host);

  // Pre-flight is answered whatever the origin; the policy applies to the POST.
  if (r.method == "OPTIONS") {
    SetChatCORSHeaders(w.Header(), origin);
    w.WriteHeader(200);
    return;
  }
  if (r.method != "POST") {
    http::Error(w, "Method not allowed", 405);
    return;
  }
  SetChatCORSHeaders(w.Header(), origin);

  // The client's turn budget, before any work is done for the request.
  if (!SpendClientTurn(deps.clientLimiter, r, w)) return;

  // Decoding.
  if (r.body.size() > deps.maxBodyBytes) {
    logger::Error("Error decoding message request: %v",
                  logger::Sprintf("request body too large (%d bytes, limit %d)", r.body.size(),
                                  deps.maxBodyBytes));
    http::Error(w, "Request body too large", 413);
    return;
  }
  auto decoded = DecodeMessageRequest(r.body, deps.maxMessages);
  if (!decoded) {
    logger::Error("Error decoding message request: %v", decoded.error());
    http::Error(w, "Invalid request body", 400);
    return;
  }
  const MessageRequest& req = *decoded;

  // The request's shape, before any work: what a turn may cost the model.
  if (req.messageCount > deps.maxMessages) {
    logger::Error("Error decoding message request: %v",
                  logger::Sprintf("too many messages (%d, limit %d)", req.messageCount,
                                  deps.maxMessages));
    http::Error(w, "Too many messages", 413);
    return;
  }
  if (!VisitorMessagesFit(req.messages, deps.maxMessageBytes)) {
    logger::Error("Error decoding message request: %v",
                  logger::Sprintf("visitor message longer than %d bytes", deps.maxMessageBytes));
    http::Error(w, "Message too long", 413);
    return;
  }

  // Required fields and the bot id.
  if (req.botId.empty() || req.chatId.empty() || req.messages.empty()) {
    http::Error(w, "Missing required fields", 400);
    return;
  }
  // Longer than its column: the insert would fail after the model was paid.
  if (req.chatId.size() > db::kMaxChatIDBytes) {
    http::Error(w, "Invalid chat ID", 400);
    return;
  }
  const std::optional<std::int64_t> parsedID = ParseBotID(req.botId);
  if (!parsedID) {
    http::Error(w, "Invalid bot ID", 400);
    return;
  }
  const std::int64_t botID = *parsedID;

  // The bot, by its id in plain form (the cache's key, and what the log
  // names: the text as sent may be a megabyte of leading zeros).
  const std::string botIDText = std::to_string(botID);
  auto loaded = deps.getBot ? deps.getBot(botIDText) : db::GetBotByID(botIDText);
  if (!loaded) {
    // A bot that does not exist or may not answer is the visitor's matter;
    // a database that cannot be asked is worth a retry a little later.
    switch (db::ClassifyBotLookupFailure(loaded.error())) {
      case db::BotLookupFailure::absent:
        logger::Info("Error fetching bot with ID %s: %v", botIDText, loaded.error());
        http::Error(w, "Bot not found", 404);
        return;
      case db::BotLookupFailure::unavailable:
        logger::Error("Error fetching bot with ID %s: %v", botIDText, loaded.error());
        TemporarilyUnavailable(w);
        return;
      case db::BotLookupFailure::broken:
        break;
    }
    logger::Error("Error fetching bot with ID %s: %v", botIDText, loaded.error());
    http::Error(w, "Error finding bot", 500);
    return;
  }
  const db::BotPtr bot = *loaded;

  // Origin policy, before anything is recorded.
  if (!bot->IsOriginAllowed(origin)) {
    logger::Error("Origin not allowed: %s for bot %d", logger::SanitizeField(origin), botID);
    http::Error(w, "Origin not allowed", 403);
    return;
  }

  // The bot's turn budget, before the first model call or record.
  if (deps.botLimiter != nullptr) {
    if (auto wait = deps.botLimiter->Take(botIDText)) {
      if (FirstRefusalThisMinute("bot " + botIDText)) {
        logger::Info("Turn limit reached for bot %d, retry after %d s", botID, wait->count());
      }
      TooManyRequests(w, *wait);
      return;
    }
  }

  // Core tools: knowledge bases with content give them; a failed count
  // still leaves the flags found before it.
  auto availability = db::GetBotToolAvailability(botID);
  if (availability.error) {
    logger::Error("Error checking tool availability for bot %d: %v", botID, *availability.error);
    // Once more: a turn without its knowledge bases answers worse, silently.
    availability = db::GetBotToolAvailability(botID);
    if (availability.error) {
      metrics::ToolAvailabilityUnknown();
      logger::Error("Turn degraded: tool availability unknown for bot %d, chat %s; knowledge bases not offered "
                    "beyond those found: %v",
                    botID, logger::Sanitize(req.chatId), *availability.error);
    }
  }
  const std::vector<std::string> coreTools = CoreToolNames(availability.flags);

  // Optional tools: availability for a linked booking system; e-mail when the
  // bot has an address and the visitor wants to send the form (below).
  std::vector<std::string> optionalTools;
  if (!bot->LinkedNightsbridgeBBID.empty()) optionalTools.emplace_back("check_availability");

  // Traffic source, once per chat.
  auto hasSource = db::CheckChatSourceInfo(req.chatId, botID);
  if (!hasSource) {
    logger::Error("Error checking source info: %v", hasSource.error());
  } else if (!*hasSource && req.sourceInfo) {
    if (auto saved = db::SaveChatSourceInfo(req.chatId, botID, *req.sourceInfo); !saved) {
      logger::Error("Error saving source info: %v", saved.error());
    }
  }

  // The visitor's turn, stored: the content of the last element, whatever its role.
  const std::string visitorMessage = req.messages.back().content;
  db::ChatMessage turn;
  turn.ChatID = req.chatId;
  turn.Role = "user";
  turn.Message = visitorMessage;
  turn.Created = UnixSecondsText(deps.now());
  if (auto saved = db::SaveChatMessageWithin(turn, botID, kVisitorSaveBound); !saved) {
    metrics::ChatRowLost(metrics::ChatRole::user);
    logger::Error("Error saving user message: %v", saved.error());
    http::Error(w, "Error saving message", 500);
    return;
  }

  // The contact intent, a model call, only once the visitor's turn is
  // stored: a turn cut while it waits (a drain's end) keeps its message.
  if (!bot->FormEmail.empty() || !bot->Email.empty()) {
    if (deps.wantsToSendForm(ContactIntentConversation(req.messages, deps.maxMessageBytes), *bot)) {
      optionalTools.emplace_back("send_email");
    }
  }

  // History, which now ends with the turn just stored.
  // Only the ten turns the conversation can use are read, each cut near the
  // visitor limit (in characters there, one more than the limit so that a cut
  // still shows as one in bytes below).
  std::vector<db::ChatMessage> history;
  if (auto got = db::GetRecentChatHistory(req.chatId, botID, kHistoryTurns, deps.maxMessageBytes + 1);
      !got) {
    logger::Error("Error retrieving chat history: %v", got.error());
  } else {
    history = std::move(*got);
  }
  logger::Debug("Retrieved %d messages from chat history for chat ID %s", history.size(),
                logger::Sanitize(req.chatId));

  // The conversation: system text, history, the visitor's text.
  const std::string systemText = ChatSystemText(*bot, coreTools, optionalTools, deps.now());
  const std::vector<AIMessage> conversation =
      BuildConversation(systemText, history, visitorMessage, deps.maxMessageBytes);

  // Event-stream headers; proxies must pass events through at once.
  w.Header().Set("Content-Type", "text/event-stream");
  w.Header().Set("Cache-Control", "no-cache");
  w.Header().Set("Connection", "keep-alive");
  w.Header().Set("X-Accel-Buffering", "no");

  // Answer generation streams the answer and records the assistant's turn.
  deps.generate(w, conversation, *bot, req.chatId, botID, coreTools, optionalTools);
}

void HandleChatMessage(http::ResponseWriter& w, const http::Request& r) {
  static const ChatDeps deps = DefaultChatDeps();
  ServeChatMessage(deps, w, r);
}

}  // namespace handlers
