// Forwarding to a target on the network rather than on loopback. The target
// runs in a second network namespace joined to this one by a veth pair, and
// this namespace keeps 200 ephemeral ports. Each forwarded request opens
// one connection to the target; a connection that ends in TIME-WAIT on this
// side holds its port for a minute (the kernel reuses such ports at once only
// towards loopback), so more requests than ports pass only when the service
// leaves no TIME-WAIT behind.
#include "backend.h"
#include "service_under_test.h"

#include <boost/asio.hpp>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <netinet/in.h>
#include <sched.h>
#include <sstream>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace tarnwell::e2e {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

constexpr const char* kNetns = "tw-target";
constexpr const char* kTargetAddress = "10.231.0.2";
constexpr std::uint16_t kTargetPort = 8080;
constexpr const char* kPortRangeFile = "/proc/sys/net/ipv4/ip_local_port_range";
constexpr int kPorts = 200;
constexpr int kRequests = 3 * kPorts;

int sh(const std::string& command) {
  int st = std::system(command.c_str());
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

std::string readAll(const char* path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Sockets of this namespace in TIME-WAIT towards the target.
int timeWaitTowardsTarget() {
  // /proc/net/tcp: "sl local_address rem_address st ...", addresses as hex
  // in the machine's byte order; 10.231.0.2:8080 on a little-endian machine.
  in_addr a{};
  ::inet_pton(AF_INET, kTargetAddress, &a);
  char want[32];
  std::snprintf(want, sizeof want, "%08X:%04X", a.s_addr, unsigned(kTargetPort));
  std::ifstream in("/proc/net/tcp");
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string sl, local, remote, state;
    f >> sl >> local >> remote >> state;
    if (remote == want && state == "06") ++n;
  }
  return n;
}

// A keep-alive HTTP/1.1 target answering "ok" to every request until the
// service closes or resets the connection; counts the requests.
Backend::Handler keepAliveOk(std::atomic<int>& requests) {
  return [&requests](tcp::socket s) -> asio::awaitable<void> {
    std::string buf;
    static const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    for (;;) {
      if ((co_await readRequestHead(s, buf)).empty()) co_return;
      ++requests;
      auto [ec, n] = co_await asio::async_write(s, asio::buffer(ok), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
    }
  };
}

// One keep-alive client connection to the service; a new one when the
// service closes it.
class Client {
 public:
  ~Client() { drop(); }
  // The status of one answered request, or 0 when none came.
  int get(const std::string& host) {
    if (fd_ < 0) fd_ = connectLoopback(80);
    if (fd_ < 0) return 0;
    std::string req = "GET /ping HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
    if (::send(fd_, req.data(), req.size(), MSG_NOSIGNAL) != ssize_t(req.size())) return drop();
    std::size_t end;
    while ((end = in_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return drop();
    }
    std::string head = in_.substr(0, end + 4);
    in_.erase(0, end + 4);
    std::size_t length = 0;
    if (auto at = head.find("Content-Length: "); at != std::string::npos) length = std::stoul(head.substr(at + 16));
    while (in_.size() < length) {
      if (!fill()) return drop();
    }
    in_.erase(0, length);
    if (head.find("Connection: close") != std::string::npos) drop();
    return head.size() > 12 ? std::atoi(head.c_str() + 9) : 0;
  }

 private:
  bool fill() {
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    in_.append(buf, std::size_t(n));
    return true;
  }
  int drop() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    in_.clear();
    return 0;
  }
  int fd_ = -1;
  std::string in_;
};

class NetworkTarget : public ServiceUnderTest {
 protected:
  void SetUp() override {
    savedRange_ = readAll(kPortRangeFile);
    ASSERT_FALSE(savedRange_.empty());
    ASSERT_EQ(sh(std::string("ip netns add ") + kNetns), 0);
    made_ = true;
    const std::string in = std::string("ip -n ") + kNetns + " ";
    ASSERT_EQ(sh(std::string("ip link add tw0 type veth peer name tw1 netns ") + kNetns), 0);
    ASSERT_EQ(sh("ip addr add 10.231.0.1/24 dev tw0 && ip link set tw0 up"), 0);
    ASSERT_EQ(sh(in + "addr add " + kTargetAddress + "/24 dev tw1 && " + in + "link set tw1 up && " + in +
                 "link set lo up"),
              0);
    std::ofstream(kPortRangeFile) << "40000 " << (40000 + kPorts - 1) << "\n";
    ASSERT_EQ(readAll(kPortRangeFile), "40000\t" + std::to_string(40000 + kPorts - 1) + "\n");
  }
  void TearDown() override {
    stop();
    if (!savedRange_.empty()) std::ofstream(kPortRangeFile) << savedRange_;
    if (made_) sh(std::string("ip netns del ") + kNetns);  // the veth pair goes with it
  }

 private:
  std::string savedRange_;
  bool made_ = false;
};

TEST_F(NetworkTarget, MoreRequestsThanEphemeralPortsAllAnswered) {
  std::atomic<int> requests{0};
  Backend target(keepAliveOk(requests), {kTargetAddress, kTargetPort, kNetns});
  ASSERT_TRUE(target.ok());
  start(std::string(R"({"smartdns_ip": "127.0.0.1", "smartdns_conf": "smartdns.conf", "smartdns_reload": "true", )") +
        R"("rules": [{"host": "far.lan", "target": "http://)" + kTargetAddress + ":" + std::to_string(kTargetPort) +
        R"("}]})");
  ASSERT_TRUE(waitForPort(80)) << ::testing::PrintToString(messages());

  Client client;
  std::map<int, int> statuses;
  auto deadline = std::chrono::steady_clock::now() + 30s;
  int sent = 0;
  for (; sent < kRequests && std::chrono::steady_clock::now() < deadline; ++sent) ++statuses[client.get("far.lan")];

  EXPECT_EQ(sent, kRequests);
  EXPECT_EQ(statuses, (std::map<int, int>{{200, kRequests}}));
  EXPECT_EQ(requests.load(), kRequests);
  // Closing once an exchange is done leaves no TIME-WAIT on this side.
  EXPECT_EQ(timeWaitTowardsTarget(), 0);
  auto errors = proxyErrors();
  if (errors.size() > 3) errors.resize(3);
  EXPECT_EQ(errors, std::vector<std::string>{});
}

}  // namespace
}  // namespace tarnwell::e2e
