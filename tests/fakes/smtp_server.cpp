#include "fakes/smtp_server.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

extern char** environ;

namespace fakes {
namespace {

namespace fs = std::filesystem;

std::string MakeTempDir(const char* tag) {
  std::string tmpl = (fs::temp_directory_path() / (std::string(tag) + "-XXXXXX")).string();
  // mkdtemp replaces the X's in place, so it needs a writable string; the empty result tells the
  // caller it failed.
  if (!mkdtemp(tmpl.data())) return "";
  return tmpl;
}

std::string CertDir() {
  static const std::string dir = [] {
    std::string d = MakeTempDir("velto-smtp-cert");
    // Removed when the test process ends.
    static struct Remove {
      // Keeps its own copy of the path: this object is complete before the outer static, so it is
      // destroyed after it.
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
  // Keeps the last header's line end: "A: 1\r\n\r\nhi" matches at 4, so this gives "A: 1\r\n" and
  // Body() starts at 8 with "hi". Without an empty line, everything counts as headers.
  return pos == std::string::npos ? content : content.substr(0, pos + 2);
}

std::string ReceivedMail::RawBody() const {
  auto pos = content.find("\r\n\r\n");
  return pos == std::string::npos ? "" : content.substr(pos + 4);
}

std::string ReceivedMail::Body() const {
  std::string raw = RawBody();
  std::string cte = Header("Content-Transfer-Encoding");
  for (char& c : cte) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (cte != "base64") return raw;
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : raw) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '+') v = 62;
    else if (c == '/') v = 63;
    else continue;  // line ends and padding
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

void SMTPTestServer::SetRefusing(bool refusing) {
  const fs::path flag = fs::path(dir_) / "refuse";
  if (refusing) {
    std::ofstream(flag) << "1";
  } else {
    std::error_code ec;
    fs::remove(flag, ec);
  }
}

// The first matching line wins, and one space after the colon is dropped. Folded continuation
// lines are not joined to the value.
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

std::string SMTPTestServer::CertFile() {
  const std::string dir = CertDir();
  // A service started before any server (a mail-outage test) must find the
  // file it is told to trust: make the certificate as the servers would.
  static std::once_flag made;
  std::call_once(made, [&] {
    if (fs::exists(dir + "/cert.pem")) return;
    std::string fakes = fs::path(__FILE__).parent_path().string();
    if (!fs::exists(fakes + "/test_cert.py")) fakes = "tests/fakes";
    std::vector<std::string> args = {"/usr/bin/python3", "-c",
                                     "import sys; sys.path.insert(0, sys.argv[1]); "
                                     "from test_cert import ensure_cert; ensure_cert(sys.argv[2])",
                                     fakes, dir};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) == 0) waitpid(pid, nullptr, 0);
  });
  return dir + "/cert.pem";
}

SMTPTestServer::SMTPTestServer(SMTPServerOptions options) : options_(std::move(options)) {
  dir_ = MakeTempDir("velto-smtp");
  if (dir_.empty()) {
    error_ = "cannot create a temporary directory";
    return;
  }
  std::vector<std::string> args = {"--out", dir_, "--cert-dir", CertDir(), "--host", options_.host,
                                   "--user", options_.user, "--password", options_.password};
  if (options_.port != 0) {
    args.push_back("--port");
    args.push_back(std::to_string(options_.port));
  }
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
  // Directory order is unspecified; sorting makes the result follow the file names.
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
    // value() covers only a missing key and throws on a null login, hence the type test.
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
    // Lines that do not parse are skipped, and a missing file gives an empty list.
    if (!j.is_discarded()) out.push_back(std::move(j));
  }
  return out;
}

}  // namespace fakes
