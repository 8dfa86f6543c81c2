// The scriptable test server: blocking Beast I/O, one thread per connection, stop() unblocks and joins them.
#include "TestServer.h"

// Asio and Beast are configured as in the winhttp module, so both halves of a test program agree on them.
#ifndef BOOST_ASIO_NO_DEPRECATED
#define BOOST_ASIO_NO_DEPRECATED
#endif
#include <boost/asio.hpp>
// GCC with AddressSanitizer reports Beast's request parser (content_length_unchecked, an optional it
// fills on every path) as maybe uninitialized; the report is about the library's inlined code.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#ifndef _WIN32
#include <boost/asio/ssl.hpp>
#endif
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#ifdef _WIN32
// The Windows build of the test programs (run under Wine): plain HTTP only, no tinyproxy.
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>
// Winsock has its own name for this constant; the alias lets the shutdown() calls below read the
// same on both platforms.
#define SHUT_RDWR SD_BOTH
namespace {
// The C run-time has no pread; every answer reads a descriptor of its own, so seek and read do.
ssize_t pread(int fd, void *buffer, size_t n, off_t offset) {
  if (::lseek(fd, offset, SEEK_SET) != offset) return -1;
  return ::read(fd, buffer, static_cast<unsigned>(n));
}
}  // namespace
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <openssl/crypto.h>
#endif
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <cstdio>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>

namespace orvitest {

namespace asio = boost::asio;
#ifndef _WIN32
namespace ssl = boost::asio::ssl;
#endif
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {
bool iequals(const std::string &a, const std::string &b) {
  // The size test comes first because std::equal reads as many characters of b as a has. The casts
  // matter too: std::tolower is undefined for a negative char, which a byte above 127 can be.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}
}  // namespace

// Returns the value of the first header with that name. An absent header and an empty one both
// give an empty string; hasHeader() tells them apart.
std::string RecordedRequest::header(const std::string &name) const {
  for (const auto &h : headers)
    if (iequals(h.first, name)) return h.second;
  return std::string();
}

bool RecordedRequest::hasHeader(const std::string &name) const {
  for (const auto &h : headers)
    if (iequals(h.first, name)) return true;
  return false;
}

std::string RecordedRequest::path() const {
  std::string t = target;
  size_t scheme = t.find("://");
  if (scheme != std::string::npos) {
    size_t slash = t.find('/', scheme + 3);
    t = slash == std::string::npos ? "/" : t.substr(slash);
  }
  // Without a '?' find() gives npos, and substr() then keeps the whole string.
  return t.substr(0, t.find('?'));
}

// Each byte depends on its offset alone, so a test can check any range of a body without having
// the rest. The product wraps modulo 2^64 and its top byte is mixed with the number of the
// 4096-byte block: offset 0 gives 0x00, offset 1 gives 0x9E, and offset 4096 gives 0x77 ^ 0x01 =
// 0x76. Tests that compare downloads rely on this formula staying the same on both sides.
char patternByte(uint64_t offset) {
  uint64_t x = offset * 0x9E3779B97F4A7C15ull;
  return static_cast<char>((x >> 56) ^ (offset >> 12));
}

void fillPattern(uint64_t offset, char *out, size_t n) {
  for (size_t i = 0; i < n; ++i) out[i] = patternByte(offset + i);
}

Response Response::text(int status, std::string body, std::string contentType) {
  Response r;
  r.status = status;
  r.body = std::move(body);
  r.headers.push_back({"Content-Type", std::move(contentType)});
  return r;
}

Response Response::redirect(int status, std::string location) {
  Response r;
  r.status = status;
  r.headers.push_back({"Location", std::move(location)});
  r.body = "moved";
  return r;
}

// A 407 comes from a proxy and needs Proxy-Authenticate; other statuses, such as 401, get
// WWW-Authenticate.
Response Response::challenge(int status, std::string realm) {
  Response r;
  r.status = status;
  r.headers.push_back({status == 407 ? "Proxy-Authenticate" : "WWW-Authenticate", "Basic realm=\"" + realm + "\""});
  r.body = "authentication required";
  return r;
}

// Only the length is stored. answer() produces the bytes with fillPattern() block by block, so a
// body of many gigabytes takes no more memory than a small one.
Response Response::bytes(uint64_t length) {
  Response r;
  r.generated = true;
  r.generatedLength = length;
  r.ranges = true;
  r.headers.push_back({"Content-Type", "application/octet-stream"});
  return r;
}

// The path is opened when the answer is sent, not here, so the file may be created or replaced in
// between; if it cannot be opened then, the client gets a 404.
Response Response::file(const std::string &path) {
  Response r;
  r.filePath = path;
  r.ranges = true;
  r.headers.push_back({"Content-Type", "application/octet-stream"});
  return r;
}

// ---- certificates

#ifndef _WIN32
struct TestCa::Keys {
  EVP_PKEY *caKey = nullptr;
  X509 *caCert = nullptr;
  // Both free functions accept null, so this also holds when a key or certificate was not created.
  ~Keys() {
    EVP_PKEY_free(caKey);
    X509_free(caCert);
  }
};

namespace {

// The caller owns the key and must free it with EVP_PKEY_free().
EVP_PKEY *newKey() { return EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"); }

// The context names issuer and subject because some values are computed from them: "hash" for the
// subject key identifier is derived from the public key of cert, which therefore has to be set
// before. An extension that OpenSSL cannot build from the value is left out.
void addExt(X509 *cert, X509 *issuer, int nid, const char *value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext) {
    // X509_add_ext() stores a copy, so the extension is still ours to free.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
}

// Builds an X.509 certificate that the caller must free. The validity limits are seconds relative
// to now, so a negative toSec gives one that has already expired. With a null issuer and issuerKey
// the certificate names itself as issuer and is signed with its own key. san and eku are used for
// leaves only and ignored when ca is true.
X509 *makeCert(EVP_PKEY *key, const char *cn, X509 *issuer, EVP_PKEY *issuerKey, long fromSec, long toSec,
               bool ca, const char *san, const char *eku, long serial) {
  X509 *c = X509_new();
  // The field counts from zero, so 2 means version 3, the version that allows extensions.
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), serial);
  X509_gmtime_adj(X509_getm_notBefore(c), fromSec);
  X509_gmtime_adj(X509_getm_notAfter(c), toSec);
  X509_set_pubkey(c, key);
  // This is a pointer into the certificate, not a copy: the entries added below land in the
  // subject directly, and it must not be freed.
  X509_NAME *name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char *>("orvi tests"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>(cn), -1, -1, 0);
  X509_set_issuer_name(c, issuer ? X509_get_subject_name(issuer) : name);
  X509 *iss = issuer ? issuer : c;
  if (ca) {
    addExt(c, iss, NID_basic_constraints, "critical,CA:TRUE");
    addExt(c, iss, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExt(c, iss, NID_basic_constraints, "CA:FALSE");
    addExt(c, iss, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    if (eku) addExt(c, iss, NID_ext_key_usage, eku);
    if (san) addExt(c, iss, NID_subject_alt_name, san);
  }
  addExt(c, iss, NID_subject_key_identifier, "hash");
  // Signing comes last because the signature covers all fields and extensions set above; a later
  // change would invalidate it.
  X509_sign(c, issuerKey ? issuerKey : key, EVP_sha256());
  return c;
}

std::string pemOf(X509 *c) {
  BIO *b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, c);
  char *data = nullptr;
  // data points into the memory BIO, so the string has to copy it before BIO_free().
  long n = BIO_get_mem_data(b, &data);
  std::string s(data, static_cast<size_t>(n));
  BIO_free(b);
  return s;
}

std::string pemOf(EVP_PKEY *k) {
  BIO *b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  char *data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string s(data, static_cast<size_t>(n));
  BIO_free(b);
  return s;
}

}  // namespace

// Creates a fresh key and a self-signed root, valid from one day ago for 365 days from now.
// Nothing is written to disk here; clients learn to trust the root through caPem_.
TestCa::TestCa() : keys_(std::make_shared<Keys>()) {
  // As in the winhttp layer: no OpenSSL clean-up at exit under threads that still run.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  keys_->caKey = newKey();
  keys_->caCert = makeCert(keys_->caKey, "orvi test CA", nullptr, nullptr, -86400, 86400L * 365, true, nullptr,
                           nullptr, 1);
  caPem_ = pemOf(keys_->caCert);
}

// One CA per process, created on first use; the language makes that initialisation safe between
// threads. Servers and clients in the same test program therefore agree on the root.
TestCa &TestCa::instance() {
  static TestCa ca;
  return ca;
}

// Makes the certificate for a kind on first request and keeps its PEM texts, so servers of the
// same kind present the same one. The lock is held during the generation, so two threads cannot
// create the same kind twice. Each bad kind departs from the good one in a single respect, so that
// a client's refusal can be put down to that respect.
const TestCa::Pair &TestCa::leaf(TestServer::Tls kind) {
  std::lock_guard<std::mutex> lock(m_);
  auto it = leaves_.find(static_cast<int>(kind));
  if (it != leaves_.end()) return it->second;
  EVP_PKEY *key = newKey();
  const char *goodSan = "IP:127.0.0.1,DNS:localhost";
  X509 *c = nullptr;
  // Certificates of one issuer need different serial numbers; deriving them from the kind keeps
  // them distinct.
  long serial = 100 + static_cast<long>(kind);
  switch (kind) {
    case TestServer::Tls::Expired:
      // Valid from 30 days ago until one day ago, with correct names and usage.
      c = makeCert(key, "localhost", keys_->caCert, keys_->caKey, -86400L * 30, -86400, false, goodSan, "serverAuth",
                   serial);
      break;
    case TestServer::Tls::WrongHost:
      c = makeCert(key, "other.example", keys_->caCert, keys_->caKey, -86400, 86400L * 30, false,
                   "DNS:other.example", "serverAuth", serial);
      break;
    case TestServer::Tls::SelfSigned:
      // The names match, but the chain does not lead to the test CA, so trusting that CA does not
      // help.
      c = makeCert(key, "localhost", nullptr, nullptr, -86400, 86400L * 30, false, goodSan, "serverAuth", serial);
      break;
    case TestServer::Tls::WrongUsage:
      // The extended key usage allows client authentication only, which a client must not accept
      // from a server.
      c = makeCert(key, "localhost", keys_->caCert, keys_->caKey, -86400, 86400L * 30, false, goodSan, "clientAuth",
                   serial);
      break;
    default:
      c = makeCert(key, "localhost", keys_->caCert, keys_->caKey, -86400, 86400L * 30, false, goodSan, "serverAuth",
                   serial);
      break;
  }
  Pair p{pemOf(c), pemOf(key)};
  X509_free(c);
  EVP_PKEY_free(key);
  return leaves_.emplace(static_cast<int>(kind), std::move(p)).first->second;
}

}  // namespace orvitest

#include "winhttp.h"

namespace orvitest {

void TestCa::trustInWinHttp() const {
#if defined(ORVI_TEST_HOOKS)
  // Without ORVI_TEST_HOOKS the method has no effect, and connections to the TLS test servers are
  // judged by whatever trust the client has otherwise.
  OrviWinHttpTestTrustCaPem(caPem_.data(), caPem_.size());
#endif
}
#endif  // !_WIN32

// ---- server

struct TestServer::Impl {
  // The io_context is never run: all socket calls are blocking and it only serves as the context
  // that the sockets are created with. It is declared before the acceptor because the acceptor is
  // built from it.
  explicit Impl(TestServer &o) : owner(o), acceptor(io) {}
  TestServer &owner;
  asio::io_context io;
  tcp::acceptor acceptor;
#ifndef _WIN32
  std::unique_ptr<ssl::context> tlsCtx;
#endif
  std::thread acceptThread;
  mutable std::mutex m;  // guards everything below
  // Shared by three kinds of waiters: tests waiting for heads or requests, sleepFor(), and silent
  // answers. That is why it is signalled with notify_all().
  mutable std::condition_variable cv;
  bool stopping = false;
  std::map<std::string, Handler> routes;
  Handler fallback;
  std::vector<RecordedRequest> log;
  // Requests as they were when their header was complete, without body. An entry is added here
  // before the body is read, and to log only after, so a test can see an upload that is still
  // under way.
  std::vector<RecordedRequest> headLog;
  // Threads of finished connections stay here until stop() joins them.
  std::vector<std::thread> threads;
  // Descriptors that stop() may shut down. serve() removes its own before closing it, so that a
  // number the system has since given to another file is not hit.
  std::set<int> liveFds;
  size_t connections = 0;

  void acceptLoop();
  void serve(tcp::socket sock, size_t index);
  template <class Stream>
  void serveStream(Stream &s, int fd, size_t index, bool secure);
  template <class Stream>
  bool answer(Stream &s, int fd, const RecordedRequest &req, Response resp);
  // Waits for the given time, or until stop() if that comes first. Returns true after the full
  // time and false when the server is stopping, in which case the caller has to give up its
  // connection.
  bool sleepFor(std::chrono::milliseconds d) {
    std::unique_lock<std::mutex> lock(m);
    return !cv.wait_for(lock, d, [this] { return stopping; });
  }
};

// Once the constructor returns, a client can connect: listen() has been called, so connections
// queue up even before the accept thread runs. Port 0 lets the system choose a free port, which is
// why port_ is read back from the socket. Failures to set up the socket or TLS are thrown.
TestServer::TestServer(Tls tls, uint16_t port) : tls_(tls), impl_(std::make_unique<Impl>(*this)) {
#ifdef _WIN32
  if (tls != Tls::None) throw std::runtime_error("the Windows test build has no TLS server");
#else
  if (tls != Tls::None) {
    impl_->tlsCtx = std::make_unique<ssl::context>(ssl::context::tls_server);
    const auto &pair = TestCa::instance().leaf(tls);
    impl_->tlsCtx->use_certificate_chain(asio::buffer(pair.certPem));
    impl_->tlsCtx->use_private_key(asio::buffer(pair.keyPem), ssl::context::pem);
  }
#endif
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
  impl_->acceptor.open(ep.protocol());
  // Lets a test bind a fixed port again while old connections to it are still in TIME_WAIT.
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen(128);
  port_ = impl_->acceptor.local_endpoint().port();
  impl_->acceptThread = std::thread([this] { impl_->acceptLoop(); });
}

TestServer::~TestServer() { stop(); }

// Order matters here: set stopping and shut the live sockets down, wake sleepers and the accept
// call, join the accept thread, then join the connection threads. Calling it again later does
// nothing. It must not be called from a handler, because that thread would have to join itself.
void TestServer::stop() {
  if (!impl_) return;
  {
    std::lock_guard<std::mutex> lock(impl_->m);
    // An accept thread that is no longer joinable means that an earlier stop() got past that
    // point.
    if (impl_->stopping && !impl_->acceptThread.joinable()) return;
    impl_->stopping = true;
    for (int fd : impl_->liveFds) {
      ::shutdown(fd, SHUT_RDWR);
#ifdef _WIN32
      // A blocking read of another thread is woken by cancelling its I/O, not by the shutdown.
      CancelIoEx(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(fd)), nullptr);
#endif
    }
  }
  impl_->cv.notify_all();
#ifdef _WIN32
  {
    // Winsock's shutdown does not wake a blocking accept; a connection of our own does.
    asio::io_context io;
    tcp::socket wake(io);
    error_code ec;
    wake.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
  }
#else
  ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
#endif
  // After this join no new connection thread can appear, so the list swapped out below is
  // complete.
  if (impl_->acceptThread.joinable()) impl_->acceptThread.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(impl_->m);
    // The threads are joined outside the lock, since they need it themselves to finish in serve().
    threads.swap(impl_->threads);
  }
  for (auto &t : threads) t.join();
  error_code ec;
  impl_->acceptor.close(ec);  // already shut down; the error is of no interest
}

// path is appended as it is and should begin with a slash.
std::string TestServer::url(const std::string &path) const {
  return std::string(secure() ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
}

// Replaces an earlier handler for the same path. The path is matched exactly and without query;
// connections that are already open use the new handler from their next request.
void TestServer::route(const std::string &path, Handler h) {
  std::lock_guard<std::mutex> lock(impl_->m);
  impl_->routes[path] = std::move(h);
}

// Used for paths without a route; with no default either, the answer is a 404.
void TestServer::setDefault(Handler h) {
  std::lock_guard<std::mutex> lock(impl_->m);
  impl_->fallback = std::move(h);
}

std::vector<RecordedRequest> TestServer::requests() const {
  std::lock_guard<std::mutex> lock(impl_->m);
  return impl_->log;
}

std::vector<RecordedRequest> TestServer::heads() const {
  std::lock_guard<std::mutex> lock(impl_->m);
  return impl_->headLog;
}

// n counts from the start of the server, not from this call, so heads that arrived earlier count
// too. Returns false on time-out.
bool TestServer::waitForHeads(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(impl_->m);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->headLog.size() >= n; });
}

size_t TestServer::requestCount() const {
  std::lock_guard<std::mutex> lock(impl_->m);
  return impl_->log.size();
}

size_t TestServer::connectionCount() const {
  std::lock_guard<std::mutex> lock(impl_->m);
  return impl_->connections;
}

// Like waitForHeads(), but a request counts only once its whole body has been read. Its answer may
// still be outstanding.
bool TestServer::waitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(impl_->m);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->log.size() >= n; });
}

// Registers each connection under the lock: the descriptor, the count and the thread appear
// together, so stop() sees a connection either completely or not at all.
void TestServer::Impl::acceptLoop() {
  for (;;) {
    error_code ec;
    tcp::socket sock(io);
    acceptor.accept(sock, ec);
    std::lock_guard<std::mutex> lock(m);
    // Checked after accept() and under the lock. A connection accepted during stop() is dropped
    // here, as its descriptor would miss the shutdown.
    if (stopping) return;
    if (ec) {
      // These errors mean that the listening socket itself is unusable; others concern one
      // connection attempt, and the loop goes on.
      if (ec == asio::error::bad_descriptor || ec == asio::error::invalid_argument) return;
      continue;
    }
    // Counted before the TLS handshake, so a refused certificate counts as a connection as well.
    // Numbering starts at 1 and ends up in RecordedRequest::connection.
    size_t index = ++connections;
    liveFds.insert(static_cast<int>(sock.native_handle()));
    threads.emplace_back([this, s = std::move(sock), index]() mutable { serve(std::move(s), index); });
  }
}

// Thread body of one connection. The TLS stream only refers to the socket, so serveStream() can be
// the same template for both cases and the socket is closed in one place.
void TestServer::Impl::serve(tcp::socket sock, size_t index) {
  int fd = static_cast<int>(sock.native_handle());
#ifndef _WIN32
  if (tlsCtx) {
    ssl::stream<tcp::socket &> tls(sock, *tlsCtx);
    error_code ec;
    tls.handshake(ssl::stream_base::server, ec);
    if (!ec) serveStream(tls, fd, index, true);  // a failed handshake is the client refusing the certificate
  } else {
    serveStream(sock, fd, index, false);
  }
#else
  serveStream(sock, fd, index, false);
#endif
  std::lock_guard<std::mutex> lock(m);
  // Erase first, close second, both under the lock: between a close and a later erase, stop()
  // could shut down a foreign descriptor with the same number.
  liveFds.erase(fd);
  error_code ec;
  sock.close(ec);  // the peer may be gone already
}

namespace {

// Beast returns the text "<unknown-status>" for codes it does not know, such as 299; those get a
// neutral word in the status line.
std::string reasonOf(int status) {
  std::string r(http::obsolete_reason(static_cast<http::status>(status)));
  return r == "<unknown-status>" ? "Status" : r;
}

std::string gzipOf(const std::string &in) {
  z_stream z{};
  // Window bits 15 plus 16 select the gzip wrapper instead of the zlib one, which is what
  // Content-Encoding: gzip announces.
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  // deflateBound() is the worst case for this input, so the single deflate() call with Z_FINISH
  // below has room to complete. The string is cut to the real size afterwards.
  std::string out(deflateBound(&z, in.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef *>(&out[0]);
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// "bytes=a-b", "bytes=a-", "bytes=-n" against a length; false when unsatisfiable or malformed.
bool parseRange(const std::string &v, uint64_t total, uint64_t &first, uint64_t &last) {
  if (v.compare(0, 6, "bytes=") != 0 || v.find(',') != std::string::npos) return false;
  std::string byteRange = v.substr(6);
  size_t dash = byteRange.find('-');
  if (dash == std::string::npos) return false;
  std::string a = byteRange.substr(0, dash), b = byteRange.substr(dash + 1);
  auto num = [](const std::string &s, uint64_t &out) {
    // At most 19 digits are accepted, as any such number fits into 64 bits and strtoull() cannot
    // overflow.
    if (s.empty() || s.size() > 19 || s.find_first_not_of("0123456789") != std::string::npos) return false;
    out = std::strtoull(s.c_str(), nullptr, 10);
    return true;
  };
  // A suffix range asks for the last n bytes: "bytes=-500" of 10000 gives 9500 to 9999. If n
  // reaches the total, the range is the whole body.
  if (a.empty()) {
    uint64_t n;
    if (!num(b, n) || n == 0 || total == 0) return false;
    first = n >= total ? 0 : total - n;
    last = total - 1;
    return true;
  }
  if (!num(a, first) || first >= total) return false;
  if (b.empty()) {
    last = total - 1;
  } else if (!num(b, last) || last < first) {
    return false;
  }
  // An end beyond the body is allowed and cut: "bytes=0-999" of 100 bytes becomes 0 to 99. The
  // start, in contrast, has to lie inside the body.
  last = std::min(last, total - 1);
  return true;
}

template <class Stream>
bool writeAll(Stream &s, const char *data, size_t n) {
  error_code ec;
  // asio::write() repeats until everything is sent or an error occurs, so false means that the
  // peer or stop() ended the connection.
  asio::write(s, asio::buffer(data, n), ec);
  return !ec;
}

// Lingering switched on with a time of zero turns the close that follows in serve() into an abort:
// unsent data is dropped and the peer sees a reset instead of an orderly end.
void resetConnection(int fd) {
  struct linger l {
    1, 0
  };
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char *>(&l), sizeof(l));
  ::shutdown(fd, SHUT_RDWR);
}

}  // namespace

// Handles the requests of one connection in turn until the client, the answer or stop() ends it.
// Each request is recorded twice, first its head and then the whole, and the handler runs without
// the lock, so it may call methods such as requests() or route() on this server.
template <class Stream>
void TestServer::Impl::serveStream(Stream &s, int fd, size_t index, bool secure) {
  // Lives outside the loop because a read may already take in bytes of the next request, which the
  // next parser has to get.
  boost::beast::flat_buffer buf;
  for (;;) {
    // A parser handles a single message, hence a new one for each request.
    http::request_parser<http::buffer_body> p;
    // Beast limits request bodies to 1 MB by default, too little for upload tests. The header
    // limit is raised to 1 MiB for the same kind of test.
    p.body_limit(boost::none);
    p.header_limit(1 << 20);
    error_code ec;
    http::read_header(s, buf, p, ec);
    if (ec) return;
    RecordedRequest req;
    auto &msg = p.get();
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    req.version = "HTTP/" + std::to_string(msg.version() / 10) + "." + std::to_string(msg.version() % 10);
    for (const auto &f : msg) req.headers.push_back({std::string(f.name_string()), std::string(f.value())});
    req.connection = index;
    req.secure = secure;
    {
      std::lock_guard<std::mutex> lock(m);
      headLog.push_back(req);
    }
    cv.notify_all();
    std::vector<char> tmp(256 * 1024);
    while (!p.is_done()) {
      msg.body().data = tmp.data();
      msg.body().size = tmp.size();
      http::read(s, buf, p, ec);
      // With buffer_body this code only says that tmp is full and more is to come. Treating it as
      // an error would end each upload larger than the buffer.
      if (ec == http::error::need_buffer) ec = {};
      if (ec) return;
      // The parser reduces size to the space that is left, so the difference is what arrived.
      size_t got = tmp.size() - msg.body().size;
      req.bodyLength += got;
      // At most maxRecordedBody bytes are kept, while bodyLength counts them all. With a limit of
      // 100 and a 250-byte body, 100 bytes are stored and bodyLength is 250.
      size_t room = owner.maxRecordedBody > req.body.size() ? owner.maxRecordedBody - req.body.size() : 0;
      req.body.append(tmp.data(), std::min(room, got));
    }
    Handler h;
    {
      std::lock_guard<std::mutex> lock(m);
      log.push_back(req);
      auto it = routes.find(req.path());
      // The handler is copied so that it can run after the lock is released, even if route()
      // replaces it meanwhile.
      h = it != routes.end() ? it->second : fallback;
    }
    cv.notify_all();
    Response resp = h ? h(req) : Response::text(404, "not found");
    bool keep = answer(s, fd, req, std::move(resp)) && msg.keep_alive();
    if (!keep) return;
  }
}

// Sends one response and returns whether the connection may carry another request. The special
// forms are tried in order: silent, raw, script; each replaces the normal answer entirely.
// Otherwise the body source and range are settled first, as the header depends on them, and the
// body follows in blocks.
template <class Stream>
bool TestServer::Impl::answer(Stream &s, int fd, const RecordedRequest &req, Response resp) {
  if (resp.delayBeforeHeaders.count() && !sleepFor(resp.delayBeforeHeaders)) return false;
  if (resp.silent) {
    std::unique_lock<std::mutex> lock(m);
    // Holds the connection open without a byte until stop(), so that a client runs into its own
    // time-out.
    cv.wait(lock, [this] { return stopping; });
    return false;
  }
  if (!resp.raw.empty()) {
    // Raw bytes go out as they are, with no header added, and the connection ends after them,
    // whatever they say.
    writeAll(s, resp.raw.data(), resp.raw.size());
    return false;
  }
  if (resp.script) {
    // Gives the script access to the connection. Both methods return false once the server is
    // stopping, so a script that ends on false does not hold up stop().
    struct Writer : RawWriter {
      Writer(Impl &i, Stream &st) : impl(i), s(st) {}
      Impl &impl;
      Stream &s;
      bool send(const std::string &bytes) override {
        {
          std::lock_guard<std::mutex> lock(impl.m);
          if (impl.stopping) return false;
        }
        return writeAll(s, bytes.data(), bytes.size());
      }
      bool pause(std::chrono::milliseconds d) override { return impl.sleepFor(d); }
    } writer(*this, s);
    // The script itself decides whether the connection is kept for another request.
    return resp.script(writer);
  }
  for (int st : resp.interim) {
    std::string line = "HTTP/1.1 " + std::to_string(st) + " " + reasonOf(st) + "\r\n\r\n";
    if (!writeAll(s, line.data(), line.size())) return false;
  }
  // The body: inline (optionally gzip), generated, or a file.
  int fileFd = -1;
  uint64_t total = 0;
  if (resp.gzip) {
    // Compressed before the length is taken, so Content-Length and ranges refer to the compressed
    // bytes.
    resp.body = gzipOf(resp.body);
    resp.headers.push_back({"Content-Encoding", "gzip"});
  }
  if (!resp.filePath.empty()) {
    fileFd = ::open(resp.filePath.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fileFd < 0 || ::fstat(fileFd, &st) != 0) {
      if (fileFd >= 0) ::close(fileFd);
      resp = Response::text(404, "no such file");
      fileFd = -1;
    } else {
      total = static_cast<uint64_t>(st.st_size);
    }
  }
  if (resp.generated) total = resp.generatedLength;
  if (!resp.generated && fileFd < 0) total = resp.body.size();
  uint64_t first = 0, count = total;
  std::string range = req.header("Range");
  // A range applies only to a response that allows it and would have been a 200. "bytes=100-199"
  // of 1000 bytes gives first 100, count 100 and "Content-Range: bytes 100-199/1000".
  if (resp.ranges && !range.empty() && resp.status == 200) {
    uint64_t a, b;
    if (parseRange(range, total, a, b)) {
      resp.status = 206;
      first = a;
      count = b - a + 1;
      resp.headers.push_back({"Content-Range", "bytes " + std::to_string(a) + "-" + std::to_string(b) + "/" +
                                                   std::to_string(total)});
    } else {
      // parseRange() failed: the answer is a 416 that states the total, and all body sources are
      // cleared so that nothing is sent.
      resp.status = 416;
      resp.headers.push_back({"Content-Range", "bytes */" + std::to_string(total)});
      count = 0;
      first = 0;
      resp.body.clear();
      resp.generated = false;
      if (fileFd >= 0) ::close(fileFd);
      fileFd = -1;
    }
  }
  if (resp.ranges) resp.headers.push_back({"Accept-Ranges", "bytes"});
  // For HEAD the header still carries the length the body would have; for 204 and 304 no length is
  // added at all.
  bool noBody = req.method == "HEAD" || resp.status == 204 || resp.status == 304;
  std::string head = "HTTP/1.1 " + std::to_string(resp.status) + " " +
                     (resp.reason.empty() ? reasonOf(resp.status) : resp.reason) + "\r\n";
  bool hasLength = false;
  for (const auto &h : resp.headers) {
    head += h.first + ": " + h.second + "\r\n";
    // A Content-Length set by the handler is kept and no second one is added, so a test can
    // announce a length that differs from the body.
    hasLength = hasLength || iequals(h.first, "Content-Length");
  }
  if (resp.framing == Response::Framing::Chunked && !noBody) {
    head += "Transfer-Encoding: chunked\r\n";
  } else if (resp.framing == Response::Framing::Length && !hasLength && resp.status != 204 && resp.status != 304) {
    head += "Content-Length: " + std::to_string(count) + "\r\n";
  }
  bool keep = resp.keepAlive && resp.framing != Response::Framing::Close;
  if (!keep) head += "Connection: close\r\n";
  head += "\r\n";
  bool ok = writeAll(s, head.data(), head.size());
  if (ok && !noBody && resp.delayBeforeBody.count()) ok = sleepFor(resp.delayBeforeBody);
  uint64_t sent = 0;
  std::vector<char> block(256 * 1024);
  while (ok && !noBody && sent < count) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(block.size(), count - sent));
    // A chunkSize of 0 sets no limit of its own; chunks are then as large as the block.
    if (resp.framing == Response::Framing::Chunked) n = std::min<size_t>(n, resp.chunkSize ? resp.chunkSize : n);
    // A negative value means no limit, and resetAfter wins over closeAfter. The limit counts body
    // bytes only, not chunk framing. With closeAfter 300000 the first block has 262144 bytes and
    // the second is cut to 37856.
    int64_t limit = resp.resetAfter >= 0 ? resp.resetAfter : resp.closeAfter;
    if (limit >= 0) {
      if (sent >= static_cast<uint64_t>(limit)) break;
      n = static_cast<size_t>(std::min<uint64_t>(n, static_cast<uint64_t>(limit) - sent));
    }
    const char *data = block.data();
    if (resp.generated) {
      fillPattern(first + sent, block.data(), n);
    } else if (fileFd >= 0) {
      ssize_t got = pread(fileFd, block.data(), n, static_cast<off_t>(first + sent));
      if (got <= 0) break;
      n = static_cast<size_t>(got);
    } else {
      // An inline body is sent from where it lies, without a copy into block.
      data = resp.body.data() + first + sent;
    }
    if (resp.framing == Response::Framing::Chunked) {
      char size[32];
      // The chunk size is written in hexadecimal, as chunked coding requires: 4096 bytes give
      // "1000".
      int len = std::snprintf(size, sizeof(size), "%zx\r\n", n);
      ok = writeAll(s, size, static_cast<size_t>(len)) && writeAll(s, data, n) && writeAll(s, "\r\n", 2);
    } else {
      ok = writeAll(s, data, n);
    }
    sent += n;
    // Looked at after each block, so a long body does not keep stop() waiting.
    std::lock_guard<std::mutex> lock(m);
    if (stopping) ok = false;
  }
  if (fileFd >= 0) ::close(fileFd);
  // Reached when the limit was met, even if it equals the full length. The final chunk is not
  // sent, so a chunked body stays incomplete for the client.
  if (resp.resetAfter >= 0 && sent >= static_cast<uint64_t>(resp.resetAfter) && !noBody) {
    resetConnection(fd);
    return false;
  }
  if (resp.closeAfter >= 0 && sent >= static_cast<uint64_t>(resp.closeAfter) && !noBody) return false;
  // The empty chunk marks the end of the body; without it the client would go on waiting.
  if (ok && !noBody && resp.framing == Response::Framing::Chunked) ok = writeAll(s, "0\r\n\r\n", 5);
  return ok && keep;
}

// ---- tinyproxy

#ifndef _WIN32
namespace {
// The port is released on return, so another process may take it before the caller does. Users
// must check who is listening in the end.
uint16_t freePort() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

}  // namespace
#endif

// Binds a port but never listens on it, so connections are refused, while the binding keeps other
// programs from getting the port during the test.
RefusingPort::RefusingPort() {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd_ < 0) return;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  if (::bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0 &&
      ::getsockname(fd_, reinterpret_cast<sockaddr *>(&address), &length) == 0)
    port_ = ntohs(address.sin_port);
}

RefusingPort::~RefusingPort() {
  if (fd_ >= 0) ::close(fd_);
}

std::string RefusingPort::url(const std::string &path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

bool processListensOn(int pid, uint16_t port) {
  // The inodes of the sockets listening on 127.0.0.1:port ...
  std::set<std::string> inodes;
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  char wanted[16];
  std::snprintf(wanted, sizeof(wanted), "0100007F:%04X", static_cast<unsigned>(port));
  std::getline(tcp, line);  // the header
  while (std::getline(tcp, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
      continue;
    // State 0A is a listening socket. The text is built in the form that the links under
    // /proc/<pid>/fd have, so the two can be compared directly.
    if (local == wanted && state == "0A") inodes.insert("socket:[" + inode + "]");
  }
  if (inodes.empty()) return false;
  // ... and whether one of them is open in that process.
  std::error_code ec;
  for (const auto &entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code readError;
    // A descriptor may be closed while the directory is read; such an entry is passed over.
    const auto target = std::filesystem::read_symlink(entry.path(), readError);
    if (!readError && inodes.count(target.string())) return true;
  }
  return false;
}

TempDir::TempDir() {
#ifdef _WIN32
  std::random_device random;
  // create_directory() returns false for a name that exists, so a folder of another run is not
  // adopted; a new random name is tried instead. path_ stays empty if all attempts fail.
  for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
    const std::filesystem::path p = std::filesystem::temp_directory_path() / ("orvi-test-" + std::to_string(random()));
    std::error_code ec;
    if (std::filesystem::create_directory(p, ec)) path_ = p.generic_string();
  }
#else
  std::string tmpl = (std::filesystem::temp_directory_path() / "orvi-test-XXXXXX").string();
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  // mkdtemp() replaces the X's in place, so it needs a writable, null-terminated copy. An empty
  // path_ tells the caller that it failed.
  char *p = ::mkdtemp(buf.data());
  path_ = p ? p : std::string();
#endif
}

TempDir::~TempDir() {
  std::error_code ec;
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);  // best effort cleanup
}

#ifdef _WIN32
Tinyproxy::Tinyproxy(std::string user, std::string password) : user_(std::move(user)), password_(std::move(password)) {}
Tinyproxy::~Tinyproxy() {}
// Reports the proxy as unavailable, just as the POSIX version does when tinyproxy is not
// installed.
bool Tinyproxy::start() { return false; }
void Tinyproxy::stop() {}
#else
Tinyproxy::Tinyproxy(std::string user, std::string password) : user_(std::move(user)), password_(std::move(password)) {}

Tinyproxy::~Tinyproxy() { stop(); }

// Returns true once the child itself listens on port_, and false if the program is missing or does
// not come up.
bool Tinyproxy::start() {
  if (::access("/usr/bin/tinyproxy", X_OK) != 0 && ::access("/usr/sbin/tinyproxy", X_OK) != 0) return false;
  const char *bin = ::access("/usr/bin/tinyproxy", X_OK) == 0 ? "/usr/bin/tinyproxy" : "/usr/sbin/tinyproxy";
  std::string tmpl = (std::filesystem::temp_directory_path() / "orvi-tinyproxy-XXXXXX").string();
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) return false;
  dir_ = buf.data();
  for (int attempt = 0; attempt < 3; ++attempt) {
    port_ = freePort();
    std::string conf = dir_ + "/tinyproxy.conf";
    {
      std::ofstream f(conf);
      f << "Port " << port_ << "\nListen 127.0.0.1\nTimeout 60\nMaxClients 64\nAllow 127.0.0.1\n"
        << "LogLevel Critical\n" << (via_ ? "" : "DisableViaHeader Yes\n");
      if (::geteuid() == 0) f << "User nobody\nGroup nogroup\n";
      if (!user_.empty()) f << "BasicAuth " << user_ << " " << password_ << "\n";
    }
    pid_t pid = ::fork();
    if (pid == 0) {
      // Between fork() and execl() the child only redirects its output and replaces itself. If
      // that fails, _exit() ends it without running the exit handlers of the test program.
      int devnull = ::open("/dev/null", O_RDWR);
      if (devnull >= 0) {
        ::dup2(devnull, 1);
        ::dup2(devnull, 2);
      }
      ::execl(bin, bin, "-d", "-c", conf.c_str(), static_cast<char *>(nullptr));
      ::_exit(127);
    }
    if (pid < 0) return false;
    pid_ = pid;
    // 100 rounds of 50 ms, so about 5 seconds at most.
    for (int i = 0; i < 100; ++i) {
      int status;
      // Ready when the port is this process's listening socket, not whatever else may answer there.
      if (processListensOn(pid_, port_)) return true;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        // waitpid() has collected the child, so its number may be reused; -1 keeps stop() from
        // signalling another process.
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    stop();
  }
  return false;
}

// Asks politely first and waits up to about 2 seconds (100 times 20 ms) before SIGKILL. The
// waitpid() calls also collect the child, so no zombie stays behind. The folder goes last, when
// the process no longer uses it. Calling it again is harmless.
void Tinyproxy::stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status;
    bool gone = false;
    for (int i = 0; i < 100 && !gone; ++i) {
      gone = ::waitpid(pid_, &status, WNOHANG) == pid_;
      if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!gone) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
  }
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);  // best effort cleanup
    dir_.clear();
  }
}

#endif  // !_WIN32

}  // namespace orvitest


#ifndef _WIN32  // a raw POSIX listener; not in the Windows test build
// ---- stalling listener

namespace orvitest {

struct StallingListener::Impl {
  std::string greeting;
  int listenFd = -1;
  // A pipe whose only use is to end the poll() in run() when stop() writes to it.
  int wake[2] = {-1, -1};
  std::thread loop;
  mutable std::mutex m;
  size_t connections = 0;
  bool stopped = false;

  // Accepts connections, then reads and discards what they send; apart from the optional greeting
  // no answer is given. The peer sockets belong to this thread alone, so they need no lock; only
  // the connection count is shared.
  void run() {
    std::vector<int> peers;
    std::set<int> greeted;
    std::vector<char> sink(64 * 1024);
    for (;;) {
      // Built anew each round, as peers come and go. Slots 0 and 1 are the pipe and the listener;
      // peers start at 2.
      std::vector<pollfd> fds{{wake[0], POLLIN, 0}, {listenFd, POLLIN, 0}};
      for (int p : peers) fds.push_back({p, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 1000) < 0 && errno != EINTR) break;
      if (fds[0].revents) break;
      if (fds[1].revents & POLLIN) {
        int c = ::accept(listenFd, nullptr, nullptr);
        if (c >= 0) {
          peers.push_back(c);
          std::lock_guard<std::mutex> lock(m);
          ++connections;
        }
      }
      // Walks through fds, not peers, so a peer can be erased on the way, and one accepted in this
      // round waits for the next poll.
      for (size_t i = 2; i < fds.size(); ++i) {
        if (!fds[i].revents) continue;
        int p = fds[i].fd;
        // poll() has reported something on this socket, so the call does not block. Zero is an
        // orderly end and a negative value an error; both drop the peer.
        ssize_t n = ::recv(p, sink.data(), sink.size(), 0);
        if (n <= 0) {
          ::close(p);
          peers.erase(std::find(peers.begin(), peers.end(), p));
          continue;
        }
        // insert().second is true for the first data on a descriptor only, so further data does
        // not bring the greeting again.
        if (!greeting.empty() && greeted.insert(p).second) {
          // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE
          // could end the test program.
          ssize_t w = ::send(p, greeting.data(), greeting.size(), MSG_NOSIGNAL);
          (void)w;  // a peer that went away is noticed by the next poll
        }
      }
    }
    for (int p : peers) ::close(p);
  }
};

// Binds to port 0 of the loopback address and reads the chosen port back. The thread starts last,
// when the descriptors it polls exist.
StallingListener::StallingListener(std::string greeting) : impl_(std::make_unique<Impl>()) {
  impl_->greeting = std::move(greeting);
  impl_->listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  if (impl_->listenFd < 0 || ::bind(impl_->listenFd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 ||
      ::listen(impl_->listenFd, 16) != 0 || ::getsockname(impl_->listenFd, reinterpret_cast<sockaddr *>(&a), &len) != 0 ||
      ::pipe2(impl_->wake, O_CLOEXEC) != 0) {
    throw std::runtime_error("StallingListener: cannot listen");
  }
  port_ = ntohs(a.sin_port);
  impl_->loop = std::thread([this] { impl_->run(); });
}

StallingListener::~StallingListener() { stop(); }

size_t StallingListener::connectionCount() const {
  std::lock_guard<std::mutex> lock(impl_->m);
  return impl_->connections;
}

void StallingListener::stop() {
  {
    // The lock is released before the join below: run() takes it to count a connection, and
    // holding it here could block both threads for good.
    std::lock_guard<std::mutex> lock(impl_->m);
    if (impl_->stopped) return;
    impl_->stopped = true;
  }
  ssize_t w = ::write(impl_->wake[1], "x", 1);
  (void)w;  // the loop also wakes once a second
  // The descriptors are closed only after the join, since the loop polls them until it ends.
  if (impl_->loop.joinable()) impl_->loop.join();
  ::close(impl_->listenFd);
  ::close(impl_->wake[0]);
  ::close(impl_->wake[1]);
}

}  // namespace orvitest
#endif  // !_WIN32
