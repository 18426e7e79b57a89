// An HTTPS file server for the updater's tests: a certificate authority of
// its own (written as "ca.pem" into the served folder, for the test to
// trust) and a certificate for "localhost" signed by it. GET /NAME answers
// the folder's file NAME (404 when missing), with the status written in
// NAME.status when there is one; every request's name is appended to
// "requests.log". Prints "listening PORT" once it accepts, and serves until
// its standard input ends.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "base/flags.h"
#include "net/http_server.h"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// The memory BIO owns the bytes that data points to, so they are copied into out before BIO_free.
std::string pem(X509* x) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(b);
  return out;
}

std::string pem(EVP_PKEY* k) {
  BIO* b = BIO_new(BIO_s_mem());
  // A null cipher writes the key unencrypted, so it can be loaded later without a password
  // callback.
  PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(b);
  return out;
}

// With a null issuer the certificate names itself as issuer, and issuerKey must then be key
// itself; otherwise issuerKey must be the private half of the issuer's key.
X509* makeCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuerKey, long serial,
               std::initializer_list<std::pair<int, const char*>> exts) {
  X509* x = X509_new();
  // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  // Must come before the extensions: "hash" derives the subject key identifier from this public
  // key.
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // "keyid" copies the issuer's subject key identifier through this context, so the authority
  // needs that extension before it issues a certificate.
  X509V3_set_ctx(&ctx, issuer ? issuer : x, x, nullptr, nullptr, 0);
  for (auto [nid, value] : exts) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    // X509_add_ext stores a copy, so ext is still ours to free.
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  // Signing comes last because the signature covers every field set above.
  X509_sign(x, issuerKey, EVP_sha256());
  return x;
}

bool plainName(const std::string& s) {
  if (s.empty() || s[0] == '.') return false;
  for (char c : s) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_')) return false;
  }
  return true;
}

std::string answer(const std::string& dir, const std::string& target) {
  // Keeps what follows the last slash: "/a/b.json" gives "b.json". Without a slash, npos + 1 wraps
  // to 0 and the whole target is kept.
  std::string name = target.substr(target.rfind('/') + 1);
  std::ofstream(dir + "/requests.log", std::ios::app) << name << "\n";
  int status = 200;
  std::string body;
  std::ifstream f;
  if (plainName(name)) f.open(dir + "/" + name, std::ios::binary);
  if (f) {
    std::ostringstream ss;
    ss << f.rdbuf();
    body = ss.str();
  } else {
    status = 404;
    body = "not found";
  }
  // Replaces only the status: with 503 in NAME.status, the body is still NAME's content, or "not
  // found" when NAME is missing.
  if (std::ifstream st{dir + "/" + name + ".status"}; plainName(name) && st) st >> status;
  return fmt::format("HTTP/1.1 {} {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n", status,
                     vantrel::net::StatusText(status), body.size()) +
         body;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir;
  vantrel::base::FlagSet fs("update-testserver");
  fs.SetUsage(fmt::format("usage: {} --dir FOLDER\n", argv[0]));
  fs.NoArguments();
  fs.String("dir", &dir);
  if (auto status = fs.ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc))) return *status;
  if (dir.empty()) {
    std::fputs(fs.Usage().c_str(), stderr);
    return 2;
  }
  EVP_PKEY* caKey = EVP_EC_gen("P-256");
  X509* ca = makeCert(caKey, "Vantrel test authority", nullptr, caKey, 1,
                      {{NID_basic_constraints, "critical,CA:TRUE"},
                       {NID_key_usage, "critical,keyCertSign,cRLSign"},
                       {NID_subject_key_identifier, "hash"}});
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* leaf = makeCert(key, "localhost", ca, caKey, 2,
                        {{NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1"},
                         {NID_basic_constraints, "critical,CA:FALSE"},
                         {NID_key_usage, "critical,digitalSignature"},
                         {NID_ext_key_usage, "serverAuth"},
                         {NID_authority_key_identifier, "keyid"}});
  // The temporary stream closes at the end of this statement, so ca.pem is complete before
  // "listening" is printed.
  std::ofstream(dir + "/ca.pem") << pem(ca);

  asio::io_context ioc;
  asio::ssl::context ssl(asio::ssl::context::tls_server);
  // The server's own certificate must come first in the chain, followed by its issuer.
  std::string chain = pem(leaf) + pem(ca), keyPem = pem(key);
  ssl.use_certificate_chain(asio::buffer(chain));
  ssl.use_private_key(asio::buffer(keyPem), asio::ssl::context::pem);
  // Port 0 lets the system pick a free port, which is read back below for the "listening" line.
  tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));

  // Each accepted connection queues the next accept, so connections may overlap. All handlers run
  // on the one thread in ioc.run(), so calls of answer() never do, and lines in requests.log
  // cannot mix.
  std::function<void()> accept = [&] {
    acceptor.async_accept([&](boost::system::error_code ec, tcp::socket sock) {
      if (ec) return;
      // Every pending handler holds a copy of s; the connection closes when the last one is gone.
      auto s = std::make_shared<asio::ssl::stream<tcp::socket>>(std::move(sock), ssl);
      s->async_handshake(asio::ssl::stream_base::server, [s, &dir](boost::system::error_code ec2) {
        if (ec2) return;
        auto buf = std::make_shared<asio::streambuf>();
        asio::async_read_until(*s, *buf, "\r\n\r\n", [s, buf, &dir](boost::system::error_code ec3, size_t) {
          if (ec3) return;
          std::istream head(buf.get());
          std::string method, target;
          head >> method >> target;
          // asio::buffer only refers to the string, so the write handler keeps out alive until the
          // write is done.
          auto out = std::make_shared<std::string>(answer(dir, target));
          asio::async_write(*s, asio::buffer(*out), [s, out](boost::system::error_code, size_t) {
            s->async_shutdown([s](boost::system::error_code) {});
          });
        });
      });
      accept();
    });
  };
  // Queued before the thread starts, since run() returns at once when it has no work.
  accept();
  std::printf("listening %u\n", static_cast<unsigned>(acceptor.local_endpoint().port()));
  std::fflush(stdout);
  std::thread th([&] { ioc.run(); });
  // Until the test's end closes our input.
  for (int c; (c = std::getchar()) != EOF;) {
  }
  // Drops pending handlers instead of waiting for them. The join must precede the return, because
  // handlers refer to main's locals.
  ioc.stop();
  th.join();
  return 0;
}
