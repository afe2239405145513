// email/email.hpp: SMTP settings and the sending of one HTML e-mail.
//
// SendEmail opens a plain TCP connection, upgrades with STARTTLS when the
// server offers it (the certificate is checked against cfg.Host, with
// SSL_CERT_FILE as the CA bundle when set) and authenticates with PLAIN. The
// password never crosses a network in the clear: towards any host other than
// localhost, 127.0.0.1 or ::1 the upgrade is required. A server that offers no
// AUTH makes the send fail before any envelope command is sent. Then MAIL
// FROM, one RCPT TO per address, DATA, QUIT. Nothing is retried or queued.
//
// Stateless and thread-safe: every send uses a connection of its own.
//
//   email::SMTPConfig cfg = email::LoadSMTPConfig();    // the settings in force
//   if (auto st = email::SendEmail(cfg, "team@example.com", "Hi", "<p>x</p>"); !st)
//     ...st.error().message...;
#pragma once

#include <chrono>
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

// The message as submitted: the five header lines (From, To joined with
// ", ", Subject, MIME-Version, Content-Type) each ending "\r\n", an empty
// line, then htmlBody. CR and LF inside header values become blanks so a
// value cannot start a header of its own.
std::string BuildMessage(const SMTPConfig& cfg, const std::vector<std::string>& recipients,
                         std::string_view subject, std::string_view htmlBody);

inline constexpr std::chrono::seconds kConnectTimeout{10};
inline constexpr std::chrono::seconds kSendTimeout{60};

struct SendOptions {
  // Reaching the server (TCP connect).
  std::chrono::milliseconds connect_timeout = kConnectTimeout;
  // The whole exchange from connect to QUIT.
  std::chrono::milliseconds timeout = kSendTimeout;
};

// Sends to cfg.TestRecipient when set, else to the addresses in `to`.
// Logs "[Email] Email sent to %s" or "[Email] Failed to send email to %s: %v"
// with that recipient text. Errors: "error sending mail: <cause>" with the
// code unavailable (unreachable, connection broke), deadline_exceeded (time
// limit) or internal (refused by the server or by the rules above).
common::Status SendEmail(const SMTPConfig& cfg, const std::string& to, const std::string& subject,
                         const std::string& htmlBody, const SendOptions& options = {});

}  // namespace email
