// email/outbox.hpp: the contact outbox. A contact e-mail is stored in the
// database (aiChatBotContactOutbox, migrations/0002-contact-outbox.sql)
// before anyone tries to send it, and a background sender delivers it, with
// backoff, until a mail server accepts it or SMTP_RETRY_HOURS have passed.
//
// Delivery is once per message. Instances sharing the database share the
// outbox: a row is sent only by the instance whose UPDATE claimed it (a
// fresh token per claim, a lease that outlasts one attempt). A message can
// reach the team twice only when an instance dies (or the database stays
// away for the whole lease) after the server accepted the message and before
// the row was marked sent; both copies carry the same Message-ID and Date,
// which mail clients fold into one.
//
// The chat turn never waits for the mail server: SubmitContactMail is one
// INSERT and a wake-up of this process's sender. Only when the database
// cannot take the message is it sent at once, on the caller's thread.
//
//   email::StartContactOutbox(db::DB());              // start-up, after InitDB
//   auto handed = email::SubmitContactMail(pool, mail, chatID, botID);
//   if (!handed) ...;                                 // neither stored nor sent
//   email::StopContactOutbox(5s);                     // drain
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/error.hpp"
#include "email/email.hpp"

namespace db {
class Pool;
}

namespace email {

struct OutboxSettings {
  std::chrono::hours retryFor{24};                       // SMTP_RETRY_HOURS
  std::chrono::seconds poll{2};                          // look for due rows this often
  std::chrono::seconds firstRetry{5};                    // then doubling ...
  std::chrono::seconds maxRetry{15 * 60};                // ... up to this
  std::chrono::seconds lease{15 * 60};                   // a claim outlasts one attempt by far
  std::chrono::hours keepFinished{7 * 24};               // sent and failed rows, then deleted
};

// The retry window of the mail settings in force (SMTP_RETRY_HOURS); the rest fixed.
OutboxSettings OutboxSettingsInForce();

// The SMTP time limits of every attempt: the per-reply limit of the mail
// settings in force (SMTP_TIMEOUT_SECONDS), the defaults of SendOptions otherwise.
SendOptions SendOptionsInForce();

enum class Handed {
  queued,  // stored; the sender delivers it
  sent,    // the database could not take it; sent at once instead
};

// Stores the message (a Message-ID and Date fixed now) and wakes this
// process's sender. When the insert fails, sends it directly with the time
// limits of SendOptionsInForce(). Fails only when neither worked.
common::Result<Handed> SubmitContactMail(db::Pool& pool, const Mail& mail, const std::string& chatID,
                                         std::int64_t botID);

// The background sender of one process. Thread-safe.
class OutboxSender {
 public:
  OutboxSender(db::Pool& pool, OutboxSettings settings);
  ~OutboxSender();
  OutboxSender(const OutboxSender&) = delete;
  OutboxSender& operator=(const OutboxSender&) = delete;

  void Start();
  // Look at the table now (a message was just stored).
  void Wake();
  // No new claims; waits up to `limit` for the attempt in flight. False when
  // it was still running (its claim then lapses, and the message is tried
  // again by whoever claims it next).
  bool Stop(std::chrono::milliseconds limit);

  // Claims and sends every due message on the calling thread; the count
  // claimed. For tests of the claim rule.
  int DrainDueForTest();

 private:
  struct Claimed;
  void Loop();
  // One claim and its attempt; false when nothing was due (or the table
  // could not be read).
  bool SendOne();
  void Record(const Claimed& c, const common::Status& sent);
  bool FlushUnrecorded();
  void Housekeeping();

  db::Pool& pool_;
  const OutboxSettings settings_;
  const std::string instance_;  // random; claim tokens start with it

  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;  // guarded by mu_
  bool woken_ = false;     // guarded by mu_
  bool done_ = false;      // guarded by mu_: the loop has ended

  // Only the sender thread (or DrainDueForTest) touches these.
  std::uint64_t claims_ = 0;
  struct Unrecorded {
    std::int64_t id;
    std::string token;
    std::int64_t sentAt;
  };
  std::vector<Unrecorded> unrecorded_;  // accepted by the server, row not yet marked
  bool table_trouble_ = false;          // logged once per run of failures
  std::chrono::steady_clock::time_point next_housekeeping_{};

  std::thread thread_;
};

// The process-wide sender, started once at start-up; SubmitContactMail wakes it.
void StartContactOutbox(db::Pool& pool);
// Stops it (see OutboxSender::Stop); true when there was none or it ended.
bool StopContactOutbox(std::chrono::milliseconds limit);

}  // namespace email
