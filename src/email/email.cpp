#include "email/email.hpp"

#include <curl/curl.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "common/configured.hpp"
#include "common/text.hpp"
#include "http/client.hpp"
#include "logger/logger.hpp"
#include "metrics/metrics.hpp"

namespace email {
namespace {

bool HasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// A header value on one line: a CR or LF would let the value start a header
// (or the body) of its own.
std::string OneLine(std::string_view v) {
  std::string out(v);
  for (char& c : out)
    if (c == '\r' || c == '\n') c = ' ';
  return out;
}

// SMTP wants CRLF line ends; a bare CR or LF in the body is sent as CRLF so
// no server sees ambiguous line ends (the text itself is unchanged).
std::string WireLineEnds(std::string_view m) {
  std::string out;
  out.reserve(m.size() + m.size() / 32);
  for (std::size_t i = 0; i < m.size(); ++i) {
    char c = m[i];
    if (c == '\r') {
      out += "\r\n";
      if (i + 1 < m.size() && m[i + 1] == '\n') ++i;
    } else if (c == '\n') {
      out += "\r\n";
    } else {
      out += c;
    }
  }
  return out;
}

// What the conversation showed, gathered from libcurl's protocol trace.
// Only command names and server replies are looked at; the credentials line
// is never kept.
struct Trace {
  bool offers_auth = false;    // the latest EHLO reply listed AUTH
  bool auth_sent = false;      // an AUTH command went out
  bool authenticated = false;  // ... and the server answered 235
  std::string pending;         // incomplete reply line
  std::string last_reply;      // the latest complete reply line
  std::string refusal;         // why we stopped the transfer ourselves

  void Command(std::string_view data) {
    if (common::StartsWithFoldASCII(data, "EHLO") || common::StartsWithFoldASCII(data, "HELO")) {
      offers_auth = false;
    } else if (common::StartsWithFoldASCII(data, "AUTH ")) {
      auth_sent = true;
    }
  }

  void Reply(std::string_view data) {
    pending.append(data);
    std::size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      Line(line);
    }
  }

  void Line(std::string_view line) {
    last_reply = std::string(line);
    if (line.size() >= 4 && line.substr(0, 3) == "250" && (line[3] == '-' || line[3] == ' ')) {
      std::string_view ext = line.substr(4);
      if (common::StartsWithFoldASCII(ext, "AUTH") &&
          (ext.size() == 4 || ext[4] == ' ' || ext[4] == '='))
        offers_auth = true;
    }
    if (auth_sent && line.starts_with("235")) authenticated = true;
  }
};

int OnDebug(CURL*, curl_infotype type, char* data, size_t size, void* userp) {
  auto* t = static_cast<Trace*>(userp);
  if (type == CURLINFO_HEADER_OUT) t->Command(std::string_view(data, size));
  else if (type == CURLINFO_HEADER_IN) t->Reply(std::string_view(data, size));
  return 0;
}

// Runs after greeting, STARTTLS and AUTH, before MAIL FROM: libcurl goes on
// without authentication when the server offers none, so stop it here.
int OnPrereq(void* userp, char*, char*, int, int) {
  auto* t = static_cast<Trace*>(userp);
  if (t->authenticated) return CURL_PREREQFUNC_OK;
  t->refusal = t->offers_auth ? "authentication did not complete"
                              : "server doesn't support AUTH";
  return CURL_PREREQFUNC_ABORT;
}

struct Upload {
  std::string data;
  std::size_t pos = 0;
};

size_t OnRead(char* buf, size_t size, size_t nitems, void* userp) {
  auto* u = static_cast<Upload*>(userp);
  std::size_t n = std::min(size * nitems, u->data.size() - u->pos);
  std::memcpy(buf, u->data.data() + u->pos, n);
  u->pos += n;
  return n;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

bool ValidHost(std::string_view h) {
  if (h.empty()) return false;
  for (char c : h) {
    unsigned char u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || c == '.' || c == '-' || c == '_' || c == ':' || c == '[' || c == ']')
      continue;
    return false;
  }
  return true;
}

bool ValidPort(std::string_view p) {
  if (p.empty() || p.size() > 5) return false;
  for (char c : p)
    if (c < '0' || c > '9') return false;
  return std::atoi(std::string(p).c_str()) <= 65535;
}

std::string URLHost(const std::string& host) {
  if (host.find(':') != std::string::npos && !host.starts_with("[")) return "[" + host + "]";
  return host;
}

common::Code CodeOf(CURLcode rc) {
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT:
      return common::Code::deadline_exceeded;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
      return common::Code::unavailable;
    default:
      return common::Code::internal;
  }
}

common::Status Submit(const SMTPConfig& cfg, const std::vector<std::string>& recipients,
                      const std::string& message, const SendOptions& options) {
  if (!ValidHost(cfg.Host)) return common::InvalidArgument("error sending mail: invalid SMTP host");
  if (!ValidPort(cfg.Port)) return common::InvalidArgument("error sending mail: invalid SMTP port");
  if (HasLineBreak(cfg.From)) return common::InvalidArgument("error sending mail: sender address holds a line break");
  // Without RCPT libcurl would run a HELP command and report success.
  if (recipients.empty()) return common::InvalidArgument("error sending mail: no recipients");
  for (const auto& r : recipients)
    if (HasLineBreak(r)) return common::InvalidArgument("error sending mail: recipient address holds a line break");

  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return common::Fail("error sending mail: could not create SMTP handle");
  CURL* c = curl.get();

  std::unique_ptr<curl_slist, SlistDeleter> rcpt;
  for (const auto& r : recipients) {
    curl_slist* next = curl_slist_append(rcpt.get(), r.c_str());
    if (!next) return common::Fail("error sending mail: out of memory");
    rcpt.release();
    rcpt.reset(next);
  }

  Trace trace;
  Upload upload{WireLineEnds(message), 0};
  char errbuf[CURL_ERROR_SIZE] = {0};
  const std::string url = "smtp://" + URLHost(cfg.Host) + ":" + cfg.Port;

  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "smtp");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
  // STARTTLS is taken whenever offered; away from this machine it is
  // required, since PLAIN would otherwise carry the password in the clear.
  curl_easy_setopt(c, CURLOPT_USE_SSL, IsLocalHost(cfg.Host) ? static_cast<long>(CURLUSESSL_TRY)
                                                             : static_cast<long>(CURLUSESSL_ALL));
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (auto ca = http::CABundle()) curl_easy_setopt(c, CURLOPT_CAINFO, ca->c_str());
  curl_easy_setopt(c, CURLOPT_USERNAME, cfg.Username.c_str());
  curl_easy_setopt(c, CURLOPT_PASSWORD, cfg.Password.c_str());
  curl_easy_setopt(c, CURLOPT_LOGIN_OPTIONS, "AUTH=PLAIN");
  if (!cfg.From.empty()) curl_easy_setopt(c, CURLOPT_MAIL_FROM, cfg.From.c_str());
  curl_easy_setopt(c, CURLOPT_MAIL_RCPT, rcpt.get());
  curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(c, CURLOPT_READFUNCTION, OnRead);
  curl_easy_setopt(c, CURLOPT_READDATA, &upload);
  curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(upload.data.size()));
  // The trace feeds the AUTH check; with a debug function nothing goes to stderr.
  curl_easy_setopt(c, CURLOPT_DEBUGFUNCTION, OnDebug);
  curl_easy_setopt(c, CURLOPT_DEBUGDATA, &trace);
  curl_easy_setopt(c, CURLOPT_VERBOSE, 1L);
  curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, OnPrereq);
  curl_easy_setopt(c, CURLOPT_PREREQDATA, &trace);

  const CURLcode rc = curl_easy_perform(c);
  if (rc == CURLE_OK) return common::Ok();

  std::string why;
  if (!trace.refusal.empty()) {
    why = trace.refusal;
  } else {
    why = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    // libcurl's own text often hides the server's reason ("Login denied").
    const std::string& last = trace.last_reply;
    if (!last.empty() && (last[0] == '4' || last[0] == '5') && why.find(last) == std::string::npos)
      why += " (server said: " + last + ")";
  }
  return common::Fail("error sending mail: " + why,
                      trace.refusal.empty() ? CodeOf(rc) : common::Code::internal);
}

}  // namespace

namespace {
common::Configured<SMTPConfig> g_config;
}  // namespace

void Configure(SMTPConfig config) { g_config.Set(std::move(config)); }

SMTPConfig LoadSMTPConfig() { return *g_config.Get(); }

std::vector<std::string> parseRecipients(std::string_view to) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= to.size()) {
    std::size_t end = to.find_first_of(",;", start);
    if (end == std::string_view::npos) end = to.size();
    std::string_view piece = common::TrimASCIISpace(to.substr(start, end - start));
    if (!piece.empty()) out.emplace_back(piece);
    start = end + 1;
  }
  return out;
}

bool IsLocalHost(std::string_view host) {
  return host == "localhost" || host == "127.0.0.1" || host == "::1";
}

std::string BuildMessage(const SMTPConfig& cfg, const std::vector<std::string>& recipients,
                         std::string_view subject, std::string_view htmlBody) {
  std::string to;
  for (std::size_t i = 0; i < recipients.size(); ++i) {
    if (i) to += ", ";
    to += recipients[i];
  }
  std::string m;
  m.reserve(htmlBody.size() + 256);
  m += "From: " + OneLine(cfg.From) + "\r\n";
  m += "To: " + OneLine(to) + "\r\n";
  m += "Subject: " + OneLine(subject) + "\r\n";
  m += "MIME-Version: 1.0\r\n";
  m += "Content-Type: text/html; charset=\"UTF-8\"\r\n";
  m += "\r\n";
  m += htmlBody;
  return m;
}

common::Status SendEmail(const SMTPConfig& cfg, const std::string& to, const std::string& subject,
                         const std::string& htmlBody, const SendOptions& options) {
  const std::string& recipientText = cfg.TestRecipient.empty() ? to : cfg.TestRecipient;
  const std::vector<std::string> recipients = parseRecipients(recipientText);
  const std::string message = BuildMessage(cfg, recipients, subject, htmlBody);

  const metrics::CallTimer timer(metrics::Peer::smtp);
  auto st = Submit(cfg, recipients, message, options);
  timer.Done(st);
  if (!st) {
    logger::Error("[Email] Failed to send email to %s: %v", recipientText, st.error());
    return st;
  }
  logger::Info("[Email] Email sent to %s", recipientText);
  return common::Ok();
}

}  // namespace email
