// fakes/smtp_server.hpp: starts the real test SMTP server
// (tests/fakes/smtp_server.py on Debian's aiosmtpd, run by /usr/bin/python3)
// on loopback and reads back what it received.
//
// By default it offers STARTTLS with a throwaway self-signed certificate
// (names: localhost, 127.0.0.1, 127.0.0.2) and requires AUTH after TLS with
// the user and password below. The certificate lives in a directory shared
// by all servers of the process; CertFile() is the path to hand to
// SSL_CERT_FILE. Each server saves into a fresh temporary directory, removed
// on destruction together with the process (SIGTERM to its pid).
//
//   fakes::SMTPTestServer smtp;                         // ASSERT_TRUE(smtp.Ok())
//   cfg.Host = "localhost"; cfg.Port = std::to_string(smtp.Port());
//   ... send ...
//   auto msgs = smtp.Messages();
//   EXPECT_TRUE(msgs[0].tls); EXPECT_EQ(msgs[0].rcpt_tos, (std::vector<std::string>{"a@x.test"}));
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/script_process.hpp"

namespace fakes {

struct SMTPServerOptions {
  bool starttls = true;
  bool auth = true;             // false: AUTH neither offered nor required
  std::string host = "127.0.0.1";
  std::string user = "mailer";
  std::string password = "s3cret-pass";
  unsigned short port = 0;      // 0: a free one
};

struct ReceivedMail {
  std::string mail_from;
  std::vector<std::string> rcpt_tos;
  std::string content;     // headers and body as received (line ends as sent)
  bool tls = false;
  bool authenticated = false;
  std::string login;

  // The header block and the body, split at the first empty line. Body() is
  // decoded when the message says Content-Transfer-Encoding: base64;
  // RawBody() is the body as it travelled.
  std::string Headers() const;
  std::string Body() const;
  std::string RawBody() const;
  // The value of one header ("" when absent), case-insensitive name.
  std::string Header(const std::string& name) const;
};

class SMTPTestServer {
 public:
  explicit SMTPTestServer(SMTPServerOptions options = {});
  ~SMTPTestServer();
  SMTPTestServer(const SMTPTestServer&) = delete;
  SMTPTestServer& operator=(const SMTPTestServer&) = delete;

  bool Ok() const { return port_ != 0; }
  const std::string& StartError() const { return error_; }
  unsigned short Port() const { return port_; }
  const SMTPServerOptions& Options() const { return options_; }

  std::vector<ReceivedMail> Messages() const;
  // While refusing, every MAIL FROM is answered "451 4.3.0 Try again later"
  // (a server that is up but cannot take mail now). Thread-safe.
  void SetRefusing(bool refusing);
  // Every MAIL, RCPT and AUTH attempt in order, as {"cmd": ..., ...}.
  std::vector<nlohmann::json> Events() const;

  // The shared certificate (created on first use).
  static std::string CertFile();

 private:
  SMTPServerOptions options_;
  std::string dir_;
  std::unique_ptr<ScriptProcess> process_;
  unsigned short port_ = 0;
  std::string error_;
};

}  // namespace fakes
