// The running service and its files: an edited configuration file is read
// again, a SmartDNS file mounted over is still written, and an interval of
// centuries leaves the processor alone.
#include "backend.h"
#include "service_under_test.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace tarnwell::e2e {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

const std::string kReloadOk = "[SmartDNS] ✅ 配置已更新并 reload";

// A backend on loopback that answers every request with its own name.
Backend::Handler answerName(const std::string& name) {
  return answerWith("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(name.size()) +
                    "\r\nConnection: close\r\n\r\n" + name);
}

class Reload : public ServiceUnderTest {
 protected:
  // Rewrites config.json, dated `version` seconds into 2100: newer than any
  // check, however coarse the file system's clock.
  void edit(const std::string& json, int version) {
    std::string p = writeFile("config.json", expand(json));
    timespec times[2] = {{0, UTIME_OMIT}, {4102444800 + version, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  }
  int count(std::string_view text) const {
    int n = 0;
    for (const std::string& m : messages()) n += m.find(text) != std::string::npos;
    return n;
  }
  bool waitForCount(std::string_view text, int n) const {
    for (int i = 0; i < 500; ++i) {
      if (count(text) >= n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // The body of a GET for `host` on port 80.
  static std::string body(const std::string& host) {
    std::string got = exchangeRaw(80, "GET / HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
    size_t end = got.find("\r\n\r\n");
    return got.substr(0, got.find("\r\n")) + " " + (end == std::string::npos ? "" : got.substr(end + 4));
  }
};

TEST_F(Reload, EditedRulesRouteAndReachSmartDNS) {
  Backend old(answerName("old")), fresh(answerName("fresh"));
  const std::string head = R"({"smartdns_ip": "127.0.0.1", "smartdns_conf": "smartdns.conf",
      "smartdns_reload": "echo reloaded >> reloads.log", "interval": "1s", "proxy": "http://127.0.0.1:1",)";
  const std::string oldRule = R"({"host": "old.lan", "target": "http://127.0.0.1:)" + std::to_string(old.port()) + "\"}";
  const std::string newRule = R"({"host": "new.lan", "target": "http://127.0.0.1:)" + std::to_string(fresh.port()) + "\"}";
  start(head + R"("rules": [)" + oldRule + "]}");
  ASSERT_TRUE(waitForPort(80)) << ::testing::PrintToString(messages());
  EXPECT_EQ(body("old.lan"), "HTTP/1.1 200 OK old");
  EXPECT_EQ(body("new.lan").rfind("HTTP/1.1 502", 0), 0u);  // the fallback, which nothing serves

  // A new rule: routed, written to the SmartDNS file, one more reload.
  edit(head + R"("rules": [)" + oldRule + "," + newRule + "]}", 1);
  ASSERT_TRUE(waitForLine("[SmartDNS] Rules 域名更新: 2 个", 5s)) << ::testing::PrintToString(messages());
  ASSERT_TRUE(waitForCount(kReloadOk, 2)) << ::testing::PrintToString(messages());
  EXPECT_EQ(body("new.lan"), "HTTP/1.1 200 OK fresh");
  EXPECT_EQ(body("old.lan"), "HTTP/1.1 200 OK old");
  std::string smartdns = readFile(path("smartdns.conf"));
  EXPECT_NE(smartdns.find("address /new.lan/127.0.0.1"), std::string::npos) << smartdns;
  EXPECT_NE(smartdns.find("address /old.lan/127.0.0.1"), std::string::npos) << smartdns;
  EXPECT_EQ(readFile(path("reloads.log")), "reloaded\nreloaded\n");

  // A broken edit: said once, while cycles go on, and nothing changes.
  edit(head + R"("rules": [)" + newRule + "]", 2);
  ASSERT_TRUE(waitForLine("[Config] 重新加载失败: ", 5s)) << ::testing::PrintToString(messages());
  std::this_thread::sleep_for(2500ms);  // two more cycles
  EXPECT_EQ(count("[Config] 重新加载失败: "), 1);
  EXPECT_EQ(body("old.lan"), "HTTP/1.1 200 OK old");
  EXPECT_EQ(readFile(path("smartdns.conf")), smartdns);
  EXPECT_EQ(readFile(path("reloads.log")), "reloaded\nreloaded\n");

  // A new certificate waits for a restart; the rules still come in.
  edit(head + R"("cert": "other.pem", "rules": [)" + newRule + "]}", 3);
  ASSERT_TRUE(waitForLine("[Config] 以下设置重启后生效: cert", 5s)) << ::testing::PrintToString(messages());
  ASSERT_TRUE(waitForLine("[SmartDNS] Rules 域名更新: 1 个", 5s)) << ::testing::PrintToString(messages());
  EXPECT_EQ(body("old.lan").rfind("HTTP/1.1 502", 0), 0u);
  EXPECT_EQ(body("new.lan"), "HTTP/1.1 200 OK fresh");
  EXPECT_FALSE(exitStatus());
}

// A SmartDNS file that is a mount point cannot be renamed over: it is
// written in place, and no temporary file stays behind.
TEST_F(Reload, SmartDNSFileMountedOverIsWrittenInPlace) {
  std::string source = writeFile("elsewhere.conf", "old");
  std::string target = writeFile("smartdns.conf", "");
  ASSERT_EQ(::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
  start(R"({"smartdns_ip": "10.0.0.1", "smartdns_conf": "smartdns.conf", "smartdns_reload": "true",
            "rules": [{"host": "a.lan"}]})");
  bool reloaded = waitForLine(kReloadOk);
  stop();
  std::string seen = readFile(target);
  ::umount2(target.c_str(), MNT_DETACH);
  ASSERT_TRUE(reloaded) << ::testing::PrintToString(messages());
  EXPECT_NE(seen.find("address /a.lan/10.0.0.1"), std::string::npos) << seen;
  EXPECT_EQ(readFile(source), seen);
  for (const auto& e : std::filesystem::directory_iterator(dir()))
    EXPECT_EQ(e.path().filename().string().find(".tarnwell-"), std::string::npos) << e.path();
}

// Processor time the process has used so far, from /proc.
std::chrono::milliseconds cpuTime(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string f;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14) utime = std::stol(f);
    if (i == 15) stime = std::stol(f);
  }
  return std::chrono::milliseconds((utime + stime) * 1000 / ::sysconf(_SC_CLK_TCK));
}

TEST_F(Reload, IntervalOfCenturiesMeansNoFurtherCycle) {
  start(R"({"interval": "2562047h47m16s", "rules": [{"host": "a.lan"}], "smartdns_conf": "smartdns.conf",
            "smartdns_reload": "true"})");
  ASSERT_TRUE(waitForLine("=== 全部服务已启动 ==="));
  std::this_thread::sleep_for(300ms);
  auto before = cpuTime(pid());
  std::this_thread::sleep_for(1500ms);
  EXPECT_LT(cpuTime(pid()) - before, 300ms) << "cycles run back to back";
  EXPECT_FALSE(exitStatus());
}

}  // namespace
}  // namespace tarnwell::e2e
