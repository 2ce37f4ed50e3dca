// Lookups on several threads read the cached system files while the file
// is replaced and re-read: run under ThreadSanitizer.
#include "proxy/direct/system_files.h"
#include "readers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>
#include <unistd.h>

namespace tarnwell::proxy {
namespace {

TEST(FileCacheRace, ReadersSeeWholeSnapshotsWhileTheFileChanges) {
  const auto dir = std::filesystem::temp_directory_path() / ("tarnwell-tsan-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "hosts").string();
  std::set<std::string> written;
  auto replace = [&](const std::string& text) {
    const auto tmp = path + ".tmp";
    std::ofstream(tmp, std::ios::trunc) << text;
    std::filesystem::rename(tmp, path);  // readers see the old file or the new, whole
  };
  for (int i = 0; i < 50; ++i) written.insert("192.0.2." + std::to_string(i) + " h" + std::string(i % 7, 'x') + "\n");
  replace(*written.begin());

  FileCache<HostsTable> cache([](const std::string& text) { return parseHosts(text); });
  std::atomic<long> clock{0};  // shared fake time in seconds, moved on by the writer
  std::atomic<int> bad{0};
  std::atomic<long> reads{0};
  tsan::Readers readers(4, [&] {
    const auto now = std::chrono::steady_clock::time_point{} + std::chrono::seconds(clock.load());
    auto snap = cache.get(path, now);
    if (!snap || snap->ByName.size() != 1) ++bad;
    nextRotateOffset();
    ++reads;
  });
  bool interleaved = readers.started();
  for (const auto& text : written) {
    if (!interleaved) break;
    replace(text);
    clock += 6;  // past the check interval: the next reader re-reads
    interleaved = readers.movedOn(reads, reads.load());
  }
  readers.stopAndJoin();
  EXPECT_TRUE(interleaved) << "the readers stopped reading while the writer went on";
  EXPECT_EQ(bad.load(), 0);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tarnwell::proxy
