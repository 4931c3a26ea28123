/*
 * Makes certificates with the openssl command line, points SSL_CERT_FILE at a chosen authority,
 * and serves HTTPS with an issued certificate. TestCa keeps its files in a temporary directory, so
 * the paths in an Issued are valid only while the TestCa lives. TlsServer loads them in its
 * constructor, then handles one connection at a time on its own thread. Request lines pass to the
 * test through requests_, under mu_.
 */
#include "tests/support/tls_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace testing_support {
namespace {

// Any non-zero status from the shell becomes an exception; the tool's output is discarded, so the
// message carries the command itself.
void run(const std::string& command) {
  if (std::system((command + " >/dev/null 2>&1").c_str()) != 0)
    throw std::runtime_error("openssl failed: " + command);
}

// Keeps the shell from splitting a path at spaces; the path must hold no single quote.
std::string quoted(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

// -nodes leaves the key file unencrypted, so no step stops to ask for a passphrase.
constexpr const char* kEcKey = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";

}  // namespace

TestCa::TestCa() {
  run("openssl req -x509 " + std::string(kEcKey) + " -days 2 -subj '/CN=Throw-away Test CA'" +
      " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign" +
      " -keyout " + quoted(dir_ / "ca.key") + " -out " + quoted(ca_file()));
}

TestCa::Issued TestCa::issue(const std::string& san, bool self_signed) {
  // The counter keeps files of successive calls apart: the first call writes server1.pem and
  // server1.key, and a CA-signed certificate then gets serial number 1001.
  const std::string name = "server" + std::to_string(++serial_);
  Issued issued{dir_ / (name + ".pem"), dir_ / (name + ".key")};
  if (self_signed) {
    run("openssl req -x509 " + std::string(kEcKey) + " -days 2 -subj /CN=" + name +
        " -addext subjectAltName=" + san + " -keyout " + quoted(issued.key) + " -out " +
        quoted(issued.cert));
    return issued;
  }
  const auto csr = dir_ / (name + ".csr"), ext = dir_ / (name + ".ext");
  // The temporary stream closes at the end of this statement, so the file is complete before
  // openssl reads it.
  std::ofstream(ext) << "subjectAltName=" << san << "\nbasicConstraints=CA:FALSE\n"
                     << "keyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n";
  run("openssl req " + std::string(kEcKey) + " -subj /CN=" + name + " -keyout " +
      quoted(issued.key) + " -out " + quoted(csr));
  // The extensions come from the -extfile; the signing request carries only the name and the key.
  run("openssl x509 -req -days 2 -in " + quoted(csr) + " -CA " + quoted(ca_file()) + " -CAkey " +
      quoted(dir_ / "ca.key") + " -set_serial " + std::to_string(1000 + serial_) + " -extfile " +
      quoted(ext) + " -out " + quoted(issued.cert));
  return issued;
}

TrustGuard::TrustGuard(const std::optional<std::filesystem::path>& ca) {
  // old_ stays empty when the variable was unset, which lets the destructor tell "unset" from "set
  // to an empty string".
  if (const char* old = std::getenv("SSL_CERT_FILE")) old_ = old;
  if (ca)
    setenv("SSL_CERT_FILE", ca->c_str(), 1);
  else
    unsetenv("SSL_CERT_FILE");
}

TrustGuard::~TrustGuard() {
  if (old_)
    setenv("SSL_CERT_FILE", old_->c_str(), 1);
  else
    unsetenv("SSL_CERT_FILE");
}

TlsServer::TlsServer(const TestCa::Issued& identity, std::string host) : host_(std::move(host)) {
  // A client that refuses the certificate hangs up mid-handshake; writing
  // to it must fail, not end the test.
  signal(SIGPIPE, SIG_IGN);
  ctx_ = SSL_CTX_new(TLS_server_method());
  if (ctx_ == nullptr || SSL_CTX_use_certificate_chain_file(ctx_, identity.cert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx_, identity.key.c_str(), SSL_FILETYPE_PEM) != 1)
    throw std::runtime_error("cannot load the server certificate");
  listener_ = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  inet_pton(AF_INET, host_.c_str(), &address.sin_addr);
  socklen_t size = sizeof address;
  if (bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      listen(listener_, 16) != 0 ||
      getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
    throw std::runtime_error("cannot listen on " + host_);
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { serve(); });
}

TlsServer::~TlsServer() {
  // serve() sees the flag after its current poll or connection ends. The listener and context must
  // outlive the thread, so they are released after the join.
  stop_ = true;
  thread_.join();
  close(listener_);
  SSL_CTX_free(ctx_);
}

std::string TlsServer::url(const std::string& path) const {
  return "https://" + host_ + ":" + std::to_string(port_) + path;
}

std::vector<std::string> TlsServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void TlsServer::serve() {
  while (!stop_) {
    pollfd waiting{listener_, POLLIN, 0};
    if (poll(&waiting, 1, 20) <= 0) continue;  // wakes to see stop_
    const int fd = accept(listener_, nullptr, nullptr);
    if (fd < 0) continue;
    // Limits each blocking read to five seconds, so a client that goes quiet cannot hold the
    // thread, and the destructor's join, forever.
    timeval limit{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      std::string request;
      char buffer[4096];
      // Reads until the blank line that ends the request head; a client that closes or times out
      // earlier gets no answer and is not recorded.
      while (request.find("\r\n\r\n") == std::string::npos) {
        const int n = SSL_read(ssl, buffer, sizeof buffer);
        if (n <= 0) break;
        request.append(buffer, static_cast<std::size_t>(n));
      }
      if (request.find("\r\n\r\n") != std::string::npos) {
        {
          // Recorded before the answer is written, so a client that has its reply will find its
          // request line in requests().
          std::lock_guard lock(mu_);
          requests_.push_back(request.substr(0, request.find("\r\n")));
        }
        const std::string answer =
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 6\r\n"
            "Connection: close\r\n\r\nsecure";
        SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
        SSL_shutdown(ssl);
      }
    }
    // OpenSSL's error queue belongs to the thread, so a failed handshake's entries would otherwise
    // carry over to the next connection.
    ERR_clear_error();
    SSL_free(ssl);
    // SSL_set_fd() does not hand over ownership of the socket, so SSL_free() leaves it open.
    close(fd);
  }
}

}  // namespace testing_support
