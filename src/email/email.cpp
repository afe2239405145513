#include "email/email.hpp"

#include <curl/curl.h>
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "common/configured.hpp"
#include "common/text.hpp"
#include "http/trust.hpp"
#include "logger/logger.hpp"
#include "metrics/metrics.hpp"

namespace email {
namespace {

bool HasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// A header value on one line: a CR or LF would let the value start a header
// (or the body) of its own.
std::string OneLine(std::string_view v) {
  // Replaced one for one, so the length stays the same: "a\r\nb" becomes "a", two blanks, "b".
  std::string out(v);
  for (char& c : out)
    if (c == '\r' || c == '\n') c = ' ';
  return out;
}

// SMTP wants CRLF line ends; a bare CR or LF in the body is sent as CRLF so
// no server sees ambiguous line ends (the text itself is unchanged).
std::string WireLineEnds(std::string_view m) {
  std::string out;
  // The slack holds the bytes added for bare line ends, about one per 32 bytes; a body with
  // shorter lines just grows the string again.
  out.reserve(m.size() + m.size() / 32);
  for (std::size_t i = 0; i < m.size(); ++i) {
    char c = m[i];
    if (c == '\r') {
      out += "\r\n";
      // The LF of an existing CRLF is skipped, or it would count as a second line end: "a\r\nb"
      // stays as it is, while "a\r\r\nb" becomes "a\r\n\r\nb".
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
  bool mail_sent = false;      // MAIL FROM went out (with the message's SIZE)
  bool data_sent = false;      // DATA went out: replies from now on are about the message
  std::string pending;         // incomplete reply line
  std::string last_reply;      // the latest complete reply line
  std::string refusal;         // why we stopped the transfer ourselves

  // The latest refusal (4xx or 5xx) and how far the dialogue was then; QUIT's
  // own reply comes after it.
  std::string refused_reply;
  bool refused_after_mail = false, refused_after_data = false;

  // The server refused the message itself (its size, a line, its content):
  // sending the same bytes again cannot help.
  bool DataRefused() const {
    if (refused_reply.empty() || refused_reply[0] != '5') return false;
    return refused_after_data || (refused_after_mail && refused_reply.starts_with("552"));
  }

  void Command(std::string_view data) {
    if (common::StartsWithFoldASCII(data, "MAIL ")) mail_sent = true;
    if (common::StartsWithFoldASCII(data, "DATA")) data_sent = true;
    if (common::StartsWithFoldASCII(data, "EHLO") || common::StartsWithFoldASCII(data, "HELO")) {
      offers_auth = false;
    } else if (common::StartsWithFoldASCII(data, "AUTH ")) {
      auth_sent = true;
    }
  }

  // Data may end in the middle of a line: "250-SI" waits in pending until "ZE\r\n" arrives, and
  // Line then sees "250-SIZE" once.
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
    if (!line.empty() && (line[0] == '4' || line[0] == '5')) {
      refused_reply = last_reply;
      refused_after_mail = mail_sent;
      refused_after_data = data_sent;
    }
    if (line.size() >= 4 && line.substr(0, 3) == "250" && (line[3] == '-' || line[3] == ' ')) {
      std::string_view ext = line.substr(4);
      if (common::StartsWithFoldASCII(ext, "AUTH") &&
          (ext.size() == 4 || ext[4] == ' ' || ext[4] == '='))
        offers_auth = true;
    }
    if (auth_sent && line.starts_with("235")) authenticated = true;
  }
};

// Other trace types, such as the mail body and TLS bytes, are ignored. The data has no terminating
// null, hence the explicit size, and libcurl expects 0 as the return value.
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
  // The abort alone gives libcurl no useful reason, so the text is left in the Trace for Submit to
  // report.
  t->refusal = t->offers_auth ? "authentication did not complete"
                              : "server doesn't support AUTH";
  return CURL_PREREQFUNC_ABORT;
}

// pos counts the bytes already handed out and never passes data.size(), so the subtraction in
// OnRead can't wrap.
struct Upload {
  std::string data;
  std::size_t pos = 0;
};

// Copies as much as fits and moves on. With 40000 bytes and a 16384-byte buffer the calls return
// 16384, 16384 and 7232; a further call returns 0, which libcurl takes as the end of the data.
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

// The host is pasted into the URL, so characters that would change its structure, such as "/",
// "@", "?" or "#", are refused. Colon and brackets pass for IPv6 addresses. The cast is needed
// because isalnum is undefined for negative char values.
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

// Five digits at most keep atoi from overflowing: "99999" still parses and then fails the range
// test. Signs and blanks are refused as non-digits.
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

// Separates network trouble and timeouts from the rest; a denied login or a failed certificate
// check ends up as internal.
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
  // Settings can be mended while a message waits: these are not final.
  if (!ValidHost(cfg.Host)) return common::Fail("error sending mail: invalid SMTP host");
  if (!ValidPort(cfg.Port)) return common::Fail("error sending mail: invalid SMTP port");
  if (HasLineBreak(cfg.From)) return common::Fail("error sending mail: sender address holds a line break");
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
  // Each reply (the greeting too) within the step limit; the upload of the
  // message must not stall for longer either.
  const long step_seconds = std::max<long>(1, static_cast<long>((options.step_timeout.count() + 999) / 1000));
  curl_easy_setopt(c, CURLOPT_SERVER_RESPONSE_TIMEOUT, step_seconds);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, step_seconds);
  // STARTTLS is taken whenever offered; away from this machine it is
  // required, since PLAIN would otherwise carry the password in the clear.
  curl_easy_setopt(c, CURLOPT_USE_SSL, IsLocalHost(cfg.Host) ? static_cast<long>(CURLUSESSL_TRY)
                                                             : static_cast<long>(CURLUSESSL_ALL));
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  http::UseSharedTrust(c);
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
    const std::string& last = trace.refused_reply.empty() ? trace.last_reply : trace.refused_reply;
    if (!last.empty() && (last[0] == '4' || last[0] == '5') && why.find(last) == std::string::npos)
      why += " (server said: " + last + ")";
  }
  common::Code code = trace.refusal.empty() ? CodeOf(rc) : common::Code::internal;
  if (trace.refusal.empty() && trace.DataRefused()) code = common::Code::invalid_argument;
  return common::Fail("error sending mail: " + why, code);
}

// RFC 5322 date in UTC: "Thu, 31 Dec 2026 01:29:13 +0000".
std::string MailDate(std::int64_t unixSeconds) {
  std::string d = common::HTTPDate(static_cast<std::time_t>(unixSeconds));
  if (d.ends_with(" GMT")) d.replace(d.size() - 3, 3, "+0000");
  return d;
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
  // Start may equal the size, which yields one last empty piece. For "a@x; b@y," the pieces are
  // [0,3), [4,8) and [9,9); the last is dropped and start = 10 ends the loop.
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

std::string NewMessageID(std::string_view from) {
  unsigned char raw[16];
  std::string id = "<";
  if (RAND_bytes(raw, sizeof raw) == 1) {
    static constexpr char kHex[] = "0123456789abcdef";
    for (unsigned char b : raw) {
      id += kHex[b >> 4];
      id += kHex[b & 15];
    }
  } else {
    // No entropy source: time and a counter still make it unique here.
    static std::atomic<std::uint64_t> n{0};
    id += std::to_string(std::chrono::system_clock::now().time_since_epoch().count()) + "." +
          std::to_string(++n);
  }
  std::string_view domain;
  if (auto at = from.rfind('@'); at != std::string_view::npos) domain = from.substr(at + 1);
  while (!domain.empty() && (domain.back() == '>' || domain.back() == ' ')) domain.remove_suffix(1);
  bool usable = !domain.empty();
  for (char ch : domain) {
    const unsigned char u = static_cast<unsigned char>(ch);
    if (!(std::isalnum(u) || ch == '.' || ch == '-')) usable = false;
  }
  id += "@";
  id += usable ? std::string(domain) : std::string("velto-chat.invalid");
  id += ">";
  return id;
}

std::string Base64Lines(std::string_view data, std::size_t lineLength) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (lineLength < 4) lineLength = 4;
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4 * (lineLength + 2) / lineLength + 2);
  std::size_t col = 0;
  auto put = [&](char ch) {
    out.push_back(ch);
    if (++col == lineLength) {
      out += "\r\n";
      col = 0;
    }
  };
  std::size_t i = 0;
  for (; i + 2 < data.size(); i += 3) {
    const std::uint32_t n = (static_cast<std::uint32_t>(static_cast<unsigned char>(data[i])) << 16) |
                            (static_cast<std::uint32_t>(static_cast<unsigned char>(data[i + 1])) << 8) |
                            static_cast<unsigned char>(data[i + 2]);
    put(kAlphabet[(n >> 18) & 63]);
    put(kAlphabet[(n >> 12) & 63]);
    put(kAlphabet[(n >> 6) & 63]);
    put(kAlphabet[n & 63]);
  }
  if (i < data.size()) {
    std::uint32_t n = static_cast<std::uint32_t>(static_cast<unsigned char>(data[i])) << 16;
    const bool two = i + 1 < data.size();
    if (two) n |= static_cast<std::uint32_t>(static_cast<unsigned char>(data[i + 1])) << 8;
    put(kAlphabet[(n >> 18) & 63]);
    put(kAlphabet[(n >> 12) & 63]);
    put(two ? kAlphabet[(n >> 6) & 63] : '=');
    put('=');
  }
  if (col != 0) out += "\r\n";
  return out;
}

std::string BuildMessage(const SMTPConfig& cfg, const std::vector<std::string>& recipients,
                         std::string_view subject, std::string_view htmlBody,
                         std::string_view messageID, std::int64_t date) {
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
  m += "Date: " + MailDate(date) + "\r\n";
  m += "Message-ID: " + OneLine(messageID) + "\r\n";
  m += "MIME-Version: 1.0\r\n";
  m += "Content-Type: text/html; charset=\"UTF-8\"\r\n";
  m += "Content-Transfer-Encoding: base64\r\n";
  m += "\r\n";
  m += Base64Lines(htmlBody);
  return m;
}

common::Status SendEmail(const SMTPConfig& cfg, const std::string& to, const std::string& subject,
                         const std::string& htmlBody, const SendOptions& options) {
  return Send(cfg, Mail{.to = to, .subject = subject, .htmlBody = htmlBody}, options);
}

common::Status Send(const SMTPConfig& cfg, const Mail& mail, const SendOptions& options) {
  const std::string& recipientText = cfg.TestRecipient.empty() ? mail.to : cfg.TestRecipient;
  const std::vector<std::string> recipients = parseRecipients(recipientText);
  const std::int64_t date =
      mail.date != 0 ? mail.date
                     : std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
  const std::string message =
      BuildMessage(cfg, recipients, mail.subject, mail.htmlBody,
                   mail.messageID.empty() ? NewMessageID(cfg.From) : mail.messageID, date);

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
