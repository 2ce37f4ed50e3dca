// Starts the built service binary for one test and watches it from outside.
//
//   class Startup : public ServiceUnderTest {};
//   TEST_F(Startup, Banner) {
//     start(R"({"smartdns_ip": "127.0.0.1", "cert": "@DIR@/cert.pem", "key": "@DIR@/key.pem"})");
//     ASSERT_TRUE(waitForLine("=== 全部服务已启动 ==="));
//     ASSERT_TRUE(waitForPort(443));
//     EXPECT_EQ(stdoutText(), "");
//   }
//
// Each test gets a fresh directory, which is also the service's working
// directory, holding a matching certificate and key ("cert.pem", "key.pem";
// EC P-256, self-signed for "localhost" and 127.0.0.1) and the files the test
// writes. "@DIR@" in a configuration text stands for that directory. The
// service's standard error and standard output go to files of their own.
// The service is stopped with SIGTERM, then SIGKILL, when the test ends.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace tarnwell::e2e {

class ServiceUnderTest : public ::testing::Test {
 protected:
  ServiceUnderTest();
  ~ServiceUnderTest() override;

  // Writes `configJson` (with @DIR@ replaced) to config.json and starts the
  // binary with "-config <dir>/config.json".
  void start(std::string_view configJson);
  // Starts the binary with exactly these arguments after the program name.
  // A test may start it again once the previous run has ended.
  void startWithArgs(const std::vector<std::string>& args);

  // Polls the log until a line contains `text`; false on time-out or when
  // the service ended without writing it.
  bool waitForLine(std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Polls until `done` holds; false on time-out or when the service ended
  // first (looked at before `done`, so a last change is not missed).
  bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Polls until a TCP connection to 127.0.0.1:`port` is accepted.
  bool waitForPort(uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The exit status once the process has ended (128 + N after signal N), or
  // nothing if it is still running after `timeout`.
  std::optional<int> exitStatus(std::chrono::milliseconds timeout = std::chrono::milliseconds(0));
  // SIGTERM, then SIGKILL after a grace period; waits for the process.
  void stop();

  // Every complete line written to standard error so far, as written.
  std::vector<std::string> lines() const;
  // The same lines without their "YYYY/MM/DD HH:MM:SS " time stamps.
  std::vector<std::string> messages() const;
  // Of those, the forwarding failures ("http: proxy error: ...").
  std::vector<std::string> proxyErrors() const;
  // Everything written to standard output so far (the service writes nothing there).
  std::string stdoutText() const;

  const std::string& dir() const { return dir_; }
  std::string path(std::string_view name) const { return dir_ + "/" + std::string(name); }
  // Writes a file into the directory and returns its path.
  std::string writeFile(std::string_view name, std::string_view text) const;
  // The whole file, or empty when it cannot be read.
  static std::string readFile(const std::string& path);
  // `text` with every "@DIR@" replaced by the directory.
  std::string expand(std::string_view text) const;
  // Puts a file holding `text` over `systemPath` (a bind mount in the
  // suite's private mount namespace) until the test ends: /etc/hosts for
  // names the test makes up.
  void overlayFile(const std::string& systemPath, std::string_view text);
  pid_t pid() const { return pid_; }

 private:
  std::string dir_;
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::vector<std::string> overlays_;
};

// A blocking socket connected to 127.0.0.1:`port` whose every wait is
// bounded (5 s), or -1.
int connectLoopback(uint16_t port);
// A listening socket on 127.0.0.1 with an ephemeral port (stored in `port`)
// whose accept() gives up after 10 s, so a backend thread always ends.
int listenLoopback(uint16_t& port, int backlog = 8);
// Sends `bytes` to 127.0.0.1:`port` and reads until the peer closes (or a
// wait runs out); "<no connection>" when nothing accepts.
std::string exchangeRaw(uint16_t port, const std::string& bytes);

// The resident memory of process `pid` now (VmRSS), and its peak since it
// started or since the peak was last reset (VmHWM), in KiB; -1 when unknown.
long residentKiB(pid_t pid);
long peakResidentKiB(pid_t pid);
// Sets the peak back to what is resident now, so that the next peak
// measures what comes after; false when the kernel refuses.
bool resetPeakResident(pid_t pid);
// Raises this process's limit on open descriptors as far as it may go;
// returns the limit in force.
long raiseOpenFileLimit();

// A PEM certificate and its private key, generated once per test process.
struct PemPair {
  std::string Cert;
  std::string Key;
};
const PemPair& testPemPair();
// A second, unrelated pair, for mismatch tests.
const PemPair& otherPemPair();

// A new self-signed pair (EC P-256) for `subjectAltName`, e.g.
// "DNS:origin.test" or "DNS:a.test,IP:10.0.0.2".
PemPair selfSignedPair(const std::string& subjectAltName);

// A certificate authority made by the test, and the pairs it signs.
class TestAuthority {
 public:
  TestAuthority();
  ~TestAuthority();
  TestAuthority(const TestAuthority&) = delete;
  TestAuthority& operator=(const TestAuthority&) = delete;
  const std::string& certPem() const { return pem_; }
  // OpenSSL's hashed file name for this authority in a CA directory ("HASH.0").
  std::string hashedName() const;
  PemPair sign(const std::string& subjectAltName) const;

 private:
  struct Made;
  Made* made_;
  std::string pem_;
};

// Sets an environment variable for what the test starts while it lives.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* was = std::getenv(name)) was_ = was;
    ::setenv(name, value.c_str(), 1);
  }
  // The variable as it was before, so later tests see the machine's own.
  ~ScopedEnv() {
    if (was_) ::setenv(name_, was_->c_str(), 1);
    else ::unsetenv(name_);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> was_;
};

}  // namespace tarnwell::e2e
