// logger/sanitize.hpp: values from a request made safe to put in a log line.
//
// A visitor controls the chat id, the conversion type, header values and
// query parameters. Formatted raw into a line, a line feed in one of them
// starts a forged line ("...\nERROR: ..."), a carriage return or an escape
// sequence rewrites the console, and invalid UTF-8 breaks log readers.
//
// Sanitize() is for the call site: it escapes everything that is not plain
// printable text (so the value stays on its own line) and cuts very long
// values after escaping, so the line holds at most `maxBytes` of the value
// plus the "...(+N bytes)" note. Plain values pass through byte for byte.
//
//   logger::Info("Conversion for chatID=%s", logger::Sanitize(req.chatId));
//
// EscapeLineControls() is what the line writer applies to every message: it
// escapes the bytes no log line should ever hold raw, but keeps line feeds and
// tabs, which messages of our own use on purpose (multi-line dumps). Only the
// call-site form stops a forged line.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace logger {

// Longest escaped text Sanitize() keeps; the input bytes left out are
// replaced by "...(+N bytes)".
inline constexpr std::size_t kMaxLoggedValueBytes = 4096;
// For values a request carries several of into one line (header fields, the
// origin worked out from them): a request's log stays a few KiB whatever its
// fields hold.
inline constexpr std::size_t kMaxLoggedFieldBytes = 512;

// Backslash as \\; \n \r \t; other control bytes (C0, DEL) and bytes that are
// not valid UTF-8 as \xHH; C1 controls, line and paragraph separators and
// bidirectional overrides as \uHHHH. Everything else as is.
std::string Sanitize(std::string_view value, std::size_t maxBytes = kMaxLoggedValueBytes);
// Sanitize(value, kMaxLoggedFieldBytes).
inline std::string SanitizeField(std::string_view value) {
  return Sanitize(value, kMaxLoggedFieldBytes);
}

// True when the message holds a C0 control other than \n and \t, DEL, a C1
// control or invalid UTF-8: never for lines of our own.
bool HasLineControls(std::string_view message);

// Those bytes as \xHH (C1 controls as \uHHHH); everything else as is.
std::string EscapeLineControls(std::string_view message);

}  // namespace logger
