#include "fakes/tls_front.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "fakes/smtp_server.hpp"

namespace fakes {
namespace {

namespace fs = std::filesystem;

std::string MakeTempDir(const char* tag) {
  std::string tmpl = (fs::temp_directory_path() / (std::string(tag) + "-XXXXXX")).string();
  if (!mkdtemp(tmpl.data())) return "";
  return tmpl;
}

std::string CertDir() { return fs::path(SMTPTestServer::CertFile()).parent_path().string(); }

}  // namespace

TLSFront::TLSFront(unsigned short target_port) {
  dir_ = MakeTempDir("velto-tls-front");
  if (dir_.empty()) {
    error_ = "cannot create a temporary directory";
    return;
  }
  process_ = std::make_unique<ScriptProcess>(
      "tls_proxy.py", std::vector<std::string>{"--cert-dir", CertDir(), "--target", std::to_string(target_port)},
      dir_ + "/proxy.log");
}

TLSFront::~TLSFront() {
  process_.reset();
  std::error_code ec;
  if (!dir_.empty()) fs::remove_all(dir_, ec);
}

std::string TLSFront::BundleWithSystemCAs() {
  static const std::string path = []() -> std::string {
    const std::string cert = SMTPTestServer::CertFile();
    if (!fs::exists(cert)) {
      // Made by the first stand-in that serves it; a front started for this.
      TLSFront made(1);
      if (!made.Ok()) return "";
    }
    std::ifstream system("/etc/ssl/certs/ca-certificates.crt", std::ios::binary), own(cert, std::ios::binary);
    if (!system || !own) return "";
    const std::string out = (fs::path(CertDir()) / "bundle-with-system-cas.pem").string();
    std::ofstream f(out, std::ios::binary);
    f << system.rdbuf() << "\n" << own.rdbuf();
    return f ? out : "";
  }();
  return path;
}

}  // namespace fakes
