// handlers/contact_intent.hpp: the yes-or-no model question asked before a
// chat turn of a bot with a contact address: does the visitor want to send a
// message or contact details to the company's team? Only on "yes" is the
// contact e-mail tool offered for the turn.
//
// aiUserWantsToSendForm blocks on one model call (the shared Gemini client,
// GEMINI_MODEL) and never fails: no client, a failed call or an odd reply all
// read as false. Thread-safe.
//
//   bool wants = handlers::aiUserWantsToSendForm("User: Hi\nUser: Call me", *bot);
#pragma once

#include <string>
#include <string_view>

#include "db/bot.hpp"

namespace handlers {

// `conversation` is the visitor's recent turns, one "Role: content" per line.
// `bot` is accepted for the call shape and not otherwise used.
bool aiUserWantsToSendForm(const std::string& conversation, const db::Bot& bot);

// The full prompt sent to the model: the fixed instruction, then the text.
std::string ContactIntentPrompt(std::string_view conversation);

// True exactly when the reply, lower-cased and trimmed of white space, is "true".
bool IsTrueReply(std::string_view reply);

}  // namespace handlers
