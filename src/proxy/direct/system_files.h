// The system files a direct-mode lookup consults: the hosts file, the
// resolver configuration and the hosts line of the name-service switch.
// Parsers are pure; the process-wide caches re-read a file only when its
// status has changed, tested at most once every five seconds.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <sys/stat.h>

namespace tarnwell::proxy {

struct HostsTable {
  // Key: the name lower-cased, with one trailing dot. Value: the address
  // texts in file order (a zone, "%eth0", kept).
  std::unordered_map<std::string, std::vector<std::string>> ByName;
};
HostsTable parseHosts(std::string_view text);
// Every address the table gives for `name`; ASCII case and one trailing
// dot do not matter.
std::vector<std::string> hostsAddresses(const HostsTable& table, std::string_view name);

struct ResolvConf {
  std::vector<std::string> Servers;  // "address:port" entries, at most three
  std::vector<std::string> Search;   // each with a trailing dot
  int Ndots = 1;
  std::chrono::seconds Timeout{5};
  int Attempts = 2;
  bool Rotate = false;
  bool SingleRequest = false;
  bool UseTcp = false;
};
// `text` is the file's contents (empty for a missing file); `hostname` the
// machine's, whose domain part is the default search list.
ResolvConf parseResolvConf(std::string_view text, std::string_view hostname);

enum class HostsOrder { FilesDns, DnsFiles, Files, Dns };
HostsOrder parseNsswitchHosts(std::string_view text);

// What a change test compares: a file replaced, rewritten or removed shows
// up in one of these.
struct FileStamp {
  bool Exists = false;
  dev_t Dev = 0;
  ino_t Ino = 0;
  off_t Size = 0;
  std::int64_t MtimeNs = 0;
  bool operator==(const FileStamp&) const = default;
};
FileStamp stampOf(const std::string& path);
// The whole file, or empty when it cannot be read.
std::string readWholeFile(const std::string& path);

// One cached, parsed copy per path. A reader that finds the file changed
// parses it again outside the lock while other readers keep the copy in
// force; snapshots are immutable and replaced whole.
template <class T>
class FileCache {
 public:
  using Clock = std::chrono::steady_clock;
  using Parse = std::function<T(const std::string& text)>;
  static constexpr auto checkInterval = std::chrono::seconds(5);

  explicit FileCache(Parse parse) : parse_(std::move(parse)) {}

  std::shared_ptr<const T> get(const std::string& path, Clock::time_point now = Clock::now()) {
    FileStamp stamp;
    {
      std::lock_guard lock(mu_);
      Entry& e = entries_[path];
      if (e.Value && (now < e.NextCheck || e.Reading)) return e.Value;
      e.NextCheck = now + checkInterval;
      stamp = stampOf(path);
      if (e.Value && stamp == e.Stamp) return e.Value;
      if (e.Value) e.Reading = true;
    }
    // Stamp taken before the read: a write during it is seen next time.
    std::shared_ptr<const T> fresh;
    try {
      fresh = std::make_shared<const T>(parse_(stamp.Exists ? readWholeFile(path) : std::string()));
    } catch (...) {
      std::lock_guard lock(mu_);
      entries_[path].Reading = false;
      throw;
    }
    std::lock_guard lock(mu_);
    Entry& e = entries_[path];
    e.Value = fresh;
    e.Stamp = stamp;
    e.Reading = false;
    return fresh;
  }

 private:
  struct Entry {
    std::shared_ptr<const T> Value;
    FileStamp Stamp;
    Clock::time_point NextCheck{};
    bool Reading = false;
  };
  Parse parse_;
  std::mutex mu_;
  std::map<std::string, Entry> entries_;
};

// The process-wide caches.
std::shared_ptr<const HostsTable> cachedHosts(const std::string& path);
std::shared_ptr<const ResolvConf> cachedResolvConf(const std::string& path);
HostsOrder cachedHostsOrder(const std::string& path);

// With "rotate": where the next query starts among the entries; shared by
// every lookup of the process.
std::uint32_t nextRotateOffset();

}  // namespace tarnwell::proxy
