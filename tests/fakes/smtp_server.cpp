#include "fakes/smtp_server.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fakes {
namespace {

namespace fs = std::filesystem;

std::string MakeTempDir(const char* tag) {
  std::string tmpl = (fs::temp_directory_path() / (std::string(tag) + "-XXXXXX")).string();
  if (!mkdtemp(tmpl.data())) return "";
  return tmpl;
}

std::string CertDir() {
  static const std::string dir = [] {
    std::string d = MakeTempDir("velto-smtp-cert");
    // Removed when the test process ends.
    static struct Remove {
      std::string d;
      ~Remove() {
        std::error_code ec;
        fs::remove_all(d, ec);
      }
    } remove{d};
    return d;
  }();
  return dir;
}

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

std::string ReceivedMail::Headers() const {
  auto pos = content.find("\r\n\r\n");
  return pos == std::string::npos ? content : content.substr(0, pos + 2);
}

std::string ReceivedMail::Body() const {
  auto pos = content.find("\r\n\r\n");
  return pos == std::string::npos ? "" : content.substr(pos + 4);
}

std::string ReceivedMail::Header(const std::string& name) const {
  std::string lower_name = name;
  for (char& c : lower_name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::istringstream in(Headers());
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string key = line.substr(0, colon);
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (key == lower_name) {
      std::string v = line.substr(colon + 1);
      if (!v.empty() && v.front() == ' ') v.erase(0, 1);
      return v;
    }
  }
  return "";
}

std::string SMTPTestServer::CertFile() { return CertDir() + "/cert.pem"; }

SMTPTestServer::SMTPTestServer(SMTPServerOptions options) : options_(std::move(options)) {
  dir_ = MakeTempDir("velto-smtp");
  if (dir_.empty()) {
    error_ = "cannot create a temporary directory";
    return;
  }
  std::vector<std::string> args = {"--out", dir_, "--cert-dir", CertDir(), "--host", options_.host,
                                   "--user", options_.user, "--password", options_.password};
  if (!options_.starttls) args.push_back("--no-starttls");
  if (!options_.auth) args.push_back("--no-auth");
  // The server's own chatter (session tracebacks on refused TLS) goes to a file.
  process_ = std::make_unique<ScriptProcess>("smtp_server.py", args, dir_ + "/server.log");
  if (process_->Ok()) {
    port_ = process_->Port();
  } else {
    error_ = "SMTP test server did not start (python3-aiosmtpd installed?): " + process_->Error();
  }
}

SMTPTestServer::~SMTPTestServer() {
  process_.reset();
  if (!dir_.empty()) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
}

std::vector<ReceivedMail> SMTPTestServer::Messages() const {
  std::vector<fs::path> files;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir_, ec)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("msg-") && name.ends_with(".json")) files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  std::vector<ReceivedMail> out;
  for (const auto& f : files) {
    auto j = nlohmann::json::parse(ReadFile(f), nullptr, false);
    if (j.is_discarded()) continue;
    ReceivedMail m;
    m.mail_from = j.value("mail_from", "");
    m.rcpt_tos = j.value("rcpt_tos", std::vector<std::string>{});
    m.content = j.value("content", "");
    m.tls = j.value("tls", false);
    m.authenticated = j.value("authenticated", false);
    if (j.contains("login") && j["login"].is_string()) m.login = j["login"];
    out.push_back(std::move(m));
  }
  return out;
}

std::vector<nlohmann::json> SMTPTestServer::Events() const {
  std::vector<nlohmann::json> out;
  std::ifstream in(fs::path(dir_) / "events.jsonl");
  std::string line;
  while (std::getline(in, line)) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_discarded()) out.push_back(std::move(j));
  }
  return out;
}

}  // namespace fakes
