#include "service_under_test.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace tarnwell::e2e {
namespace {

using namespace std::chrono_literals;

EVP_PKEY* newKey() { return EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"); }

std::string pemOf(X509* cert) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string out(data, size_t(n));
  BIO_free(b);
  return out;
}

std::string pemOf(EVP_PKEY* key) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string out(data, size_t(n));
  BIO_free(b);
  return out;
}

void addExtension(X509* x, X509* signer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, signer, x, nullptr, nullptr, 0);
  if (X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value)) {
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
}

// A certificate for `key` named `cn`, signed by `authorityKey` in the name of
// `authorityCert` (itself when null), valid for a month.
X509* makeCertificate(EVP_PKEY* key, const char* cn, const std::string& subjectAltName, X509* authorityCert,
                      EVP_PKEY* authorityKey, bool authority) {
  static long serial = 1;
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 30L * 24 * 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_set_issuer_name(x, authorityCert ? X509_get_subject_name(authorityCert) : name);
  X509* signer = authorityCert ? authorityCert : x;
  if (authority) {
    addExtension(x, signer, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(x, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  }
  if (!subjectAltName.empty()) addExtension(x, signer, NID_subject_alt_name, subjectAltName.c_str());
  X509_sign(x, authorityKey ? authorityKey : key, EVP_sha256());
  return x;
}

PemPair makePair(const std::string& subjectAltName, X509* authorityCert, EVP_PKEY* authorityKey) {
  PemPair out;
  EVP_PKEY* key = newKey();
  if (!key) return out;
  X509* x = makeCertificate(key, "localhost", subjectAltName, authorityCert, authorityKey, false);
  out.Cert = pemOf(x);
  out.Key = pemOf(key);
  X509_free(x);
  EVP_PKEY_free(key);
  return out;
}

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    out.push_back(text.substr(start, nl - start));
  return out;
}

}  // namespace

const PemPair& testPemPair() {
  static const PemPair pair = selfSignedPair("DNS:localhost,IP:127.0.0.1");
  return pair;
}

const PemPair& otherPemPair() {
  static const PemPair pair = selfSignedPair("DNS:localhost,IP:127.0.0.1");
  return pair;
}

PemPair selfSignedPair(const std::string& subjectAltName) { return makePair(subjectAltName, nullptr, nullptr); }

struct TestAuthority::Made {
  EVP_PKEY* Key = nullptr;
  X509* Cert = nullptr;
};

TestAuthority::TestAuthority() : made_(new Made) {
  made_->Key = newKey();
  made_->Cert = makeCertificate(made_->Key, "tarnwell test authority", "", nullptr, nullptr, true);
  pem_ = pemOf(made_->Cert);
}

TestAuthority::~TestAuthority() {
  X509_free(made_->Cert);
  EVP_PKEY_free(made_->Key);
  delete made_;
}

std::string TestAuthority::hashedName() const {
  char name[16];
  std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(made_->Cert));
  return name;
}

PemPair TestAuthority::sign(const std::string& subjectAltName) const {
  return makePair(subjectAltName, made_->Cert, made_->Key);
}

ServiceUnderTest::ServiceUnderTest() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/tarnwell-e2e-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed";
    return;
  }
  dir_ = tmpl;
  writeFile("cert.pem", testPemPair().Cert);
  writeFile("key.pem", testPemPair().Key);
}

ServiceUnderTest::~ServiceUnderTest() {
  stop();
  // In a sanitizer build the service reports its own faults on standard
  // error; a report fails the test that caused it.
  for (const std::string& line : lines()) {
    if (line.find("ERROR: AddressSanitizer") != std::string::npos ||
        line.find("ERROR: LeakSanitizer") != std::string::npos || line.find(" runtime error: ") != std::string::npos) {
      ADD_FAILURE() << "sanitizer report from the service: " << line;
    }
  }
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

std::string ServiceUnderTest::expand(std::string_view text) const {
  std::string out(text);
  const std::string mark = "@DIR@";
  for (size_t at = 0; (at = out.find(mark, at)) != std::string::npos; at += dir_.size()) out.replace(at, mark.size(), dir_);
  return out;
}

std::string ServiceUnderTest::writeFile(std::string_view name, std::string_view text) const {
  std::string p = path(name);
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  return p;
}

std::string ServiceUnderTest::readFile(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void ServiceUnderTest::start(std::string_view configJson) {
  startWithArgs({"-config", writeFile("config.json", expand(configJson))});
}

void ServiceUnderTest::startWithArgs(const std::vector<std::string>& args) {
  ASSERT_TRUE(pid_ == -1 || status_) << "still running; stop() it first";
  std::vector<std::string> argvStore;
#ifdef TARNWELL_LAUNCHER
  // A cross build runs the service through the emulator (words split at blanks).
  for (std::string_view rest = TARNWELL_LAUNCHER; !rest.empty();) {
    size_t blank = rest.find(' ');
    if (blank != 0) argvStore.emplace_back(rest.substr(0, blank));
    rest.remove_prefix(blank == std::string_view::npos ? rest.size() : blank + 1);
  }
#endif
  argvStore.emplace_back(TARNWELL_BINARY);
  argvStore.insert(argvStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::string out = path("stdout.log"), err = path("stderr.log");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addchdir_np(&actions, dir_.c_str());
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ASSERT_EQ(rc, 0) << "cannot start " << argv[0] << ": " << std::strerror(rc);
  pid_ = pid;
  status_.reset();
}

std::optional<int> ServiceUnderTest::exitStatus(std::chrono::milliseconds timeout) {
  if (status_ || pid_ < 0) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

void ServiceUnderTest::stop() {
  if (pid_ < 0 || status_) return;
  ::kill(pid_, SIGTERM);
  if (exitStatus(3s)) return;
  ::kill(pid_, SIGKILL);
  exitStatus(10s);
}

bool ServiceUnderTest::waitForLine(std::string_view text, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    bool ended = exitStatus().has_value();  // looked at before reading, so no line is missed
    for (const std::string& line : lines())
      if (line.find(text) != std::string::npos) return true;
    if (ended || std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

bool ServiceUnderTest::waitForPort(uint16_t port, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (fd >= 0) ::close(fd);
    if (ok) return true;
    if (exitStatus().has_value() || std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

std::vector<std::string> ServiceUnderTest::lines() const { return splitLines(readFile(path("stderr.log"))); }

std::vector<std::string> ServiceUnderTest::messages() const {
  std::vector<std::string> out = lines();
  for (std::string& l : out) l = l.size() >= 20 ? l.substr(20) : l;
  return out;
}

std::string ServiceUnderTest::stdoutText() const { return readFile(path("stdout.log")); }

int connectLoopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int listenLoopback(uint16_t& port, int backlog) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(fd, backlog);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

std::string exchangeRaw(uint16_t port, const std::string& bytes) {
  int fd = connectLoopback(port);
  if (fd < 0) return "<no connection>";
  ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, size_t(n));
  ::close(fd);
  return got;
}

long residentKiB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (f >> key) {
    if (key == "VmRSS:") {
      long kib = -1;
      f >> kib;
      return kib;
    }
    std::getline(f, key);
  }
  return -1;
}

long raiseOpenFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return -1;
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
  ::getrlimit(RLIMIT_NOFILE, &lim);
  return long(lim.rlim_cur);
}

}  // namespace tarnwell::e2e
