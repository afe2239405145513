#include "http/trust.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "fakes/fake_server.hpp"
#include "fakes/tls_front.hpp"
#include "http/client.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Puts a CA bundle in force for one step, as start-up does with SSL_CERT_FILE.
struct ScopedBundle {
  explicit ScopedBundle(const std::string& path) { http::ConfigureClient({.caBundle = path}); }
  ~ScopedBundle() { http::ConfigureClient({}); }
};

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The bundle an HTTPS call trusts is the one in force at the time,
// read again once the file changed (a handle that saw the old store keeps
// none of it); a bundle that cannot be read fails the call with libcurl's
// own text naming it. The steps share one stand-in, so the failing ones come
// first: a live connection would be reused.
TEST(TrustTest, CallsTrustTheBundleFileAsItIsNow) {
  fakes::FakeServer up([](const fakes::FakeRequest&, fakes::Responder& out) { out.Reply(200, "ok"); });
  fakes::TLSFront tls(up.Port());
  ASSERT_TRUE(tls.Ok()) << tls.Error();
  const std::string with_test_ca = fakes::TLSFront::BundleWithSystemCAs();
  ASSERT_FALSE(with_test_ca.empty());
  const std::string dir = fs::temp_directory_path() / ("velto-trust-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string rotated = dir + "/bundle.pem";
  {
    std::ofstream(rotated, std::ios::binary) << Slurp("/etc/ssl/certs/ca-certificates.crt");
  }
  auto call = [&] { return http::Do({.url = tls.BaseURL() + "/", .timeout = 10s}); };

  {
    ScopedBundle ca(dir + "/missing.pem");
    auto res = call();
    ASSERT_FALSE(res);
    EXPECT_NE(res.error().message.find(dir + "/missing.pem"), std::string::npos) << res.error().message;
  }
  {
    ScopedBundle ca(rotated);  // the system bundle alone
    auto res = call();
    ASSERT_FALSE(res);
    EXPECT_NE(res.error().message.find("certificate"), std::string::npos) << res.error().message;
  }
  {
    // The test certificate added to the same file (a later modification time, a new size).
    std::this_thread::sleep_for(10ms);
    std::ofstream(rotated, std::ios::binary) << Slurp(with_test_ca);
    ScopedBundle ca(rotated);
    auto res = call();
    ASSERT_TRUE(res) << res.error().message;
    EXPECT_EQ(res->body, "ok");
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
