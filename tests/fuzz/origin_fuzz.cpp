// Origin text, request host and the production origin decision on arbitrary
// header values and website lists: never crashes, and
//  - a host found holds no control byte, no '/', '?', '#' or '@' (a blank
//    may stand in an IPv6 zone, as Windows names them);
//  - IsAlwaysAllowedOrigin agrees with RequestHost + IsAlwaysAllowedHost;
//  - a well-formed "scheme://host:port/path?q" built from the input gives
//    back exactly that host, whatever stray "%" its path and query hold;
//  - the first non-empty header value is the origin text;
//  - an origin whose host is always allowed is allowed for any bot;
//  - an origin without a request host (or with an empty one) never is.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_support.hpp"
#include "db/bot.hpp"
#include "db/origin.hpp"

namespace {

std::string Plain(const std::string& raw, std::string_view alphabet, std::size_t max) {
  std::string out;
  for (unsigned char c : raw) {
    if (out.size() >= max) break;
    out.push_back(alphabet[c % alphabet.size()]);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::setenv("APP_ENV", "production", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string origin = in.ConsumeRandomLengthString(512);
  const std::string referer = in.ConsumeRandomLengthString(128);
  const std::string websites = in.ConsumeRandomLengthString(512);
  const std::string hostSeed = in.ConsumeRandomLengthString(64);

  // The first non-empty value, as found.
  const std::string text = db::OriginText("", origin, referer, "fallback.example");
  if (!origin.empty() && text != origin) FUZZ_FAIL();
  if (origin.empty() && !referer.empty() && text != referer) FUZZ_FAIL();
  if (origin.empty() && referer.empty() && text != "fallback.example") FUZZ_FAIL();

  auto host = db::RequestHost(origin);
  if (host && *host) {
    for (unsigned char c : **host) {
      if (c < 0x20 || c == 0x7f || c == '/' || c == '?' || c == '#' || c == '@') {
        FUZZ_FAIL();
      }
    }
  }
  const bool always = host && *host && db::IsAlwaysAllowedHost(**host);
  if (db::IsAlwaysAllowedOrigin(origin) != always) FUZZ_FAIL();

  // A well-formed URL gives back its host exactly.
  const std::string plainHost = Plain(hostSeed, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-", 64);
  if (!plainHost.empty()) {
    auto h = db::RequestHost("https://user@" + plainHost + ":8443/p/a?x=1#top");
    if (!h || !*h || **h != plainHost) FUZZ_FAIL();
    auto stray = db::RequestHost("https://" + plainHost + "/100%/%zz?q=%4");
    if (!stray || !*stray || **stray != plainHost) FUZZ_FAIL();
  }

  // The decision itself, with a list of the input's making.
  db::Bot bot;
  bot.ID = 7;
  if (!websites.empty()) bot.AllowedWebsites = websites;
  const bool allowed = bot.IsOriginAllowed(origin);
  if (always && !allowed) FUZZ_FAIL();
  if (!host && allowed) FUZZ_FAIL();  // an unparsable origin is always refused
  if (host && (!*host || (*host)->empty()) && allowed) FUZZ_FAIL();

  int headers = 0;
  db::SetChatCORSHeaders(origin, [&](std::string_view, std::string_view) { ++headers; });
  if (headers != (origin.empty() ? 0 : 3)) FUZZ_FAIL();
  return 0;
}
