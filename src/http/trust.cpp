#include "http/trust.hpp"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>

#include <map>
#include <mutex>


namespace http {
namespace {

// What a bundle file looked like when it was read.
struct FileStamp {
  timespec mtime{};
  off_t size = -1;
  bool operator==(const FileStamp& o) const {
    return mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec && size == o.size;
  }
};

std::optional<FileStamp> Stamp(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileStamp{st.st_mtim, st.st_size};
}

// libcurl's built-in bundle and directory (Debian: both under /etc/ssl/certs).
const curl_version_info_data& CurlDefaults() {
  static const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  return *info;
}

// The bundle a connection made now trusts: SSL_CERT_FILE, else libcurl's.
std::string BundlePath() {
  if (auto ca = CABundle()) return *ca;
  return CurlDefaults().cainfo != nullptr ? CurlDefaults().cainfo : "";
}

// One store per bundle path (a process has one; tests switch between a few),
// each read once and read again when its file changes. Connections hold
// their own references, so a replaced store lives on until the last of them
// is closed.
class Stores {
 public:
  // A new reference to the store for `path`, or null when it cannot be read.
  X509_STORE* Acquire(const std::string& path) {
    const auto stamp = path.empty() ? std::optional<FileStamp>(FileStamp{}) : Stamp(path);
    if (!stamp) return nullptr;
    std::lock_guard lock(mu_);
    Entry& e = stores_[path];
    if (e.store == nullptr || !(e.stamp == *stamp)) {
      X509_STORE* fresh = Load(path);
      if (fresh == nullptr) return nullptr;
      if (e.store != nullptr) X509_STORE_free(e.store);
      e = {fresh, *stamp};
    }
    X509_STORE_up_ref(e.store);
    return e.store;
  }

 private:
  struct Entry {
    X509_STORE* store = nullptr;  // the map's own reference
    FileStamp stamp;
  };

  // The flags libcurl sets on a store it fills itself: an intermediate
  // certificate in the bundle is a trust anchor, and the bundle's own
  // certificates are preferred while the chain is built.
  static X509_STORE* Load(const std::string& path) {
    X509_STORE* store = X509_STORE_new();
    if (store == nullptr) return nullptr;
    if (!path.empty() && X509_STORE_load_file(store, path.c_str()) != 1) {
      X509_STORE_free(store);
      return nullptr;
    }
    if (const char* dir = CurlDefaults().capath; dir != nullptr) X509_STORE_load_path(store, dir);
    X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_TRUSTED_FIRST);
    return store;
  }

  std::mutex mu_;
  std::map<std::string, Entry> stores_;  // guarded by mu_
};

Stores& TheStores() {
  static Stores* s = new Stores;  // lives for the process; connections may outlive statics
  return *s;
}

// Runs for every new TLS connection, once libcurl has made its SSL_CTX.
CURLcode InstallStore(CURL*, void* ssl_ctx, void*) {
  X509_STORE* store = TheStores().Acquire(BundlePath());
  if (store == nullptr) return CURLE_SSL_CACERT_BADFILE;  // the bundle went away since the set-up
  SSL_CTX_set_cert_store(static_cast<SSL_CTX*>(ssl_ctx), store);  // takes the reference
  return CURLE_OK;
}

}  // namespace

void UseSharedTrust(CURL* handle) {
  const std::string path = BundlePath();
  X509_STORE* store = TheStores().Acquire(path);
  if (store == nullptr) {
    if (!path.empty()) curl_easy_setopt(handle, CURLOPT_CAINFO, path.c_str());
    return;
  }
  X509_STORE_free(store);  // the check's reference; each connection takes its own
  // Nothing for libcurl to read per connection: the store comes from
  // InstallStore. libcurl 7.88 calls it before it sets up the SSL_CTX's
  // store itself, and with no bundle named it would keep the first store it
  // saw per handle and put it back into every later SSL_CTX (its CA cache),
  // hiding a changed bundle: that cache is off.
  curl_easy_setopt(handle, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(handle, CURLOPT_CA_CACHE_TIMEOUT, 0L);
  curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, &InstallStore);
}

}  // namespace http
