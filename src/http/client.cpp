#include "http/client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "common/configured.hpp"
#include "http/trust.hpp"

namespace http {
namespace {

using Clock = std::chrono::steady_clock;

// One share object for the process: DNS answers and TLS sessions are reused
// by every handle. Connections are not shared this way: libcurl does not
// support one connection cache used by concurrent threads (it corrupted the
// heap under load); each pooled handle keeps its own instead.
class Share {
 public:
  Share() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    share_ = curl_share_init();
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &Share::Lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &Share::Unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  CURLSH* get() const { return share_; }

 private:
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Share*>(self)->mu_[Slot(data)].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Share*>(self)->mu_[Slot(data)].unlock();
  }
  static size_t Slot(curl_lock_data data) { return static_cast<size_t>(data) % 8; }

  CURLSH* share_ = nullptr;
  std::array<std::mutex, 8> mu_;
};

Share& TheShare() {
  static Share* s = new Share;  // lives for the process; handles may outlive statics
  return *s;
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;

// Idle easy handles with their open connections. A call takes one for
// itself and gives it back afterwards, so a connection made by one request
// thread is reused by the next call from any thread, and no handle is ever
// used by two threads at once.
class HandlePool {
 public:
  EasyPtr Take() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        EasyPtr h = std::move(idle_.back());
        idle_.pop_back();
        curl_easy_reset(h.get());  // keeps live connections and caches
        return h;
      }
    }
    TheShare();
    return EasyPtr(curl_easy_init());
  }
  void Give(EasyPtr h) {
    std::lock_guard lock(mu_);
    if (idle_.size() < kMaxIdle) idle_.push_back(std::move(h));
    // else: closed by the caller destroying the argument, after the lock is gone
  }

 private:
  static constexpr size_t kMaxIdle = 64;  // each holds sockets; enough for steady reuse
  std::mutex mu_;
  std::vector<EasyPtr> idle_;  // guarded by mu_
};

HandlePool& Handles() {
  static HandlePool* p = new HandlePool;
  return *p;
}

// Gives the handle back to the pool however the call ends.
struct HandleLease {
  EasyPtr handle;
  ~HandleLease() {
    if (handle) Handles().Give(std::move(handle));
  }
};

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

struct Transfer {
  CURL* handle = nullptr;
  const ClientRequest* req = nullptr;
  ClientResponse* res = nullptr;
  Clock::time_point last_byte;
  bool stalled = false;
  bool aborted_by_caller = false;
  bool status_told = false;  // on_status has been called
};

// Calls on_status once with the final status; false when the caller refused
// it. An interim 1xx block is followed by the real one; trailers come after
// the status was told.
bool TellStatus(Transfer* t) {
  if (t->status_told) return true;
  long status = 0;
  curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200) return true;
  t->status_told = true;
  if (t->req->on_status && !t->req->on_status(status)) {
    t->aborted_by_caller = true;
    return false;
  }
  return true;
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  t->last_byte = Clock::now();
  if (!TellStatus(t)) return 0;  // the header block always ends first; this is a safety net
  if (t->req->on_data) {
    if (!t->req->on_data(std::string_view(data, len))) {
      t->aborted_by_caller = true;
      return 0;
    }
  } else {
    t->res->body.append(data, len);
  }
  return len;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  t->last_byte = Clock::now();
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {  // a new response (after 100 Continue): start over
    t->res->headers.clear();
    return len;
  }
  if (line == "\r\n" || line == "\n") {  // end of a header block
    return TellStatus(t) ? len : 0;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  std::string name(line.substr(0, colon));
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) value.remove_suffix(1);
  t->res->headers.emplace_back(std::move(name), std::string(value));
  return len;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->req->stall_timeout.count() > 0 && Clock::now() - t->last_byte > t->req->stall_timeout) {
    t->stalled = true;
    return 1;
  }
  return 0;
}

common::Code CodeFor(CURLcode rc) {
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT:
      return common::Code::deadline_exceeded;
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return common::Code::unavailable;
    default:
      return common::Code::internal;
  }
}

// How the call went, for the metrics: by the status when one came, else by
// the transport's failure. A caller that stopped reading a good answer
// counts as a success.
metrics::CallOutcome OutcomeFor(CURLcode rc, long status, const Transfer& t) {
  const bool good = status >= 200 && status <= 299;
  if (rc == CURLE_OK || t.aborted_by_caller) {
    return good ? metrics::CallOutcome::ok : metrics::CallOutcome::error;
  }
  if (t.stalled || rc == CURLE_OPERATION_TIMEDOUT) return metrics::CallOutcome::timeout;
  if (status >= 200 && !good) return metrics::CallOutcome::error;
  return metrics::CallOutcome::failed;
}

// Only TLS connections need the certificate store (its first use reads the
// whole bundle).
bool IsHTTPS(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (url.size() < kScheme.size()) return false;
  for (size_t i = 0; i < kScheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(url[i])) != kScheme[i]) return false;
  }
  return true;
}

}  // namespace

std::string ClientResponse::Header(std::string_view lower_name) const {
  for (const auto& [k, v] : headers) {
    if (k == lower_name) return v;
  }
  return {};
}

namespace {
common::Configured<ClientSettings> g_settings;
}  // namespace

void ConfigureClient(ClientSettings settings) { g_settings.Set(std::move(settings)); }

std::optional<std::string> CABundle() {
  std::string v = g_settings.Get()->caBundle;
  if (v.empty()) return std::nullopt;
  return v;
}

common::Result<ClientResponse> Do(const ClientRequest& request) {
  const metrics::CallTimer timer(request.peer);
  HandleLease lease{Handles().Take()};
  CURL* c = lease.handle.get();
  if (c == nullptr) return common::Fail("could not create HTTP client handle");

  ClientResponse res;
  Transfer t{.handle = c, .req = &request, .res = &res, .last_byte = Clock::now()};
  char errbuf[CURL_ERROR_SIZE] = {0};

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  for (const auto& [k, v] : request.headers) {
    std::string line = v.empty() ? k + ";" : k + ": " + v;  // "Name;" sends an empty value
    headers.reset(curl_slist_append(headers.release(), line.c_str()));
  }
  headers.reset(curl_slist_append(headers.release(), "Expect:"));

  curl_easy_setopt(c, CURLOPT_SHARE, TheShare().get());
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  if (IsHTTPS(request.url)) UseSharedTrust(c);

  if (request.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  } else {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (!request.body.empty()) {
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    }
  }
  if (request.timeout.count() > 0) {
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  }
  if (request.stall_timeout.count() > 0) {
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &OnProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
    if (request.timeout.count() == 0 || request.stall_timeout < request.timeout) {
      curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.stall_timeout.count()));
    }
  }

  t.last_byte = Clock::now();  // the stall guard counts from here, after any set-up
  const CURLcode rc = curl_easy_perform(c);
  long answered = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &answered);
  timer.Done(OutcomeFor(rc, answered, t));
  // The handle is reused; never leave pointers to this call's locals in it.
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);

  if (rc != CURLE_OK) {
    if (t.stalled) {
      return common::Fail("no data received for " + std::to_string(request.stall_timeout.count()) + " ms",
                          common::Code::deadline_exceeded);
    }
    if (t.aborted_by_caller) return common::Fail("aborted by caller");
    std::string msg = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    return common::Fail(std::move(msg), CodeFor(rc));
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &res.status);
  return res;
}

}  // namespace http
