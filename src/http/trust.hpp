// http/trust.hpp: the certificate store every outgoing TLS connection of the
// process verifies its peer against (HTTPS upstreams and SMTP STARTTLS).
//
// Left to itself libcurl 7.88 reads the whole CA bundle again into a fresh
// store for every new connection: about 1 MiB and tens of milliseconds of
// CPU each with the system bundle. Here the bundle is read once into one
// reference-counted X509_STORE that every connection's SSL_CTX shares. The
// bundle is SSL_CERT_FILE when set, else libcurl's built-in one; libcurl's
// certificate directory is looked in as well, as libcurl does by default. A
// bundle whose modification time or size changed is read again for the
// connections made after that. Thread-safe.
//
//   CURL* c = curl_easy_init();
//   http::UseSharedTrust(c);        // again after every curl_easy_reset
#pragma once

#include <curl/curl.h>

#include <optional>
#include <string>

namespace http {

// Makes the TLS connections `handle` opens use the shared store. When the
// bundle cannot be read the handle is left to read it itself, so the call
// fails with libcurl's own error naming the file.
void UseSharedTrust(CURL* handle);

// The CA bundle in force (SSL_CERT_FILE, put in force by ConfigureClient), if
// one is set.
std::optional<std::string> CABundle();

}  // namespace http
