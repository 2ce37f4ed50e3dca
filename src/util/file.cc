#include "util/file.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <optional>
#include <utility>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace tarnwell::util {

Result<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return sysError("open", path, errno);
  std::string out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) out.reserve(size_t(st.st_size));
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return sysError("read", path, err);
    }
    if (n == 0) break;
    out.append(buf, size_t(n));
  }
  ::close(fd);
  return Result<std::string>(boost::system::in_place_value, std::move(out));
}

namespace {

// Closes the descriptor on every way out.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

// Removes a temporary file unless the write that made it went through.
struct TempFile {
  std::string path;
  bool keep = false;
  ~TempFile() {
    if (!path.empty() && !keep) ::unlink(path.c_str());
  }
};

Result<void> writeAll(int fd, std::string_view data, const std::string& shown) {
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysError("write", shown, errno);
    }
    p += n;
    left -= size_t(n);
  }
  return {};
}

// To the disk before the file counts as written; a file system that cannot
// flush (EINVAL) has nothing to wait for.
Result<void> flush(int fd, const std::string& shown) {
  if (::fsync(fd) != 0 && errno != EINVAL) return sysError("write", shown, errno);
  return {};
}

// close can report a deferred write error (NFS, full disk); it is the write's failure too.
Result<void> closeFd(Fd& f, const std::string& shown) {
  if (::close(f.release()) != 0 && errno != EINTR) return sysError("close", shown, errno);
  return {};
}

// The part of `path` up to and including its last slash; empty for a bare name.
std::string dirPart(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// The file a path names once symbolic links are followed, so that a link
// stays a link: a relative target is taken from the link's own directory.
// A chain that does not end (a loop) is left to the in-place open to report.
std::string followLinks(std::string path) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    char target[PATH_MAX];
    ssize_t n = ::readlink(path.c_str(), target, sizeof target);
    if (n <= 0 || size_t(n) >= sizeof target) return path;
    std::string next(target, size_t(n));
    path = next.front() == '/' ? next : dirPart(path) + next;
  }
  return path;
}

// Today's way: open, truncate and write the file itself. A cut or empty
// file is possible if it fails halfway, so it is only the fallback.
Result<void> writeInPlace(const std::string& path, std::string_view data) {
  Fd f{::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)};
  if (f.fd < 0) return sysError("open", path, errno);
  if (auto w = writeAll(f.fd, data, path); !w) return w;
  struct stat st {};
  if (::fstat(f.fd, &st) == 0 && S_ISREG(st.st_mode))
    if (auto s = flush(f.fd, path); !s) return s;
  return closeFd(f, path);
}

std::string tempName(const std::string& real) {
  static std::atomic<unsigned> counter{0};
  std::string dir = dirPart(real);
  char suffix[48];
  std::snprintf(suffix, sizeof suffix, ".tarnwell-%d-%u", int(::getpid()), counter.fetch_add(1));
  return dir + "." + real.substr(dir.size()) + suffix;
}

// Writes a temporary file beside `real`, flushes it and renames it over the
// old one, so the path always holds either the old text or the new one.
// Nothing when that cannot keep what the in-place write keeps (mode, owner,
// links, extended attributes, a mount on the file): the caller then writes
// in place. Errors name `shown`, the path as configured.
std::optional<Result<void>> replaceWhole(const std::string& shown, const std::string& real, std::string_view data) {
  struct stat old {};
  const bool exists = ::stat(real.c_str(), &old) == 0;
  if (!exists && errno != ENOENT) return std::nullopt;
  if (exists) {
    // Another name for the same file would keep the old text; a device or a
    // pipe is not ours to replace.
    if (!S_ISREG(old.st_mode) || old.st_nlink > 1) return std::nullopt;
    ssize_t attrs = ::listxattr(real.c_str(), nullptr, 0);  // ACLs, security labels
    if (attrs != 0 && !(attrs < 0 && (errno == ENOTSUP || errno == ENOSYS))) return std::nullopt;
    // A file the in-place write could not open stays unwritten: same verdict, same words.
    Fd probe{::open(real.c_str(), O_WRONLY | O_CLOEXEC)};
    if (probe.fd < 0) return sysError("open", shown, errno);
  }

  TempFile temp;
  Fd f;
  for (int attempt = 0; attempt < 8 && f.fd < 0; ++attempt) {
    temp.path = tempName(real);
    // Private until it has the old file's mode; a new file gets the in-place write's 0644.
    f.fd = ::open(temp.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, exists ? 0600 : 0644);
    if (f.fd < 0 && errno != EEXIST) break;
  }
  if (f.fd < 0) {
    int err = errno;
    temp.path.clear();
    // A full disk fails here too; anything else (a directory we may not
    // write, a name too long) leaves the in-place write to try.
    if (err == ENOSPC || err == EDQUOT) return sysError("open", shown, err);
    return std::nullopt;
  }
  if (exists) {
    struct stat mine {};
    if (::fstat(f.fd, &mine) != 0) return std::nullopt;
    if ((mine.st_uid != old.st_uid || mine.st_gid != old.st_gid) && ::fchown(f.fd, old.st_uid, old.st_gid) != 0)
      return std::nullopt;
    if (::fchmod(f.fd, old.st_mode & 07777) != 0) return std::nullopt;  // after fchown, which clears set-id bits
  }
  if (auto w = writeAll(f.fd, data, shown); !w) return w;
  if (auto s = flush(f.fd, shown); !s) return s;
  if (auto c = closeFd(f, shown); !c) return c;
  if (::rename(temp.path.c_str(), real.c_str()) != 0) {
    // A file mounted over (EBUSY) or across file systems (EXDEV) cannot be renamed onto.
    if (errno == EBUSY || errno == EXDEV) return std::nullopt;
    return sysError("close", shown, errno);
  }
  temp.keep = true;
  // The rename itself reaches the disk with the directory; a failure here
  // leaves the new file in place all the same.
  std::string dir = dirPart(real);
  Fd d{::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (d.fd >= 0) ::fsync(d.fd);
  return Result<void>{};
}

}  // namespace

Result<void> writeFile(const std::string& path, std::string_view data) {
  if (!path.empty()) {
    if (auto replaced = replaceWhole(path, followLinks(path), data)) return std::move(*replaced);
  }
  return writeInPlace(path, data);
}

Result<FileStamp> fileStamp(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return sysError("stat", path, errno);
  auto at = [](const timespec& ts) {
    auto since = std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
    return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(since));
  };
  FileStamp out;
  out.ModTime = at(st.st_mtim);
  out.ChangeTime = at(st.st_ctim);
  out.Size = uint64_t(st.st_size);
  out.Device = uint64_t(st.st_dev);
  out.Inode = uint64_t(st.st_ino);
  return out;
}

}  // namespace tarnwell::util
