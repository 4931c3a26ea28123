// TLS peers for tests: a throw-away certificate authority made with the
// openssl tool, the server certificates it (or nobody) signs, and a small
// HTTPS server on a loopback address that answers every request with 200.
#pragma once

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace testing_support {

class TestCa {
 public:
  struct Issued {
    std::filesystem::path cert;
    std::filesystem::path key;
  };

  // Throws std::runtime_error when the openssl tool fails.
  TestCa();

  // The CA certificate, for SSL_CERT_FILE.
  std::filesystem::path ca_file() const { return dir_ / "ca.pem"; }

  // A server certificate whose subjectAltName is `san` (e.g.
  // "IP:127.0.0.1,DNS:localhost"), signed by this CA or by itself.
  Issued issue(const std::string& san, bool self_signed = false);

 private:
  TempDir dir_;
  int serial_ = 0;
};

// Clients built while it lives trust `ca` through SSL_CERT_FILE (or, with
// none, only the system's store); the old value comes back afterwards.
class TrustGuard {
 public:
  explicit TrustGuard(const std::optional<std::filesystem::path>& ca);
  ~TrustGuard();
  TrustGuard(const TrustGuard&) = delete;
  TrustGuard& operator=(const TrustGuard&) = delete;

 private:
  std::optional<std::string> old_;
};

class TlsServer {
 public:
  TlsServer(const TestCa::Issued& identity, std::string host = "127.0.0.1");
  ~TlsServer();
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

  int port() const { return port_; }
  // "https://{host}:{port}{path}"
  std::string url(const std::string& path = "/") const;
  // Request lines of the requests answered, in order.
  std::vector<std::string> requests() const;

 private:
  void serve();

  std::string host_;
  SSL_CTX* ctx_ = nullptr;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<std::string> requests_;  // Guarded by mu_
};

}  // namespace testing_support
