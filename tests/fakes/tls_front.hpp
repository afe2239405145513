// fakes/tls_front.hpp: HTTPS in front of a plain-HTTP stand-in on loopback
// (tests/fakes/tls_proxy.py), so the service's upstream calls go through a
// real TLS handshake and record layer, as they do to the real services.
//
// It serves the shared throwaway certificate of the SMTP stand-in
// (SMTPTestServer::CertFile(), valid for localhost and 127.0.0.1), HTTP/1.1
// only. BundleWithSystemCAs() is the system CA bundle with that certificate
// appended, for SSL_CERT_FILE: the service then loads a bundle as large as
// production's.
//
//   fakes::TLSFront tls(gemini.Port());               // ASSERT_TRUE(tls.Ok()) << tls.Error();
//   env["GOOGLE_GEMINI_BASE_URL"] = tls.BaseURL();    // https://localhost:PORT
//   env["SSL_CERT_FILE"] = fakes::TLSFront::BundleWithSystemCAs();
#pragma once

#include <memory>
#include <string>

#include "fakes/script_process.hpp"

namespace fakes {

class TLSFront {
 public:
  explicit TLSFront(unsigned short target_port);
  ~TLSFront();
  TLSFront(const TLSFront&) = delete;
  TLSFront& operator=(const TLSFront&) = delete;

  bool Ok() const { return process_ && process_->Ok(); }
  std::string Error() const { return process_ ? process_->Error() : error_; }
  unsigned short Port() const { return Ok() ? process_->Port() : 0; }
  std::string BaseURL() const { return "https://localhost:" + std::to_string(Port()); }

  // /etc/ssl/certs/ca-certificates.crt plus the stand-ins' certificate, made
  // once per process (empty when either cannot be read).
  static std::string BundleWithSystemCAs();

 private:
  std::string dir_, error_;
  std::unique_ptr<ScriptProcess> process_;
};

}  // namespace fakes
