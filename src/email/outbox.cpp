#include "email/outbox.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "db/pool.hpp"
#include "logger/logger.hpp"
#include "logger/sanitize.hpp"
#include "metrics/metrics.hpp"

namespace email {
namespace {

using db::Param;

// A stored error text is for the operator; a server's reply is short.
constexpr std::size_t kMaxStoredError = 1000;

std::int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string RandomHex(std::size_t bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::vector<unsigned char> raw(bytes);
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) {
    // Only uniqueness matters here, not secrecy.
    const auto t = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<unsigned char>(t >> ((i % 8) * 8));
  }
  std::string out;
  for (unsigned char b : raw) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

std::string Cut(std::string s, std::size_t n) {
  if (s.size() > n) s.resize(n);
  return s;
}

constexpr std::string_view kInsert =
    "INSERT INTO aiChatBotContactOutbox (chatBotId, chatId, messageId, recipient, subject, body, state, "
    "attempts, created, updated, nextAttempt, expires, claimedUntil) "
    "VALUES (?, ?, ?, ?, ?, ?, 'pending', 0, ?, ?, ?, ?, 0)";

// Only one instance's UPDATE can move a due, unclaimed row to its token.
constexpr std::string_view kClaim =
    "UPDATE aiChatBotContactOutbox SET claimToken = ?, claimedUntil = ?, attempts = attempts + 1, updated = ? "
    "WHERE state = 'pending' AND nextAttempt <= ? AND claimedUntil <= ? "
    "ORDER BY nextAttempt, aiChatBotContactOutboxId LIMIT 1";

constexpr std::string_view kClaimed =
    "SELECT aiChatBotContactOutboxId, chatId, messageId, recipient, subject, body, created, expires, attempts "
    "FROM aiChatBotContactOutbox WHERE claimToken = ? AND state = 'pending'";

constexpr std::string_view kMarkSent =
    "UPDATE aiChatBotContactOutbox SET state = 'sent', sentAt = ?, updated = ?, claimToken = NULL, "
    "claimedUntil = 0, lastError = NULL WHERE aiChatBotContactOutboxId = ? AND claimToken = ?";

constexpr std::string_view kMarkRetry =
    "UPDATE aiChatBotContactOutbox SET nextAttempt = ?, updated = ?, lastError = ?, claimToken = NULL, "
    "claimedUntil = 0 WHERE aiChatBotContactOutboxId = ? AND claimToken = ?";

constexpr std::string_view kMarkFailed =
    "UPDATE aiChatBotContactOutbox SET state = 'failed', updated = ?, lastError = ?, claimToken = NULL, "
    "claimedUntil = 0 WHERE aiChatBotContactOutboxId = ? AND claimToken = ?";

constexpr std::string_view kPending =
    "SELECT COUNT(*) FROM aiChatBotContactOutbox WHERE state = 'pending'";

constexpr std::string_view kPurge =
    "DELETE FROM aiChatBotContactOutbox WHERE state IN ('sent', 'failed') AND updated < ? LIMIT 1000";

std::mutex g_mu;
OutboxSender* g_sender = nullptr;  // guarded by g_mu; never destroyed once started

}  // namespace

struct OutboxSender::Claimed {
  std::int64_t id = 0;
  std::string token;
  std::string chatID;
  Mail mail;
  std::int64_t expires = 0;
  std::int64_t attempts = 0;
};

OutboxSettings OutboxSettingsInForce() {
  OutboxSettings s;
  s.retryFor = std::chrono::hours(static_cast<std::int64_t>(LoadSMTPConfig().RetryHours));
  return s;
}

SendOptions SendOptionsInForce() {
  SendOptions o;
  o.step_timeout = LoadSMTPConfig().StepTimeout;
  return o;
}

common::Result<Handed> SubmitContactMail(db::Pool& pool, const Mail& mail, const std::string& chatID,
                                         std::int64_t botID) {
  const SMTPConfig cfg = LoadSMTPConfig();
  Mail fixed = mail;
  if (fixed.messageID.empty()) fixed.messageID = NewMessageID(cfg.From);
  const std::int64_t now = UnixNow();
  if (fixed.date == 0) fixed.date = now;
  const OutboxSettings settings = OutboxSettingsInForce();
  const std::int64_t expires = now + std::chrono::duration_cast<std::chrono::seconds>(settings.retryFor).count();

  auto stored = pool.Exec(kInsert, {Param::Int(botID), Param::Text(chatID), Param::Text(fixed.messageID),
                                    Param::Text(fixed.to), Param::Text(fixed.subject), Param::Text(fixed.htmlBody),
                                    Param::Int(fixed.date), Param::Int(now), Param::Int(now), Param::Int(expires)});
  if (stored) {
    metrics::ContactMail(metrics::MailEvent::queued);
    logger::Info("[Email] Contact e-mail %d for chatID=%s queued for delivery", stored->insert_id,
                 logger::Sanitize(chatID));
    std::lock_guard<std::mutex> lock(g_mu);
    if (g_sender) g_sender->Wake();
    return Handed::queued;
  }

  // Not durable: the one attempt we can still make is now.
  logger::Error("[Email] Could not queue the contact e-mail for chatID=%s, sending it at once: %v",
                logger::Sanitize(chatID), stored.error());
  auto sent = Send(cfg, fixed, SendOptionsInForce());
  if (!sent) return std::unexpected(std::move(sent.error()));
  metrics::ContactMail(metrics::MailEvent::sent_directly);
  return Handed::sent;
}

OutboxSender::OutboxSender(db::Pool& pool, OutboxSettings settings)
    : pool_(pool), settings_(settings), instance_(RandomHex(8)) {}

OutboxSender::~OutboxSender() {
  Stop(std::chrono::milliseconds::max());
}

void OutboxSender::Start() {
  std::lock_guard<std::mutex> lock(mu_);
  if (thread_.joinable() || stopping_) return;
  thread_ = std::thread([this] { Loop(); });
}

void OutboxSender::Wake() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    woken_ = true;
  }
  cv_.notify_all();
}

bool OutboxSender::Stop(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mu_);
  stopping_ = true;
  cv_.notify_all();
  if (!thread_.joinable()) return true;
  const bool ended = limit == std::chrono::milliseconds::max()
                         ? (cv_.wait(lock, [&] { return done_; }), true)
                         : cv_.wait_for(lock, limit, [&] { return done_; });
  if (!ended) return false;
  lock.unlock();
  thread_.join();
  return true;
}

int OutboxSender::DrainDueForTest() {
  int n = 0;
  FlushUnrecorded();
  while (SendOne()) ++n;
  return n;
}

void OutboxSender::Loop() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stopping_) {
    woken_ = false;
    lock.unlock();
    if (FlushUnrecorded()) {
      while (SendOne()) {
        std::lock_guard<std::mutex> check(mu_);
        if (stopping_) break;
      }
    }
    Housekeeping();
    lock.lock();
    cv_.wait_for(lock, settings_.poll, [&] { return stopping_ || woken_; });
  }
  done_ = true;
  cv_.notify_all();
}

bool OutboxSender::SendOne() {
  const std::int64_t now = UnixNow();
  const std::string token = instance_ + "-" + std::to_string(++claims_);
  const std::int64_t lease = std::chrono::duration_cast<std::chrono::seconds>(settings_.lease).count();
  auto won = pool_.Exec(kClaim, {Param::Text(token), Param::Int(now + lease), Param::Int(now), Param::Int(now),
                                 Param::Int(now)});
  if (!won) {
    // Two claimers on the same rows: InnoDB (or a Galera certification)
    // lets one of them fail; that one simply lost this round.
    if (won.error().message.starts_with("Error 1213 ")) return false;
    if (!table_trouble_) logger::Error("[Email] Contact outbox unavailable: %v", won.error());
    table_trouble_ = true;
    return false;
  }
  if (table_trouble_) logger::Info("[Email] Contact outbox available again");
  table_trouble_ = false;
  if (won->affected_rows == 0) return false;

  Claimed c;
  c.token = token;
  {
    auto rows = pool_.Query(kClaimed, {Param::Text(token)});
    if (!rows) {
      // The claim lapses after the lease; the row is tried again then.
      logger::Error("[Email] Could not read a claimed contact e-mail: %v", rows.error());
      return false;
    }
    db::Row row;
    auto more = rows->Next(row);
    if (!more || !*more) return true;  // gone meanwhile (deleted by hand)
    auto id = row.Int(0);
    auto created = row.Int(6);
    auto expires = row.Int(7);
    auto attempts = row.Int(8);
    if (!id || !created || !expires || !attempts) return true;
    c.id = *id;
    c.chatID = row.OptionalText(1).value_or("");
    c.mail.messageID = row.OptionalText(2).value_or("");
    c.mail.to = row.OptionalText(3).value_or("");
    c.mail.subject = row.OptionalText(4).value_or("");
    c.mail.htmlBody = row.OptionalText(5).value_or("");
    c.mail.date = *created;
    c.expires = *expires;
    c.attempts = *attempts;
  }

  metrics::ContactMail(metrics::MailEvent::attempt);
  const SMTPConfig cfg = LoadSMTPConfig();
  common::Status sent;
  if (cfg.Host.empty() || cfg.Port.empty() || cfg.Username.empty() || cfg.Password.empty()) {
    sent = common::Fail("error sending mail: SMTP is not configured");
  } else {
    sent = Send(cfg, c.mail, SendOptionsInForce());
  }
  Record(c, sent);
  return true;
}

void OutboxSender::Record(const Claimed& c, const common::Status& sent) {
  const std::int64_t now = UnixNow();
  const std::string chat = logger::Sanitize(c.chatID);
  if (sent) {
    metrics::ContactMail(metrics::MailEvent::delivered);
    logger::Info("[Email] Contact e-mail %d for chatID=%s delivered (attempt %d)", c.id, chat, c.attempts);
    auto marked = pool_.Exec(kMarkSent, {Param::Int(now), Param::Int(now), Param::Int(c.id), Param::Text(c.token)});
    if (!marked) {
      // Sent, but the row still says pending: keep marking it before any new
      // claim, or a lapsed lease would let it go out again.
      logger::Error("[Email] Contact e-mail %d was delivered but could not be marked sent: %v", c.id,
                    marked.error());
      unrecorded_.push_back({c.id, c.token, now});
    }
    return;
  }

  metrics::ContactMail(metrics::MailEvent::attempt_failed);
  const std::string why = Cut(sent.error().message, kMaxStoredError);
  const bool final = sent.error().code == common::Code::invalid_argument;
  const std::int64_t exponent = std::min<std::int64_t>(c.attempts - 1, 20);
  const std::int64_t delay = std::min<std::int64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(settings_.maxRetry).count(),
      std::chrono::duration_cast<std::chrono::seconds>(settings_.firstRetry).count() << exponent);
  const std::int64_t next = now + delay;
  common::Result<db::ExecResult> marked;
  if (final || next > c.expires) {
    metrics::ContactMail(metrics::MailEvent::given_up);
    logger::Error("[Email] Giving up contact e-mail %d for chatID=%s after %d attempts: %v", c.id, chat, c.attempts,
                  sent.error());
    marked = pool_.Exec(kMarkFailed, {Param::Int(now), Param::Text(why), Param::Int(c.id), Param::Text(c.token)});
  } else {
    logger::Info("[Email] Contact e-mail %d for chatID=%s not delivered (attempt %d), next try in %d s", c.id, chat,
                 c.attempts, delay);
    marked = pool_.Exec(kMarkRetry, {Param::Int(next), Param::Int(now), Param::Text(why), Param::Int(c.id),
                                     Param::Text(c.token)});
  }
  // Unmarked, the claim lapses after the lease and the row is tried again.
  if (!marked) logger::Error("[Email] Could not record the attempt on contact e-mail %d: %v", c.id, marked.error());
}

bool OutboxSender::FlushUnrecorded() {
  while (!unrecorded_.empty()) {
    const Unrecorded& u = unrecorded_.back();
    auto marked =
        pool_.Exec(kMarkSent, {Param::Int(u.sentAt), Param::Int(UnixNow()), Param::Int(u.id), Param::Text(u.token)});
    if (!marked) return false;
    logger::Info("[Email] Contact e-mail %d marked sent", u.id);
    unrecorded_.pop_back();
  }
  return true;
}

void OutboxSender::Housekeeping() {
  if (auto n = pool_.QueryInt(kPending)) metrics::SetContactOutboxPending(*n);
  const auto now = std::chrono::steady_clock::now();
  if (now < next_housekeeping_) return;
  next_housekeeping_ = now + std::chrono::hours(1);
  const std::int64_t before =
      UnixNow() - std::chrono::duration_cast<std::chrono::seconds>(settings_.keepFinished).count();
  if (auto gone = pool_.Exec(kPurge, {Param::Int(before)}); gone && gone->affected_rows > 0) {
    logger::Info("[Email] Removed %d finished contact e-mails from the outbox", gone->affected_rows);
  }
}

void StartContactOutbox(db::Pool& pool) {
  std::lock_guard<std::mutex> lock(g_mu);
  if (g_sender) return;
  g_sender = new OutboxSender(pool, OutboxSettingsInForce());
  g_sender->Start();
}

bool StopContactOutbox(std::chrono::milliseconds limit) {
  OutboxSender* s = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    s = g_sender;
  }
  // Left allocated: a sender that did not stop in time still runs on it.
  return s == nullptr || s->Stop(limit);
}

}  // namespace email
