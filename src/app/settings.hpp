// app/settings.hpp: every setting, read once at start-up into one record.
//
// main() calls LoadSettings() once, after the environment file is loaded and
// before logging starts (LoadSettings logs nothing, so the logger's own
// settings can be read with the rest; a bad value is reported once the
// logger runs), and hands each module its part (ApplySettings; the pool,
// retrieval and the listener where main starts them). No module reads
// these variables itself.
//
// Each setting is read by one reader of its kind, with one rule: an unset or
// empty variable keeps the default (the member's initial value; only
// METRICS_ADDR gives the empty text a meaning: off), and any other text
// either reads whole or stops start-up with one line naming the variable,
// the value and what is accepted:
//   Invalid setting HTTP_MAX_CONNECTIONS_PER_IP="2x": expected a whole number from 1 to 1000000
// All bad settings are named at once, joined by "; ".
//
// Not here: APP_ENV is the run mode start-up itself writes (from the files
// present) and publishes through the environment; the logger and the origin
// check read it there. The template function `getenv` reads whatever
// variable a template names.
//
// Adding a setting: one line in VELTO_SETTINGS below (variable, member of
// Settings, reader of its kind with its range), one member with its default
// in the module's record (handlers::Settings, geminiutil::Settings,
// email::SMTPConfig, db::Settings, ...), one row in docs/configuration.md (a
// test fails for a variable of the table missing there), one row in the
// table of tests/app/settings_test.cpp for what it accepts and refuses.
// A module without a record yet: a struct with defaults and a Configure
// call (as handlers/settings.hpp), a member of Settings, a line in
// ApplySettings (or, for the logger, hand it to InitLogger in main).
//
//   const auto settings = app::LoadSettings();  // error: the line naming each bad one
//   app::ApplySettings(*settings);
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "db/pool.hpp"
#include "email/email.hpp"
#include "geminiutil/gemini_client.hpp"
#include "handlers/settings.hpp"
#include "http/client.hpp"
#include "http/server.hpp"
#include "logger/logger.hpp"
#include "rag/embeddings.hpp"
#include "rag/qdrant.hpp"
#include "tools/nightsbridge.hpp"

namespace app {

// The readers, one per kind. Each turns a variable's text (set, not empty)
// into a value, or fails with what it accepts.
namespace read {
template <class T>
using Parsed = std::expected<T, std::string>;

// Any text, as written (names, keys, passwords: never fails, never shown).
struct Text {
  Parsed<std::string> operator()(std::string_view v) const { return std::string(v); }
};
// Decimal digits only (no sign, blanks or unit), from min to max.
struct Count {
  std::size_t min, max;
  Parsed<std::size_t> operator()(std::string_view v) const;
};
// A Count of KiB, given in bytes.
struct KiB {
  std::size_t min, max;
  Parsed<std::size_t> operator()(std::string_view v) const;
};
// Whole seconds (a Count), from min to max.
struct Seconds {
  std::int64_t min, max;
  Parsed<std::chrono::seconds> operator()(std::string_view v) const;
};
// A plain decimal number ("0.3", "-0.25"), from min to max.
struct Number {
  double min, max;
  Parsed<double> operator()(std::string_view v) const;
};
// "true" or "1" for on, "false" or "0" for off.
struct Flag {
  Parsed<bool> operator()(std::string_view v) const;
};
// A TCP port, 1 to 65535, kept as its digits.
struct Port {
  Parsed<std::string> operator()(std::string_view v) const;
};
// A host to connect to: a name of letters, digits, '-', '_' and '.', or an
// IP address (IPv6 with or without brackets).
struct Host {
  Parsed<std::string> operator()(std::string_view v) const;
};
// One Host, or a comma list of them, each optionally with its own port
// ("10.0.0.1,10.0.0.2:3307,[fd00::3]:3306"); kept as written.
struct HostList {
  Parsed<std::string> operator()(std::string_view v) const;
};
// An address to listen on: an IP address ("127.0.0.1", "::1", "[::1]") or
// "localhost".
struct ListenHost {
  Parsed<std::string> operator()(std::string_view v) const;
};
// "host:port" to listen on (host as ListenHost, or empty for all
// interfaces); with emptyIsOff the empty text is a value: off.
struct ListenAddress {
  bool emptyIsOff = false;
  Parsed<std::string> operator()(std::string_view v) const;
};
// An absolute http:// or https:// address with a host (and an optional
// port, path and query), without blanks. With secureUnlessLoopback plain
// http is accepted only towards this machine (the address carries a key).
struct URL {
  bool secureUnlessLoopback = false;
  Parsed<std::string> operator()(std::string_view v) const;
};
// The path of a file this process can read.
struct File {
  Parsed<std::string> operator()(std::string_view v) const;
};
// Comma-separated IP addresses and CIDR networks.
struct Networks {
  Parsed<http::TrustedProxies> operator()(std::string_view v) const;
};
}  // namespace read

struct Settings {
  std::string port = "8080";                      // PORT
  std::string host;                               // HOST ("": all interfaces)
  std::string metricsAddress = "127.0.0.1:9464";  // METRICS_ADDR ("": off)
  std::chrono::seconds shutdownGrace{30};         // SHUTDOWN_GRACE_SECONDS
  std::string dataDir;                            // DATA_DIR ("": see app::DataDirectory)
  logger::LogSettings log;                        // LOG_DIR, LOG_RETENTION_DAYS
  http::ServerOptions server;                     // HTTP_*, TRUSTED_PROXIES
  db::Settings database;                          // DB_*, BOT_CACHE_MAX_ENTRIES
  rag::EmbeddingsSettings embeddings;             // EMBEDDINGS_*, AZURE_*
  rag::QdrantSettings qdrant;                     // QDRANT_*
  geminiutil::Settings gemini;                    // GOOGLE_API_KEY, GEMINI_*, GOOGLE_GEMINI_BASE_URL
  handlers::Settings chat;                        // CHAT_MAX_*, RATE_LIMIT_*, generation switches
  email::SMTPConfig smtp;                         // SMTP_*
  tools::NightsbridgeSettings availability;       // NIGHTSBRIDGE_PROXY_*
  http::ClientSettings client;                    // SSL_CERT_FILE
};

// Every setting: variable, member of Settings, reader. One line each.
// clang-format off
#define VELTO_SETTINGS(X)                                                                     \
  X("PORT",                                port,                           read::Port{})           \
  X("HOST",                                host,                           read::ListenHost{})     \
  X("METRICS_ADDR",                        metricsAddress,                 read::ListenAddress{.emptyIsOff = true}) \
  X("SHUTDOWN_GRACE_SECONDS",              shutdownGrace,                  (read::Seconds{0, 86400}))   \
  X("DATA_DIR",                            dataDir,                        read::Text{})           \
  X("LOG_DIR",                             log.dir,                        read::Text{})           \
  X("LOG_RETENTION_DAYS",                  log.retentionDays,              (read::Count{0, 100000}))    \
  X("HTTP_MAX_CONNECTIONS",                server.max_connections,         (read::Count{1, 1000000}))   \
  X("HTTP_THREAD_STACK_KIB",               server.thread_stack_bytes,      (read::KiB{64, 65536}))      \
  X("HTTP_MAX_CONNECTIONS_PER_IP",         server.max_connections_per_ip,  (read::Count{1, 1000000}))   \
  X("HTTP_MAX_HEADER_FIELDS",              server.max_header_fields,       (read::Count{1, 10000}))     \
  X("HTTP_HEADER_TIMEOUT_SECONDS",         server.timeouts.header,         (read::Seconds{1, 86400}))   \
  X("HTTP_BODY_TIMEOUT_SECONDS",           server.timeouts.body,           (read::Seconds{1, 86400}))   \
  X("HTTP_IDLE_TIMEOUT_SECONDS",           server.timeouts.idle,           (read::Seconds{1, 86400}))   \
  X("HTTP_WRITE_TIMEOUT_SECONDS",          server.timeouts.write,          (read::Seconds{1, 86400}))   \
  X("TRUSTED_PROXIES",                     server.trusted_proxies,         read::Networks{})       \
  X("DB_USER",                             database.user,                  read::Text{})           \
  X("DB_PASSWORD",                         database.password,              read::Text{})           \
  X("DB_HOST",                             database.host,                  read::HostList{})       \
  X("DB_PORT",                             database.port,                  read::Port{})           \
  X("DB_NAME",                             database.name,                  read::Text{})           \
  X("DB_MAX_OPEN_CONNS",                   database.max_open_conns,        (read::Count{1, 10000}))     \
  X("DB_ACQUIRE_TIMEOUT_SECONDS",          database.acquire_timeout,       (read::Seconds{1, 3600}))    \
  X("DB_ALLOW_UNSAFE_CLUSTER",             database.allow_unsafe_cluster,  read::Flag{})           \
  X("BOT_CACHE_MAX_ENTRIES",               database.botCacheMaxEntries,    (read::Count{1, 10000000}))  \
  X("EMBEDDINGS_MODEL",                    embeddings.embeddingsModel,     read::Text{})           \
  X("EMBEDDINGS_DIMENSIONS",               embeddings.embeddingsDimensions, (read::Count{1, 65536}))    \
  X("AZURE_API_KEY",                       embeddings.azureAPIKey,         read::Text{})           \
  X("AZURE_ENDPOINT",                      embeddings.azureEndpoint,       read::URL{})            \
  X("QDRANT_URL",                          qdrant.qdrantURL,               read::URL{})            \
  X("QDRANT_API_KEY",                      qdrant.qdrantAPIKey,            read::Text{})           \
  X("QDRANT_COLLECTION_PREFIX",            qdrant.qdrantCollectionPrefix,  read::Text{})           \
  X("QDRANT_MIN_SCORE",                    qdrant.qdrantMinScore,          (read::Number{-1, 1}))       \
  X("GOOGLE_API_KEY",                      gemini.apiKey,                  read::Text{})           \
  X("GEMINI_MODEL",                        gemini.model,                   read::Text{})           \
  X("GOOGLE_GEMINI_BASE_URL",              gemini.baseURL,                 read::URL{})            \
  X("GEMINI_STALL_TIMEOUT_SECONDS",        gemini.stallTimeout,            (read::Seconds{1, 86400}))   \
  X("GEMINI_MAX_ANSWER_SECONDS",           gemini.maxAnswerTime,           (read::Seconds{1, 86400}))   \
  X("ENABLE_AUTO_FUNCTION_CALLING",        chat.automaticFunctionCalling,  read::Flag{})           \
  X("TEST_STREAM_MARKDOWN",                chat.testStreamMarkdown,        read::Flag{})           \
  X("CHAT_MAX_MESSAGES",                   chat.maxMessages,               (read::Count{1, 10000}))     \
  X("CHAT_MAX_MESSAGE_BYTES",              chat.maxMessageBytes,           (read::Count{1, 1 << 20}))   \
  X("CHAT_MAX_TOOL_CALLS",                 chat.maxToolCalls,              (read::Count{1, 1000}))      \
  X("CHAT_MAX_EMAILS_PER_HOUR",            chat.maxEmailsPerHour,          (read::Count{0, 1000000}))   \
  X("RATE_LIMIT_TURNS_PER_MINUTE_PER_IP",  chat.turnsPerMinutePerIP,       (read::Count{0, 1000000}))   \
  X("RATE_LIMIT_TURNS_PER_MINUTE_PER_BOT", chat.turnsPerMinutePerBot,      (read::Count{0, 1000000}))   \
  X("RATE_LIMIT_MAX_TRACKED_KEYS",         chat.rateLimitMaxKeys,          (read::Count{1, 10000000}))  \
  X("SMTP_HOST",                           smtp.Host,                      read::Host{})           \
  X("SMTP_PORT",                           smtp.Port,                      read::Port{})           \
  X("SMTP_USERNAME",                       smtp.Username,                  read::Text{})           \
  X("SMTP_PASSWORD",                       smtp.Password,                  read::Text{})           \
  X("SMTP_FROM",                           smtp.From,                      read::Text{})           \
  X("SMTP_TEST_RECIPIENT",                 smtp.TestRecipient,             read::Text{})           \
  X("SMTP_TIMEOUT_SECONDS",                smtp.StepTimeout,               (read::Seconds{1, 3600}))    \
  X("SMTP_RETRY_HOURS",                    smtp.RetryHours,                (read::Count{1, 8760}))      \
  X("NIGHTSBRIDGE_PROXY_KEY",              availability.proxyKey,          read::Text{})           \
  X("NIGHTSBRIDGE_PROXY_URL",              availability.proxyURL,          read::URL{.secureUnlessLoopback = true}) \
  X("SSL_CERT_FILE",                       client.caBundle,                read::File{})
// clang-format on

// A variable's value, nothing when unset.
using Lookup = std::function<std::optional<std::string>(const std::string& name)>;

// Reads every setting from `env` (the process environment by default). The
// error's message is the start-up line naming every bad setting.
common::Result<Settings> LoadSettings(const Lookup& env = {});
// LoadSettings, or logger::Fatal with that line (exit status 1).
Settings LoadSettingsOrExit();
// The variables of VELTO_SETTINGS, in table order.
std::vector<std::string> SettingNames();

// Hands each module its part: the bot cache, the model, the endpoints, mail,
// the availability proxy and the CA bundle of outgoing TLS. The database pool (db::InitDB), retrieval
// (rag::Init) and the listener take theirs where main starts them.
void ApplySettings(const Settings& settings);

}  // namespace app
