// email/email.hpp: SMTP settings and the sending of one HTML e-mail.
//
// SendEmail opens a plain TCP connection, upgrades with STARTTLS when the
// server offers it (the certificate is checked against cfg.Host and the
// process's shared certificate store, http/trust.hpp: SSL_CERT_FILE when set)
// and authenticates with PLAIN. The password never crosses a network in the
// clear: towards any host other than localhost, 127.0.0.1 or ::1 the upgrade
// is required. A server that offers no
// AUTH makes the send fail before any envelope command is sent. Then MAIL
// FROM, one RCPT TO per address, DATA, QUIT. Every server reply (the greeting
// included) must come within the step limit, and the upload must keep moving.
// Nothing is retried or queued here (the contact outbox, outbox.hpp, does that).
//
// The body travels base64-encoded in lines of 76 characters: servers refuse
// lines over 998 bytes, and an HTML paragraph easily has more.
//
// Stateless and thread-safe: every send uses a connection of its own.
//
//   email::SMTPConfig cfg = email::LoadSMTPConfig();    // the settings in force
//   if (auto st = email::SendEmail(cfg, "team@example.com", "Hi", "<p>x</p>"); !st)
//     ...st.error().message...;
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace email {

// The mail settings; Password is a secret and is never logged.
struct SMTPConfig {
  std::string Host;           // SMTP_HOST; also the name the certificate must carry
  std::string Port;           // SMTP_PORT
  std::string Username;       // SMTP_USERNAME
  std::string Password;       // SMTP_PASSWORD
  std::string From;           // SMTP_FROM: From header and envelope sender
  std::string TestRecipient;  // SMTP_TEST_RECIPIENT: when set, replaces every recipient
  std::chrono::seconds StepTimeout{10};  // SMTP_TIMEOUT_SECONDS: per server reply, greeting included
  std::size_t RetryHours = 24;           // SMTP_RETRY_HOURS: how long the outbox tries a message
};

// Puts the mail settings in force (start-up; tests between cases).
void Configure(SMTPConfig config);
// The settings in force (all empty until Configure).
SMTPConfig LoadSMTPConfig();

// ";" and "," both separate; pieces are trimmed, empty ones dropped; order
// kept, nothing validated or de-duplicated.
std::vector<std::string> parseRecipients(std::string_view to);

// True for the hosts where PLAIN may go without TLS: localhost, 127.0.0.1, ::1.
bool IsLocalHost(std::string_view host);

// One message as it goes out, the same on every delivery attempt.
struct Mail {
  std::string to;         // recipient text: addresses separated by "," or ";"
  std::string subject;
  std::string htmlBody;
  std::string messageID;  // "<...@...>"; empty: NewMessageID(From) at the send
  std::int64_t date = 0;  // Unix seconds for the Date header; 0: the time of the send
};

// "<32 random hex digits@domain>", the domain taken from the sender address
// ("velto-chat.invalid" when it has none).
std::string NewMessageID(std::string_view from);

// The message as submitted: the header lines From, To (joined with ", "),
// Subject, Date, Message-ID, MIME-Version, Content-Type (text/html, UTF-8)
// and Content-Transfer-Encoding (base64), each ending "\r\n", an empty line,
// then htmlBody in base64 lines of 76 characters, each ending "\r\n". CR and
// LF inside header values become blanks so a value cannot start a header of
// its own.
std::string BuildMessage(const SMTPConfig& cfg, const std::vector<std::string>& recipients,
                         std::string_view subject, std::string_view htmlBody,
                         std::string_view messageID, std::int64_t date);

// Base64 (RFC 4648, with padding) in lines of at most `lineLength`
// characters, each ending "\r\n".
std::string Base64Lines(std::string_view data, std::size_t lineLength = 76);

inline constexpr std::chrono::seconds kConnectTimeout{10};
inline constexpr std::chrono::seconds kStepTimeout{10};
inline constexpr std::chrono::seconds kSendTimeout{60};

struct SendOptions {
  // Reaching the server (TCP connect).
  std::chrono::milliseconds connect_timeout = kConnectTimeout;
  // Each server reply, the greeting included, and each stall of the upload;
  // whole seconds (rounded up), at least one.
  std::chrono::milliseconds step_timeout = kStepTimeout;
  // The whole exchange from connect to QUIT.
  std::chrono::milliseconds timeout = kSendTimeout;
};


// Sends to cfg.TestRecipient when set, else to the addresses in `to`.
// Logs "[Email] Email sent to %s" or "[Email] Failed to send email to %s: %v"
// with that recipient text. Errors: "error sending mail: <cause>" with the
// code unavailable (unreachable, connection broke), deadline_exceeded (time
// limit), internal (refused by the server or by the rules above: a login
// refused, no AUTH, a recipient refused; settings may be mended, so later may
// work) or invalid_argument (what will fail however often it is tried: the
// server refused the message data itself with a 5xx reply, or there is no
// recipient).
common::Status SendEmail(const SMTPConfig& cfg, const std::string& to, const std::string& subject,
                         const std::string& htmlBody, const SendOptions& options = {});
// The same for a message whose Message-ID and Date are fixed by the caller.
common::Status Send(const SMTPConfig& cfg, const Mail& mail, const SendOptions& options = {});

}  // namespace email
