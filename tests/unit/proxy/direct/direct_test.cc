/*
 * Checks how a requested host becomes a target to connect to, or a 503 answer when it cannot. The
 * fixture writes its own hosts and nsswitch files and passes their paths in ResolverSettings.
 * run() then drives handleDirect() to its end, returns the target and leaves the log text in log_,
 * while the sink records what the client would have received. log_ is overwritten by each run, but
 * sink_ accumulates, so a test that calls run() in a loop must reset it first.
 */
#include "proxy/direct/direct.h"

#include "../../support/stderr_capture.h"

#include <boost/asio.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace tarnwell::proxy {
namespace {

// Stands in for the client connection. Its coroutines finish without waiting, so the handler is
// never held up here, and the client is never reported as gone.
class RecordingSink : public ResponseSink {
 public:
  // Zero means that setHead() was not called, which is how a test tells that nothing was answered.
  int Status = 0;
  HeaderFields Fields;
  std::string Body;
  bool Finished = false;

  void setHead(int status, HeaderFields fields) override {
    Status = status;
    Fields = std::move(fields);
  }
  asio::awaitable<util::Result<void>> write(asio::const_buffer data, bool) override {
    // The buffer only refers to the caller's memory, so the bytes are copied; successive writes
    // join up in Body.
    Body.append(static_cast<const char*>(data.data()), data.size());
    co_return util::Result<void>{};
  }
  asio::awaitable<util::Result<void>> flush() override { co_return util::Result<void>{}; }
  asio::awaitable<util::Result<void>> finish(HeaderFields) override {
    Finished = true;
    co_return util::Result<void>{};
  }
  void cut() override {}
  bool headSent() const override { return Finished; }
  void watchGone(std::function<void()>) override {}
  void unwatchGone() override {}
  bool clientGone() override { return false; }
  bool canTakeOver() const override { return false; }
  util::Result<TakenOver> takeOver() override { return util::Error("no"); }
};

class Direct : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> n{0};
    // The process id separates test programs running at the same time, the counter separates tests
    // within one process.
    dir_ = std::filesystem::temp_directory_path() /
           ("tarnwell-direct-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    std::filesystem::create_directories(dir_);
    settings_.HostsPath = (dir_ / "hosts").string();
    settings_.ResolvConfPath = (dir_ / "resolv.conf").string();
    settings_.NsswitchPath = (dir_ / "nsswitch.conf").string();
    // One entry for each outcome: a plain IPv6 address, an IPv6 address with a zone, which is
    // refused, and an IPv4 address. The stream closes at the end of the statement, so the file is
    // complete before a lookup.
    std::ofstream(settings_.HostsPath) << "2001:db8::44 v6.example\nfe80::1%lo zoned.example\n"
                                          "192.0.2.4 v4.example\n";
    std::ofstream(settings_.NsswitchPath) << "hosts: files\n";  // nothing may reach DNS
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::optional<Target> run(const std::string& host, bool tls) {
    Request req;
    req.Tls = tls;
    std::optional<Target> out;
    // Set up before the coroutine starts, so that its first log line is caught too.
    testing_support::StderrCapture log;
    asio::io_context io;
    // The handler writes to `out` by reference, and the coroutine uses `req` and the members. All
    // of them outlive the run, because the loop below runs inside this function.
    asio::co_spawn(io, handleDirect(req, sink_, host, settings_), [&](std::exception_ptr e, std::optional<Target> t) {
      EXPECT_FALSE(e);
      out = std::move(t);
    });
    // Returns as soon as no work is left; ten seconds is just the cap. A lookup that hangs leaves
    // `out` empty instead of blocking the test.
    io.run_for(std::chrono::seconds(10));
    log_ = log.text();
    return out;
  }

  std::filesystem::path dir_;
  ResolverSettings settings_;
  RecordingSink sink_;
  std::string log_;
};

// The TLS flag alone picks scheme and port: http and 80, or https and 443. With TLS, an address
// literal is checked as an address and a name as a name, and "v4.example." loses its final dot in
// PeerName. Without TLS there is no check and no peer name. "V4.Example" shows that the hosts
// lookup ignores case.
TEST_F(Direct, TargetsByListener) {
  struct Case {
    const char* host;
    bool tls;
    const char* want;  // as the line shows it
    const char* address;
    PeerCheck check;
    const char* peerName;
  } cases[] = {
      {"192.0.2.9", false, "http://192.0.2.9:80", "192.0.2.9", PeerCheck::None, ""},
      {"192.0.2.9", true, "https://192.0.2.9:443", "192.0.2.9", PeerCheck::Address, "192.0.2.9"},
      {"v6.example", true, "https://[2001:db8::44]:443", "2001:db8::44", PeerCheck::Name, "v6.example"},
      {"v4.example.", true, "https://192.0.2.4:443", "192.0.2.4", PeerCheck::Name, "v4.example"},
      {"V4.Example", false, "http://192.0.2.4:80", "192.0.2.4", PeerCheck::None, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    sink_ = RecordingSink{};
    auto t = run(c.host, c.tls);
    ASSERT_TRUE(t);
    EXPECT_EQ(directTargetText(*t), c.want);
    EXPECT_EQ(t->Tls, c.tls);
    ASSERT_TRUE(t->Address);
    EXPECT_EQ(t->Address->to_string(), c.address);
    EXPECT_EQ(t->Check, c.check);
    EXPECT_EQ(t->PeerName, c.peerName);
    EXPECT_EQ(sink_.Status, 0) << "nothing answered";
    const std::string tlsText = c.tls ? "true" : "false";
    // The log repeats the host exactly as requested, so the final dot missing from PeerName is
    // still present here.
    EXPECT_NE(log_.find(std::string("[Proxy] DIRECT 模式: ") + c.host + " (TLS=" + tlsText + ")\n"), std::string::npos) << log_;
    EXPECT_NE(log_.find(std::string("[Proxy] ✅ DIRECT ") + c.host + " → " + c.want + "\n"), std::string::npos) << log_;
  }
}

TEST_F(Direct, FailedLookupAnswers503) {
  struct Case {
    const char* host;
    const char* why;  // the failure log's reason
  } cases[] = {
      {"", "lookup : no such host"},
      {"x.onion", "<nil>"},
      {"unknown.example", "<nil>"},  // the switch leaves DNS out
  };
  for (const auto& c : cases) {
    sink_ = RecordingSink{};
    EXPECT_FALSE(run(c.host, false)) << c.host;
    EXPECT_EQ(sink_.Status, 503);
    // Stops before the fields are indexed; their order is part of the expectation.
    ASSERT_EQ(sink_.Fields.size(), 2u);
    EXPECT_EQ(sink_.Fields[0], (HeaderField{"Content-Type", "text/plain; charset=utf-8"}));
    EXPECT_EQ(sink_.Fields[1], (HeaderField{"X-Content-Type-Options", "nosniff"}));
    EXPECT_EQ(sink_.Body, "503 DNS lookup failed\n");
    EXPECT_TRUE(sink_.Finished);
    EXPECT_NE(log_.find(std::string("[Proxy] ❌ DNS 查询失败: ") + c.host + " → " + c.why + "\n"), std::string::npos)
        << log_;
    // The check mark belongs to the success line, which must not appear after a failure.
    EXPECT_EQ(log_.find("✅"), std::string::npos);
  }
}

// Here the lookup succeeds and the refusal comes later, because no target can be built from an
// address with a zone. The client gets the same 503 as for a failed lookup, and only the log, with
// its DIRECT line naming the address, tells the two apart.
TEST_F(Direct, ZonedAddressIsRefused) {
  EXPECT_FALSE(run("zoned.example", true));
  EXPECT_EQ(sink_.Status, 503);
  EXPECT_EQ(sink_.Body, "503 DNS lookup failed\n");
  EXPECT_NE(log_.find("[Proxy] ❌ DIRECT zoned.example → fe80::1%lo: "), std::string::npos) << log_;
}

TEST(DirectTarget, Forms) {
  auto v6 = directTarget("::1", false, "h.lan");
  ASSERT_TRUE(v6);
  // An IPv6 address needs brackets, or its colons would run into the one before the port. The host
  // name "h.lan" does not appear in the authority.
  EXPECT_EQ(v6->Authority, "[::1]:80");
  EXPECT_EQ(v6->Port, 80);
  EXPECT_EQ(directTargetText(*v6), "http://[::1]:80");
  EXPECT_EQ(directTargetText(*directTarget("10.0.0.1", true, "h.lan")), "https://10.0.0.1:443");
  EXPECT_EQ(directTarget("fe80::1%eth0", true, "h.lan"), std::nullopt);
}

// The entry the request handler calls, with the real settings: an address
// literal needs no file and no query, so nothing leaves the machine.
TEST(DirectEntry, AddressLiteralThroughTheDefaultSettings) {
  RecordingSink sink;
  Request req;
  req.Tls = true;
  std::optional<Target> out;
  testing_support::StderrCapture log;
  asio::io_context io;
  asio::co_spawn(io, handleDirect(req, sink, "192.0.2.10"), [&](std::exception_ptr e, std::optional<Target> t) {
    EXPECT_FALSE(e);
    out = std::move(t);
  });
  io.run_for(std::chrono::seconds(5));
  // Empty if the handler refused the address or did not finish within the five seconds.
  ASSERT_TRUE(out);
  EXPECT_EQ(directTargetText(*out), "https://192.0.2.10:443");
}

}  // namespace
}  // namespace tarnwell::proxy
