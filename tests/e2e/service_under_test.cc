/*
 * Runs the service binary as a child process and observes it through its log files, its exit
 * status, loopback connections and /proc. The constructor makes the directory and its certificate
 * files, a start call spawns the child there with its output sent to two logs, and the wait
 * helpers poll those logs or a port until a condition holds, the child ends or time runs out. Run
 * state is the pair pid_ and status_: exitStatus() reaps the child and records its status, and
 * both stop() and a restart rely on that record. The remaining helpers are independent of the
 * fixture.
 */
#include "service_under_test.h"

#include "../unit/support/test_cert.h"
#include "command.h"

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
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace tarnwell::e2e {
namespace {

using namespace std::chrono_literals;

// A pair for "localhost" with subjectAltName `altNames`, signed by `issuer`
// (itself when null).
PemPair makePair(const std::string& altNames, const test_support::TestCert* issuer = nullptr) {
  auto made = test_support::makeTestCert("localhost", altNames.c_str(), nullptr, issuer);
  return {made.certPem(), made.keyPem()};
}

// Text after the last newline is dropped, so a line the service is still writing isn't seen half
// done: "a\nb" gives just "a".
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

// Same names as testPemPair() but made by a separate call, so the key of one doesn't match the
// certificate of the other.
const PemPair& otherPemPair() {
  static const PemPair pair = selfSignedPair("DNS:localhost,IP:127.0.0.1");
  return pair;
}

PemPair selfSignedPair(const std::string& subjectAltName) { return makePair(subjectAltName); }

struct TestAuthority::Made {
  test_support::TestCert Cert = test_support::makeTestCert("tarnwell test authority", "", nullptr, nullptr, true);
};

// pem_ is read out of made_, so made_ must stay declared before pem_ in the class: members are
// initialised in declaration order.
TestAuthority::TestAuthority() : made_(new Made), pem_(made_->Cert.certPem()) {}

TestAuthority::~TestAuthority() { delete made_; }

std::string TestAuthority::hashedName() const {
  char name[16];
  // Eight hex digits, ".0" and the terminator take 11 of the 16 bytes.
  std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(made_->Cert.Cert.get()));
  return name;
}

PemPair TestAuthority::sign(const std::string& subjectAltName) const { return makePair(subjectAltName, &made_->Cert); }

ServiceUnderTest::ServiceUnderTest() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/tarnwell-e2e-XXXXXX";
  // mkdtemp fills in the X's inside tmpl itself. On failure dir_ stays empty, which the destructor
  // checks before it removes anything.
  if (::mkdtemp(tmpl.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed";
    return;
  }
  dir_ = tmpl;
  writeFile("cert.pem", testPemPair().Cert);
  writeFile("key.pem", testPemPair().Key);
}

ServiceUnderTest::~ServiceUnderTest() {
  // The service must end first: its log is then complete for the sanitizer scan below, and it no
  // longer writes into the directory being removed.
  stop();
  for (auto it = overlays_.rbegin(); it != overlays_.rend(); ++it) ::umount(it->c_str());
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
  // The search resumes behind the inserted path, so replaced text is never scanned again.
  for (size_t at = 0; (at = out.find(mark, at)) != std::string::npos; at += dir_.size()) out.replace(at, mark.size(), dir_);
  return out;
}

std::string ServiceUnderTest::writeFile(std::string_view name, std::string_view text) const {
  std::string p = path(name);
  // The temporary stream is destroyed at the end of this statement, so the text is flushed and the
  // file closed before the path is returned.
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
  // status_ is set by exitStatus() alone, so a child that has ended without being polled still
  // counts as running here.
  ASSERT_TRUE(pid_ == -1 || status_) << "still running; stop() it first";
  stop();  // what the last run left in its group
  std::vector<std::string> argvStore;
#ifdef TARNWELL_LAUNCHER
  // A cross build runs the service through the emulator (words split at blanks).
  for (std::string_view rest = TARNWELL_LAUNCHER; !rest.empty();) {
    size_t blank = rest.find(' ');
    // A blank at the front yields no word, so "a  b" with two blanks gives "a" and "b" and no
    // empty argument.
    if (blank != 0) argvStore.emplace_back(rest.substr(0, blank));
    rest.remove_prefix(blank == std::string_view::npos ? rest.size() : blank + 1);
  }
#endif
  argvStore.emplace_back(TARNWELL_BINARY);
  argvStore.insert(argvStore.end(), args.begin(), args.end());
  std::string out = path("stdout.log"), err = path("stderr.log");
  // Truncating both logs means that after a restart lines() and the waits see the new run only.
  int outFd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int errFd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  pid_t pid = outFd >= 0 && errFd >= 0 ? spawnOwnGroup(argvStore, {-1, outFd, errFd}, dir_) : -1;
  // Saved at once, because the close() calls below may overwrite errno before the message is
  // built.
  int spawnError = errno;
  if (outFd >= 0) ::close(outFd);
  if (errFd >= 0) ::close(errFd);
  ASSERT_GT(pid, 0) << "cannot start " << argvStore.front() << ": " << std::strerror(spawnError);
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
      // A child ended by SIGTERM (15) gives 143. The value is kept because a process can be reaped
      // only once; later calls return it from status_.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

// pid_ and status_ are kept afterwards, so exitStatus() still answers and startWithArgs() accepts
// a new run. When the child has already been reaped, only the kill of its group remains to be
// done.
void ServiceUnderTest::stop() {
  if (pid_ < 0) return;
  if (!status_) {
    ::kill(pid_, SIGTERM);
    if (!exitStatus(3s)) {
      ::kill(pid_, SIGKILL);
      exitStatus(10s);
    }
  }
  ::kill(-pid_, SIGKILL);  // whatever the service left in its group
}

void ServiceUnderTest::overlayFile(const std::string& systemPath, std::string_view text) {
  // Numbering by the mounts made so far gives each overlay its own source file: overlay-0, then
  // overlay-1. Reusing a name would change the text of an earlier mount.
  std::string file = writeFile("overlay-" + std::to_string(overlays_.size()), text);
  ASSERT_EQ(::mount(file.c_str(), systemPath.c_str(), nullptr, MS_BIND, nullptr), 0)
      << "bind " << file << " over " << systemPath << ": " << std::strerror(errno);
  overlays_.push_back(systemPath);
}

bool ServiceUnderTest::waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // After the child has ended, done() still gets one last try, and it runs at least once even
    // with a zero timeout.
    bool ended = exitStatus().has_value();
    if (done()) return true;
    if (ended || std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

bool ServiceUnderTest::waitForLine(std::string_view text, std::chrono::milliseconds timeout) {
  // The whole log is read again on each poll, so a line written before the call counts too.
  return waitUntil(
      [&] {
        for (const std::string& line : lines())
          if (line.find(text) != std::string::npos) return true;
        return false;
      },
      timeout);
}

bool ServiceUnderTest::waitForPort(uint16_t port, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Each try needs a new socket, since one whose connect failed can't be portably reused.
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
  // The stamp is 10 + 1 + 8 + 1 = 20 characters. It is cut by length without looking at it, and
  // shorter lines stay whole.
  for (std::string& l : out) l = l.size() >= 20 ? l.substr(20) : l;
  return out;
}

std::vector<std::string> ServiceUnderTest::proxyErrors() const {
  std::vector<std::string> out;
  for (std::string& m : messages())
    if (m.rfind("http: proxy error:", 0) == 0) out.push_back(std::move(m));
  return out;
}

std::string ServiceUnderTest::stdoutText() const { return readFile(path("stdout.log")); }

int connectLoopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Set before connecting, because on Linux the send timeout bounds connect() as well.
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
  // The address was bound with port 0, so the kernel chose the port and it has to be read back.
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
  // Both a close (0) and an error or time-out (-1) end the loop, so the result may be a partial
  // answer. If the peer keeps the connection open, the call lasts until the 5 s receive timeout.
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, size_t(n));
  ::close(fd);
  return got;
}

namespace {

// A figure of /proc/PID/status in KiB ("VmRSS", "VmHWM"), or -1.
long statusKiB(pid_t pid, std::string_view key) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    // The colon must follow directly, so a key doesn't match a longer field name that starts with
    // it. stol skips the padding and stops at the unit: "VmRSS:   1234 kB" gives 1234.
    if (line.size() > key.size() && line.compare(0, key.size(), key) == 0 && line[key.size()] == ':')
      return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

}  // namespace

long residentKiB(pid_t pid) { return statusKiB(pid, "VmRSS"); }
long peakResidentKiB(pid_t pid) { return statusKiB(pid, "VmHWM"); }

bool resetPeakResident(pid_t pid) {
  std::ofstream f("/proc/" + std::to_string(pid) + "/clear_refs");
  f << "5\n";  // 5: the peak resident set size
  // Forces the write out now, so that a refusal by the kernel shows in the stream state returned
  // below.
  f.flush();
  return bool(f);
}

long raiseOpenFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return -1;
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
  ::getrlimit(RLIMIT_NOFILE, &lim);
  // Read back after the attempt, so the result is the real limit even if raising it was refused.
  return long(lim.rlim_cur);
}

}  // namespace tarnwell::e2e
