// Request-level attacks on the built service over real sockets, as an
// attacker on the internet would make them, in production mode. Each row
// starts its own service, runs its attack within a time limit and checks
// that the service's memory stayed within the row's bound (/proc), that a
// visitor from another address is still answered, and that the database
// holds exactly what the attack was allowed to leave there.
//
// Loopback addresses 127.0.0.2 and up stand for distinct clients.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "integration/service_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using itest::Clock;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Sanitizer builds keep freed memory in quarantine: their RSS says nothing.
constexpr bool kMeasureMemory = false;
#else
constexpr bool kMeasureMemory = true;
#endif

// ---------------------------------------------------------------------------
// A client with an address of its own.

struct Reply {
  int status = 0;  // 0: no answer
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;                            // chunked framing removed
  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

std::string Dechunk(const std::string& raw) {
  std::string out;
  std::size_t pos = 0;
  while (pos < raw.size()) {
    const std::size_t eol = raw.find("\r\n", pos);
    if (eol == std::string::npos) break;
    const std::size_t n = std::stoul(raw.substr(pos, eol - pos), nullptr, 16);
    if (n == 0) break;
    out += raw.substr(eol + 2, n);
    pos = eol + 2 + n + 2;
  }
  return out;
}

// One request on a connection of its own from `from`, read to the end.
Reply Send(const std::string& from, unsigned short port, const std::string& request,
           std::chrono::milliseconds limit = 20s) {
  Reply r;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in src{};
  src.sin_family = AF_INET;
  ::inet_pton(AF_INET, from.c_str(), &src.sin_addr);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(port);
  dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
    ::close(fd);
    return r;
  }
  std::string_view out = request;
  while (!out.empty()) {
    const ssize_t n = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    out.remove_prefix(static_cast<std::size_t>(n));
  }
  std::string raw;
  const auto end = Clock::now() + limit;
  char buf[65536];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (left <= 0ms) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    raw.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  const std::size_t head_end = raw.find("\r\n\r\n");
  if (head_end == std::string::npos || raw.size() < 12) return r;
  r.status = std::atoi(raw.substr(9, 3).c_str());
  std::istringstream head(raw.substr(0, head_end));
  std::string line;
  std::getline(head, line);
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    r.headers[name] = value;
  }
  r.body = raw.substr(head_end + 4);
  if (r.Header("transfer-encoding") == "chunked") r.body = Dechunk(r.body);
  return r;
}

std::string Request(const std::string& path, const std::string& body,
                    const std::string& origin = "http://localhost",
                    const std::string& type = "application/json") {
  return "POST " + path + " HTTP/1.1\r\nHost: chat.velto.test\r\nOrigin: " + origin +
         "\r\nContent-Type: " + type + "\r\nConnection: close\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string TurnRequest(std::int64_t bot, const std::string& chat, const std::string& text,
                        const std::string& origin = "http://localhost") {
  return Request("/api/ai-chat/message", itest::TurnBody(bot, chat, text).dump(), origin);
}

std::string ConversionRequest(const std::string& chat, const std::string& type) {
  // As a foreign page can post it without a pre-flight.
  return Request("/api/ai-chat/track-conversion",
                 json{{"chatId", chat}, {"conversionType", type}}.dump(), "https://evil.example",
                 "text/plain");
}

bool Answered(const Reply& r) {
  return r.status == 200 && r.body.find(R"("type":"ai_response")") != std::string::npos;
}

// ---------------------------------------------------------------------------
// The service under attack.

std::int64_t StatusKiB(pid_t pid, const std::string& field) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stoll(line.substr(field.size() + 1));
  }
  return -1;
}

std::int64_t Count(db::Pool& pool, const std::string& sql, std::initializer_list<db::Param> params) {
  auto n = pool.QueryInt(sql, params);
  EXPECT_TRUE(n) << sql << ": " << (n ? "" : n.error().message);
  return n ? *n : -1;
}

struct Target {
  itest::ServiceProcess& svc;
  itest::Upstreams& up;
  db::Pool& pool;
  std::int64_t bot;    // allows http://localhost
  std::int64_t other;  // a second bot
  unsigned short Port() const { return svc.Port(); }
  std::int64_t Turns(const std::string& chat) {
    return Count(pool, "SELECT COUNT(*) FROM aiChatBotLogs WHERE chatId = ?", {db::Param::Text(chat)});
  }
  std::int64_t AllTurns() { return Count(pool, "SELECT COUNT(*) FROM aiChatBotLogs", {}); }
  std::int64_t StreamRequests() { return static_cast<std::int64_t>(up.StreamRequests().size()); }
};

// Runs `n` copies of fn(i) at once.
void AtOnce(int n, const std::function<void(int)>& fn) {
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) threads.emplace_back(fn, i);
  for (auto& t : threads) t.join();
}

// ---------------------------------------------------------------------------
// The attacks

struct HostileCase {
  const char* name;
  std::map<std::string, std::string> env;
  std::int64_t peakMiB;   // peak RSS (VmHWM) above the settled RSS before the attack
  std::int64_t afterMiB;  // RSS once the attack is over, above that same mark
  std::function<void(Target&)> attack;  // its own checks included
};
void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

const std::map<std::string, std::string> kNoTurnBudget = {{"RATE_LIMIT_TURNS_PER_MINUTE_PER_IP", "0"}};
const std::map<std::string, std::string> kDefaultBudgets = {};  // RATE_LIMIT_* unset

// 50 bodies of a megabyte of empty messages at once, three times: each built
// a document of ~350,000 elements (+52 MiB a request, gigabytes for 50, most
// never returned). Now a request holds its body and little more, and the
// rounds reuse what the first one took.
void EmptyMessageBodies(Target& t) {
  std::string body = R"({"botId":")" + std::to_string(t.bot) + R"(","chatId":"flood-empty","messages":[)";
  while (body.size() < (1 << 20) - 16) body += body.back() == '[' ? "{}" : ",{}";
  body += "]}";
  std::atomic<int> refused{0};
  for (int round = 0; round < 3; ++round) {
    AtOnce(50, [&](int) {
      Reply r = Send("127.0.0.2", t.Port(), Request("/api/ai-chat/message", body));
      if (r.status == 413 && r.body == "Too many messages\n") ++refused;
    });
  }
  EXPECT_EQ(refused.load(), 150);
  EXPECT_EQ(t.Turns("flood-empty"), 0);
}

// Megabyte visitor messages: refused as such. Turns stored long before
// (here seeded) are re-sent cut: the model's request stays small.
void MegabyteMessages(Target& t) {
  const std::string big(1000000, 'm');
  for (int i = 0; i < 4; ++i) {
    Reply r = Send("127.0.0.2", t.Port(), TurnRequest(t.bot, "flood-big", big));
    EXPECT_EQ(r.status, 413) << r.body.substr(0, 200);
    EXPECT_EQ(r.body, "Message too long\n");
  }
  Reply hi = Send("127.0.0.2", t.Port(), TurnRequest(t.bot, "flood-big", "hi"));
  EXPECT_TRUE(Answered(hi)) << hi.status << " " << hi.body.substr(0, 300);
  EXPECT_EQ(t.Turns("flood-big"), 2);  // "hi" and its answer

  for (int i = 0; i < 4; ++i) {
    auto done = t.pool.Exec(
        "INSERT INTO aiChatBotLogs (chatBotId, chatId, role, message, created) VALUES (?, 'old-big', 'user', ?, ?)",
        {db::Param::Int(t.bot), db::Param::Text(big), db::Param::Int(1700000000 + i)});
    ASSERT_TRUE(done) << done.error().message;
  }
  const std::size_t before = t.up.StreamRequests().size();
  Reply again = Send("127.0.0.2", t.Port(), TurnRequest(t.bot, "old-big", "hi"));
  EXPECT_TRUE(Answered(again)) << again.status << " " << again.body.substr(0, 300);
  const auto streams = t.up.StreamRequests();
  ASSERT_GT(streams.size(), before);
  for (std::size_t i = before; i < streams.size(); ++i) {
    EXPECT_LT(streams[i].raw.body.size(), 200000u) << "a Gemini request of " << streams[i].raw.body.size() << " bytes";
  }
}

// Bot ids padded with about a megabyte of zeros, each differently, from a
// site the bot does not allow: each padding was a cache entry of its own.
void PaddedBotIDs(Target& t) {
  std::atomic<int> refused{0};
  AtOnce(10, [&](int thread) {
    for (int i = thread; i < 300; i += 10) {
      const std::string id = std::string(1000000 + i, '0') + std::to_string(t.bot);
      const std::string body =
          json{{"botId", id}, {"chatId", "padded"}, {"messages", {{{"role", "user"}, {"content", "hi"}}}}}.dump();
      Reply r = Send("127.0.0.2", t.Port(), Request("/api/ai-chat/message", body, "https://evil.example"));
      if (r.status == 403) ++refused;
    }
  });
  EXPECT_EQ(refused.load(), 300);
  EXPECT_EQ(t.Turns("padded"), 0);
}

// CR/LF in a chat id or conversion type wrote forged lines into the log.
void ForgedLogLines(Target& t) {
  const std::string forged = "x\r\nERROR: 2025/01/01 00:00:00 forged by a visitor";
  Reply turn = Send("127.0.0.2", t.Port(), TurnRequest(t.bot, forged, "hi"));
  EXPECT_TRUE(Answered(turn)) << turn.status;
  Reply chat = Send("127.0.0.2", t.Port(), ConversionRequest(forged, "form_submit"));
  EXPECT_EQ(chat.status, 200);
  Reply type = Send("127.0.0.2", t.Port(), ConversionRequest("c1", "form_submit\nERROR: 2025/01/01 00:00:00 forged type"));
  EXPECT_EQ(type.status, 400);
  // Any chat id is counted, as before.
  EXPECT_EQ(Count(t.pool, "SELECT COUNT(*) FROM aiChatBotConversions WHERE chatId = ? AND form_submit = 1",
                  {db::Param::Text(forged)}),
            1);
  EXPECT_EQ(t.Turns(forged), 2);

  const std::string logs = t.svc.Logs();
  const std::regex header(R"(^(INFO|ERROR|DEBUG): \d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  std::istringstream lines(logs);
  std::string line;
  int seen = 0;
  while (std::getline(lines, line)) {
    if (line.find("forged") == std::string::npos) continue;
    ++seen;
    EXPECT_TRUE(std::regex_search(line, header)) << "a line of its own: " << line;
    EXPECT_NE(line.rfind("ERROR: 2025/01/01", 0), 0u) << "a forged line: " << line;
    EXPECT_EQ(line.find('\r'), std::string::npos) << line;
  }
  EXPECT_GT(seen, 0) << logs;
}

// Turns a budget of 30 a minute earns back while a flood runs (one each 2 s):
// a loaded machine can take several seconds for 40 posts.
int EarnedBack(std::chrono::steady_clock::time_point since) {
  return static_cast<int>((std::chrono::steady_clock::now() - since) / std::chrono::seconds(2));
}

// One address posting turns as fast as it can: each costs model calls.
void TurnFlood(Target& t) {
  int answered = 0, refused = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 40; ++i) {
    Reply r = Send("127.0.0.3", t.Port(), TurnRequest(t.bot, "flood-turns", "turn " + std::to_string(i)));
    if (Answered(r)) ++answered;
    if (r.status == 429) {
      ++refused;
      EXPECT_EQ(r.body, "Too many requests, please wait a moment\n");
      EXPECT_GE(std::atoi(r.Header("retry-after").c_str()), 1) << r.Header("retry-after");
      EXPECT_EQ(r.Header("access-control-allow-origin"), "http://localhost");
    }
  }
  const int extra = EarnedBack(start);
  EXPECT_GE(answered, 30);
  EXPECT_LE(answered, 30 + extra);
  EXPECT_EQ(answered + refused, 40);
  EXPECT_EQ(t.Turns("flood-turns"), 2 * answered);  // the visitor turns and their answers
  EXPECT_EQ(t.StreamRequests(), answered + 1);      // the warm-up turn's and theirs
}

// Conversion reports spend the same budget: 10 turns, then 40 reports.
void ConversionFlood(Target& t) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 10; ++i) {
    EXPECT_TRUE(Answered(Send("127.0.0.3", t.Port(), TurnRequest(t.bot, "flood-conv", "hi"))));
  }
  int counted = 0, refused = 0;
  for (int i = 0; i < 40; ++i) {
    Reply r = Send("127.0.0.3", t.Port(), ConversionRequest("flood-conv", "phone_number_clicks"));
    counted += r.status == 200;
    refused += r.status == 429 && !r.Header("retry-after").empty();
  }
  const int extra = EarnedBack(start);
  EXPECT_GE(counted, 20);
  EXPECT_LE(counted, 20 + extra);
  EXPECT_EQ(counted + refused, 40);
  EXPECT_EQ(Count(t.pool, "SELECT phone_number_clicks FROM aiChatBotConversions WHERE chatId = 'flood-conv'", {}),
            counted);
}

// Many addresses on one bot: the bot's own budget.
void BotFlood(Target& t) {
  int answered = 0, refused = 0;
  for (int i = 0; i < 10; ++i) {
    Reply r = Send("127.0.0." + std::to_string(10 + i), t.Port(), TurnRequest(t.bot, "flood-bot", "hi"));
    answered += Answered(r);
    refused += r.status == 429;
  }
  EXPECT_EQ(answered, 5);
  EXPECT_EQ(refused, 5);
  EXPECT_EQ(t.Turns("flood-bot"), 10);
  EXPECT_TRUE(Answered(Send("127.0.0.30", t.Port(), TurnRequest(t.other, "flood-other-bot", "hi"))));
}

// A request on a connection of its own that is sent and then never read:
// whatever the service answers stays with it until its write limit.
int SendAndNeverRead(const std::string& from, unsigned short port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in src{};
  src.sin_family = AF_INET;
  ::inet_pton(AF_INET, from.c_str(), &src.sin_addr);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(port);
  dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
    ::close(fd);
    return -1;
  }
  (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  return fd;
}

std::string PageRequest(std::int64_t bot, const std::string& chat) {
  return "GET /iframe?botId=" + std::to_string(bot) + "&chat-id=" + chat +
         " HTTP/1.1\r\nHost: chat.velto.test\r\nOrigin: http://localhost\r\nConnection: close\r\n\r\n";
}

// A chat of 300 stored turns of 16 KB: the widget page rendered all of them
// (4.7 MiB a page), and connections that never read it held gigabytes. The
// page shows the turns a new turn would read.
void PageHistory(Target& t) {
  const std::string turn(16000, 'w');
  for (int i = 0; i < 300; ++i) {
    auto done = t.pool.Exec(
        "INSERT INTO aiChatBotLogs (chatBotId, chatId, role, message, created) VALUES (?, 'long-chat', ?, ?, ?)",
        {db::Param::Int(t.bot), db::Param::Text(i % 2 ? "assistant" : "user"),
         db::Param::Text(turn + std::to_string(i)), db::Param::Int(1700000000 + i)});
    ASSERT_TRUE(done) << done.error().message;
  }
  Reply page = Send("127.0.0.2", t.Port(), PageRequest(t.bot, "long-chat"));
  EXPECT_EQ(page.status, 200);
  EXPECT_LT(page.body.size(), 1u << 20) << "a page of " << page.body.size() << " bytes";
  // The newest turns, oldest first.
  EXPECT_NE(page.body.find(turn + "299"), std::string::npos);
  EXPECT_NE(page.body.find(turn + "290"), std::string::npos);
  EXPECT_EQ(page.body.find(turn + "289"), std::string::npos);
  // In production no image may come from the visitor's own machine, though
  // this bot lists http://localhost.
  const std::size_t hosts = page.body.find("\"imageHosts\"");
  ASSERT_NE(hosts, std::string::npos);
  const std::string imageHosts = page.body.substr(hosts, page.body.find(']', hosts) - hosts);
  EXPECT_EQ(imageHosts.find("localhost"), std::string::npos) << imageHosts;
  EXPECT_EQ(imageHosts.find("127.0.0.1"), std::string::npos) << imageHosts;

  std::vector<int> held;
  for (int i = 0; i < 20; ++i) held.push_back(SendAndNeverRead("127.0.0.3", t.Port(), PageRequest(t.bot, "long-chat")));
  std::this_thread::sleep_for(3s);
  for (int fd : held) {
    if (fd >= 0) ::close(fd);
  }
}

// Bytes the service's log grew by while fn ran.
std::size_t LogGrowth(Target& t, const std::function<void()>& fn) {
  const std::size_t before = t.svc.Logs().size();
  fn();
  std::this_thread::sleep_for(50ms);
  return t.svc.Logs().size() - before;
}

// Refused requests carrying 48 KB of invalid UTF-8 in the fields the
// endpoints log: each wrote 64 KiB of escapes. A request now writes at most
// 4 KiB whatever it carries, and a client over its turn budget is named in
// the log once a minute.
void LogBytes(Target& t) {
  const std::string junk(12 * 1024, '\xFF');
  auto hostile = [&](const std::string& method, const std::string& path, const std::string& body) {
    return method + " " + path + " HTTP/1.1\r\nHost: " + junk + "\r\nOrigin: https://" + junk +
           "\r\nReferer: https://" + junk + "/\r\nX-Forwarded-Host: " + junk +
           "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  const std::string turn = itest::TurnBody(t.bot, "log-bytes", "hi").dump();
  std::string controls;  // C1 controls: six bytes of escape each in the log
  for (int i = 0; i < 127; ++i) controls += "\u0085";
  const std::string conversion = json{{"chatId", controls}, {"conversionType", controls}}.dump();
  struct Probe {
    const char* name;
    std::string request;
    int status;
  };
  const Probe probes[] = {
      {"Preflight", hostile("OPTIONS", "/api/ai-chat/message", ""), 200},
      {"RefusedOrigin", hostile("POST", "/api/ai-chat/message", turn), 403},
      {"Conversion", hostile("POST", "/api/ai-chat/track-conversion", conversion), 400},
      {"Page", hostile("GET", "/iframe?botId=" + std::to_string(t.bot) + "&chat-id=" + std::string(300, 'c'), ""), 403},
  };
  for (const Probe& p : probes) {
    Reply r;
    const std::size_t grew = LogGrowth(t, [&] { r = Send("127.0.0.4", t.Port(), p.request); });
    EXPECT_EQ(r.status, p.status) << p.name << ": " << r.body.substr(0, 200);
    EXPECT_LE(grew, 4096u) << p.name;
    std::cout << "[ LOG      ] " << p.name << ": " << grew << " bytes of log\n";
  }
  // Over the budget: refused 429 before anything else, each time.
  int refused = 0;
  const std::size_t grew = LogGrowth(t, [&] {
    for (int i = 0; i < 40; ++i) refused += Send("127.0.0.4", t.Port(), probes[1].request).status == 429;
  });
  EXPECT_GE(refused, 5);
  EXPECT_LE(grew, 4096u * 40);
  std::istringstream lines(t.svc.Logs());
  std::string line;
  int named = 0;
  while (std::getline(lines, line)) named += line.find("Turn limit reached for client 127.0.0.4") != std::string::npos;
  EXPECT_EQ(named, 1);
}

// A chat id longer than its column was refused only by the insert, after the
// contact-intent call was paid for; source values longer than theirs made
// the source row fail.
void RequestFields(Target& t) {
  const std::int64_t mailBot = itest::SeedBot(t.pool, {.name = "Mail", .email = "owner@lodge.example"});
  const std::size_t calls = t.up.Gemini().Requests().size();
  json body = itest::TurnBody(mailBot, std::string(256, 'c'), "please send my details to the team");
  Reply r = Send("127.0.0.5", t.Port(), Request("/api/ai-chat/message", body.dump()));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "Invalid chat ID\n");
  EXPECT_EQ(t.up.Gemini().Requests().size(), calls) << "a model call for a refused request";
  EXPECT_EQ(t.Turns(std::string(256, 'c')), 0);
  Reply conv = Send("127.0.0.5", t.Port(), ConversionRequest(std::string(256, 'c'), "form_submit"));
  EXPECT_EQ(conv.status, 400);

  // The longest chat id is served; a long source value is cut to its column,
  // on a character boundary.
  body = itest::TurnBody(t.bot, std::string(255, 'c'), "hi");
  std::string accents = "xx";  // then two-byte characters: the column's end falls inside one
  for (int i = 0; i < 40000; ++i) accents += "\u00e9";
  body["sourceInfo"] = {{"source", std::string(70000, 's')}, {"referer", accents}};
  r = Send("127.0.0.5", t.Port(), Request("/api/ai-chat/message", body.dump()));
  EXPECT_TRUE(Answered(r)) << r.status << " " << r.body.substr(0, 200);
  EXPECT_EQ(t.Turns(std::string(255, 'c')), 2);
  EXPECT_EQ(Count(t.pool,
                  "SELECT COUNT(*) FROM aiChatBotLogsSources WHERE chatId = ? AND LENGTH(source) = 65535 "
                  "AND LENGTH(referer) = 65534 AND referer LIKE 'xx%'",
                  {db::Param::Text(std::string(255, 'c'))}),
            1);
}

// Request heads no hop should read two ways: two Host fields, a folded field.
// And a request without Host (HTTP/1.0, absolute form) cannot name the site
// the test page's snippet points to.
void RequestHeads(Target& t) {
  const std::string two = "GET /testbot HTTP/1.1\r\nHost: chat.velto.test\r\nHost: evil.example\r\nConnection: close\r\n\r\n";
  const std::string folded =
      "GET /testbot HTTP/1.1\r\nHost: chat.velto.test\r\nX-Note: a\r\n  folded\r\nConnection: close\r\n\r\n";
  const std::string leading = "GET /testbot HTTP/1.1\r\n Host: chat.velto.test\r\nConnection: close\r\n\r\n";
  for (const std::string& req : {two, folded, leading}) {
    Reply r = Send("127.0.0.6", t.Port(), req);
    EXPECT_EQ(r.status, 400) << req;
  }
  Reply page = Send("127.0.0.6", t.Port(), "GET http://evil.example/testbot HTTP/1.0\r\n\r\n");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body.find("evil.example"), std::string::npos) << page.body.substr(0, 2000);
  Reply normal = Send("127.0.0.6", t.Port(), "GET /testbot HTTP/1.1\r\nHost: chat.velto.test\r\nConnection: close\r\n\r\n");
  EXPECT_NE(normal.body.find("://chat.velto.test/static/embed.js"), std::string::npos);
}

const std::vector<HostileCase> kHostileCases = {
    // 50 MiB of bodies in flight at once.
    {"EmptyMessageBodies", kNoTurnBudget, 250, 150, EmptyMessageBodies},
    {"MegabyteMessages", kNoTurnBudget, 100, 50, MegabyteMessages},
    {"PaddedBotIDsFromARefusedOrigin", kNoTurnBudget, 150, 50, PaddedBotIDs},
    {"ForgedLogLines", kDefaultBudgets, 50, 50, ForgedLogLines},
    {"TurnFlood", kDefaultBudgets, 50, 50, TurnFlood},
    {"ConversionFlood", kDefaultBudgets, 50, 50, ConversionFlood},
    {"BotFlood", {{"RATE_LIMIT_TURNS_PER_MINUTE_PER_BOT", "5"}}, 50, 50, BotFlood},
    // 20 readers that never read a page of a long chat.
    {"PageHistory", kNoTurnBudget, 100, 50, PageHistory},
    {"LogBytes", kDefaultBudgets, 50, 50, LogBytes},
    {"RequestFields", kNoTurnBudget, 50, 50, RequestFields},
    {"RequestHeads", kNoTurnBudget, 50, 50, RequestHeads},
};

class HostileRequests : public testing::TestWithParam<HostileCase> {};

TEST_P(HostileRequests, BoundedAndOthersStillServed) {
  const HostileCase& c = GetParam();
  itest::MariaDB& mdb = itest::SharedMariaDB();
  ITEST_REQUIRE_DB(mdb);
  itest::Upstreams up;
  std::map<std::string, std::string> env = c.env;
  if (!env.count("RATE_LIMIT_TURNS_PER_MINUTE_PER_IP")) env["RATE_LIMIT_TURNS_PER_MINUTE_PER_IP"] = "";  // the default
  itest::ServiceProcess svc(mdb, up, env);
  std::ofstream(itest::fs::path(svc.Dir()) / ".env.production").flush();  // production mode
  ASSERT_TRUE(svc.Start());
  ASSERT_TRUE(mdb.Pool().Exec("DELETE FROM aiChatBotLogs"));
  ASSERT_TRUE(mdb.Pool().Exec("DELETE FROM aiChatBotConversions"));
  Target t{svc, up, mdb.Pool(), itest::SeedBot(mdb.Pool(), {}), itest::SeedBot(mdb.Pool(), {.name = "Other"}), };

  // One ordinary turn first, so the mark is taken from a service that has
  // served one (pools, clients and caches made).
  ASSERT_TRUE(Answered(Send("127.0.0.1", t.Port(), TurnRequest(t.other, "warm-up", "hello"))));
  std::this_thread::sleep_for(200ms);
  const std::int64_t mark = StatusKiB(svc.Pid(), "VmRSS");
  const std::int64_t peakBefore = StatusKiB(svc.Pid(), "VmHWM");

  const auto started = Clock::now();
  c.attack(t);
  const auto took = Clock::now() - started;
  EXPECT_LT(took, 90s);

  // Another visitor, from another address, is answered in full.
  const auto asked = Clock::now();
  Reply visitor = Send("127.0.0.99", t.Port(), TurnRequest(t.other, "bystander", "are you there?"));
  EXPECT_TRUE(Answered(visitor)) << visitor.status << " " << visitor.body.substr(0, 300);
  EXPECT_LT(Clock::now() - asked, 10s);
  EXPECT_EQ(t.Turns("bystander"), 2);
  ASSERT_TRUE(svc.Alive()) << svc.Stderr();

  std::this_thread::sleep_for(500ms);
  const std::int64_t peak = StatusKiB(svc.Pid(), "VmHWM");
  const std::int64_t after = StatusKiB(svc.Pid(), "VmRSS");
  const auto mib = [](std::int64_t kib) { return kib / 1024; };
  std::cout << "[ RSS      ] " << c.name << ": before " << mib(mark) << " MiB, peak " << mib(peak)
            << " MiB (was " << mib(peakBefore) << "), after " << mib(after) << " MiB, attack took "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
  RecordProperty("rss_before_mib", std::to_string(mib(mark)));
  RecordProperty("rss_peak_mib", std::to_string(mib(peak)));
  RecordProperty("rss_after_mib", std::to_string(mib(after)));
  if (kMeasureMemory) {
    EXPECT_LE(mib(peak - mark), c.peakMiB) << "peak RSS above the mark";
    EXPECT_LE(mib(after - mark), c.afterMiB) << "RSS kept after the attack";
  }
}

INSTANTIATE_TEST_SUITE_P(Attacks, HostileRequests, testing::ValuesIn(kHostileCases),
                         [](const auto& i) { return std::string(i.param.name); });

}  // namespace
