#include "handlers/chat.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <utility>

#include "db/origin.hpp"
#include "handlers/contact_intent.hpp"
#include "handlers/cors.hpp"
#include "handlers/system_message.hpp"
#include "logger/logger.hpp"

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

bool Contains(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

std::string_view TypeName(const json& v) { return v.type_name(); }

// A string member; null and absence read as "".
common::Status ReadString(const json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return common::Ok();
  if (!it->is_string()) {
    return common::InvalidArgument(std::string("cannot decode ") + key + ": expected a string, got " +
                                   std::string(TypeName(*it)));
  }
  out = it->get<std::string>();
  return common::Ok();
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

// The widget's body nests three levels. Copying a decoded document recurses
// once per level, and a connection thread's small stack must hold that, so
// deeper bodies are refused before they are parsed.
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

}  // namespace

common::Result<MessageRequest> DecodeMessageRequest(std::string_view body) {
  // The JSON reader stops at a NUL byte; what follows it must not slip through.
  if (body.find('\0') != std::string_view::npos) {
    return common::InvalidArgument("cannot decode request: NUL byte in body");
  }
  if (NestedTooDeep(body)) {
    return common::InvalidArgument("cannot decode request: nested deeper than " +
                                   std::to_string(kMaxBodyNesting) + " levels");
  }
  json doc;
  try {
    doc = json::parse(body.begin(), body.end());
  } catch (const json::exception& e) {
    return common::InvalidArgument(e.what());
  }
  MessageRequest req;
  if (doc.is_null()) return req;  // decodes to an empty request
  if (!doc.is_object()) {
    return common::InvalidArgument("cannot decode request: expected an object, got " +
                                   std::string(TypeName(doc)));
  }
  if (auto s = ReadString(doc, "botId", req.botId); !s) return std::unexpected(s.error());
  if (auto s = ReadString(doc, "chatId", req.chatId); !s) return std::unexpected(s.error());
  if (auto s = ReadString(doc, "referral", req.referral); !s) return std::unexpected(s.error());

  if (auto it = doc.find("messages"); it != doc.end() && !it->is_null()) {
    if (!it->is_array()) {
      return common::InvalidArgument("cannot decode messages: expected an array, got " +
                                     std::string(TypeName(*it)));
    }
    for (const json& el : *it) {
      RequestMessage m;
      if (!el.is_null()) {
        if (!el.is_object()) {
          return common::InvalidArgument("cannot decode messages element: expected an object, got " +
                                         std::string(TypeName(el)));
        }
        // Every value must be a string, even of keys that are not read.
        for (auto field = el.begin(); field != el.end(); ++field) {
          if (!field->is_string() && !field->is_null()) {
            return common::InvalidArgument("cannot decode messages element member " + field.key() +
                                           ": expected a string, got " +
                                           std::string(TypeName(*field)));
          }
        }
        (void)ReadString(el, "role", m.role);
        (void)ReadString(el, "content", m.content);
      }
      req.messages.push_back(std::move(m));
    }
  }

  if (auto it = doc.find("sourceInfo"); it != doc.end() && !it->is_null()) {
    if (!it->is_object()) {
      return common::InvalidArgument("cannot decode sourceInfo: expected an object, got " +
                                     std::string(TypeName(*it)));
    }
    req.sourceInfo = *it;
  }
  return req;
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

std::string ContactIntentConversation(const std::vector<RequestMessage>& messages) {
  const size_t start = messages.size() > 10 ? messages.size() - 10 : 0;
  std::string out;
  for (size_t i = start; i < messages.size(); ++i) {
    if (i > start) out += "\n";
    out += TitleCase(messages[i].role);
    out += ": ";
    out += messages[i].content;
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
                                         const std::string& visitorMessage) {
  std::vector<AIMessage> conversation;
  conversation.push_back({"system", systemText});
  // The newest stored turn is the visitor's message itself; it goes last.
  const size_t n = history.size();
  const size_t start = n > 10 ? n - 10 : 0;
  for (size_t i = start; i + 1 < n; ++i) {
    const db::ChatMessage& turn = history[i];
    if (turn.Role == "system") continue;
    conversation.push_back({turn.Role, stripThinkingTags(turn.Message)});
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
  deps.wantsToSendForm = aiUserWantsToSendForm;
  deps.now = [] { return std::chrono::system_clock::now(); };
  return deps;
}

void ServeChatMessage(const ChatDeps& deps, http::ResponseWriter& w, const http::Request& r) {
  // Origin: where the request says it comes from.
  const std::string originHeader = r.Header("Origin");
  const std::string referer = r.Header("Referer");
  const std::string forwardedHost = r.Header("X-Forwarded-Host");
  logger::Info("Origin: %s, Referer: %s, X-Forwarded-Host: %s, Host: %s", originHeader, referer,
               forwardedHost, r.host);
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

  // Decoding.
  if (r.body.size() > deps.maxBodyBytes) {
    logger::Error("Error decoding message request: %v",
                  logger::Sprintf("request body too large (%d bytes, limit %d)", r.body.size(),
                                  deps.maxBodyBytes));
    http::Error(w, "Request body too large", 413);
    return;
  }
  auto decoded = DecodeMessageRequest(r.body);
  if (!decoded) {
    logger::Error("Error decoding message request: %v", decoded.error());
    http::Error(w, "Invalid request body", 400);
    return;
  }
  const MessageRequest& req = *decoded;

  // Required fields and the bot id.
  if (req.botId.empty() || req.chatId.empty() || req.messages.empty()) {
    http::Error(w, "Missing required fields", 400);
    return;
  }
  const std::optional<std::int64_t> parsedID = ParseBotID(req.botId);
  if (!parsedID) {
    http::Error(w, "Invalid bot ID", 400);
    return;
  }
  const std::int64_t botID = *parsedID;

  // The bot, by the id text exactly as sent (the cache is keyed by it).
  auto loaded = db::GetBotByID(req.botId);
  if (!loaded) {
    logger::Error("Error fetching bot with ID %s: %v", req.botId, loaded.error());
    http::Error(w, "Error finding bot", 500);
    return;
  }
  const db::BotPtr bot = *loaded;

  // Origin policy, before anything is recorded.
  if (!bot->IsOriginAllowed(origin)) {
    logger::Error("Origin not allowed: %s for bot %d", origin, botID);
    http::Error(w, "Origin not allowed", 403);
    return;
  }

  // Core tools: knowledge bases with content give them; a failed count
  // still leaves the flags found before it.
  auto availability = db::GetBotToolAvailability(botID);
  if (availability.error) {
    logger::Error("Error checking tool availability for bot %d: %v", botID, *availability.error);
  }
  const std::vector<std::string> coreTools = CoreToolNames(availability.flags);

  // Optional tools: availability for a linked booking system, e-mail when the
  // bot has an address and the visitor wants to send the form.
  std::vector<std::string> optionalTools;
  if (!bot->LinkedNightsbridgeBBID.empty()) optionalTools.emplace_back("check_availability");
  if (!bot->FormEmail.empty() || !bot->Email.empty()) {
    if (deps.wantsToSendForm(ContactIntentConversation(req.messages), *bot)) {
      optionalTools.emplace_back("send_email");
    }
  }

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
  if (auto saved = db::SaveChatMessage(turn, botID); !saved) {
    logger::Error("Error saving user message: %v", saved.error());
    http::Error(w, "Error saving message", 500);
    return;
  }

  // History, which now ends with the turn just stored.
  std::vector<db::ChatMessage> history;
  if (auto got = db::GetChatHistory(req.chatId, botID); !got) {
    logger::Error("Error retrieving chat history: %v", got.error());
  } else {
    history = std::move(*got);
  }
  logger::Debug("Retrieved %d messages from chat history for chat ID %s", history.size(),
                req.chatId);

  // The conversation: system text, history, the visitor's text.
  const std::string systemText = ChatSystemText(*bot, coreTools, optionalTools, deps.now());
  const std::vector<AIMessage> conversation =
      BuildConversation(systemText, history, visitorMessage);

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
