// http/client.hpp: the one outgoing HTTP client (libcurl) used by every call
// the service makes to Gemini, Qdrant, the embeddings endpoint and the
// booking proxy.
//
// Connections are reused across calls and threads; TLS sessions and DNS
// answers are shared by all of them. Every TLS connection verifies its peer
// against the process's one certificate store (http/trust.hpp: SSL_CERT_FILE
// when set). Thread-safe.
//
//   http::ClientRequest req{.method = "POST", .url = base + "/points/search",
//                           .body = payload.dump(), .timeout = 30s};
//   req.headers.push_back({"Content-Type", "application/json"});
//   auto res = http::Do(req);
//   if (!res) return common::Wrap("error making request", res.error());
//   if (res->status != 200) ...
//
// Errors: Code::deadline_exceeded when `timeout` or `stall_timeout` ran out,
// Code::unavailable when the peer could not be reached or the connection
// broke, Code::internal otherwise. The message is libcurl's own text, e.g.
// "Failed to connect to 127.0.0.1 port 1 after 0 ms: Couldn't connect to server"
// or "Operation timed out after 30001 milliseconds with 0 bytes received".
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "metrics/metrics.hpp"

namespace http {

struct ClientRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Overall limit for the whole exchange; zero means none.
  std::chrono::milliseconds timeout{0};
  // Ends the call when no byte arrives for this long; zero means none.
  std::chrono::milliseconds stall_timeout{0};
  // When set, called once with the final status code as soon as the
  // response's header block is complete, before any body byte reaches
  // on_data, so a streaming caller knows whether it reads a result or an
  // error body. Returning false aborts the transfer like on_data does.
  std::function<bool(long status)> on_status;
  // When set, body bytes are handed here as they arrive instead of being
  // collected in ClientResponse::body. Returning false aborts the transfer
  // (the call then fails with Code::internal, "aborted by caller").
  std::function<bool(std::string_view)> on_data;
  // The outside service called, for the call metrics (none: not counted).
  metrics::Peer peer = metrics::Peer::none;
};

struct ClientResponse {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;
  std::string Header(std::string_view lower_name) const;
};

common::Result<ClientResponse> Do(const ClientRequest& request);

// The settings of every outgoing TLS connection, put in force at start-up.
struct ClientSettings {
  std::string caBundle;  // SSL_CERT_FILE: CA bundle path; "" = the system's
};
void ConfigureClient(ClientSettings settings);

}  // namespace http
