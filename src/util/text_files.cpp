/*
 * Writes output through raw descriptors, either as a whole file that takes its name on commit or
 * as appended lines. OutputFile checks what holds the name, then opens a device directly or
 * creates a temporary file; write() adds bytes, and commit() closes the descriptor and renames the
 * temporary file. An empty temporary_ means there is nothing to rename or remove, and an fd_ of -1
 * means there is nothing to close. Both classes send their bytes through write_all(), which leaves
 * raising the error to its callback.
 */
#include "util/text_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>

#include "util/errors.h"
#include "util/file_kind.h"

namespace cbfit {
namespace {

// What lies under `path` now, without following a link: nothing (0), or its lstat mode.
mode_t existing_mode(const std::filesystem::path& path, const std::string& doing) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0) return info.st_mode;
  // Saved at once, because building the message may change errno.
  const int error = errno;
  if (error == ENOENT) return 0;
  throw OutputError(doing + path.string() + ": " + std::strerror(error));
}

[[noreturn]] void refuse_kind(const std::filesystem::path& path, mode_t mode, const std::string& doing) {
  throw OutputError(doing + path.string() + ": it " + file_kind_text(mode) +
                    ", not a regular file; remove it or choose another folder");
}

std::string random_suffix() {
  std::random_device device;
  const std::uint64_t bits = (std::uint64_t{device()} << 32) ^ device();
  // Sixteen hexadecimal digits and the terminator.
  std::array<char, 17> text{};
  std::snprintf(text.data(), text.size(), "%016llx", static_cast<unsigned long long>(bits));
  return text.data();
}

// Repeats until everything is written, since write() may accept only part of the bytes. `fail`
// must throw: if it returned, the negative n would be cast to a huge prefix length.
void write_all(int fd, std::string_view bytes, const std::function<void(int)>& fail) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Opens an existing character device for writing, never through a link and without waiting.
int open_device(const std::filesystem::path& path, int flags) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | flags);
  if (fd < 0) return fd;
  const int status = ::fcntl(fd, F_GETFL);
  // Non-blocking mode was wanted only for the open; with it left on, a busy device could fail
  // later writes with EAGAIN.
  if (status >= 0) (void)::fcntl(fd, F_SETFL, status & ~O_NONBLOCK);
  return fd;
}

}  // namespace

OutputFile::OutputFile(std::filesystem::path path) : path_(std::move(path)) {
  const std::string doing = "cannot write ";
  const mode_t mode = existing_mode(path_, doing);
  if (mode != 0 && S_ISCHR(mode)) {
    fd_ = open_device(path_, 0);
    if (fd_ < 0) fail(errno);
    struct stat info {};
    // Checks the opened descriptor, because the name may have come to mean something else since
    // the lstat.
    if (::fstat(fd_, &info) != 0 || !S_ISCHR(info.st_mode)) {
      ::close(fd_);
      // The destructor does not run when a constructor throws, so the descriptor is closed here by
      // hand.
      fd_ = -1;
      refuse_kind(path_, info.st_mode, doing);
    }
    return;
  }
  // A link is let through because rename() replaces the link itself, not its target.
  if (mode != 0 && !S_ISREG(mode) && !S_ISLNK(mode)) refuse_kind(path_, mode, doing);
  const std::filesystem::path folder = path_.parent_path();
  const std::string name = path_.filename().string();
  for (int attempt = 0; attempt < 16; ++attempt) {
    // Placed in the target's folder, as rename() cannot move a file between file systems.
    std::filesystem::path temporary = folder / ("." + name + "." + random_suffix() + ".tmp");
    fd_ = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd_ >= 0) {
      temporary_ = std::move(temporary);
      return;
    }
    // Only a name collision is worth another random suffix; other errors would recur.
    if (errno != EEXIST) fail(errno);
  }
  fail(EEXIST);
}

// The source is left with no descriptor and no temporary name, so its destructor neither closes
// nor unlinks what now belongs to this object.
OutputFile::OutputFile(OutputFile&& other) noexcept
    : path_(std::move(other.path_)),
      temporary_(std::exchange(other.temporary_, {})),
      fd_(std::exchange(other.fd_, -1)) {}

OutputFile::~OutputFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!temporary_.empty()) ::unlink(temporary_.c_str());
}

void OutputFile::fail(int error) const {
  throw OutputError("cannot write " + path_.string() + ": " + std::strerror(error));
}

void OutputFile::write(std::string_view bytes) {
  // A moved-from object also has an fd_ of -1 and ends here.
  if (fd_ < 0) throw std::logic_error("OutputFile::write after commit: " + path_.string());
  write_all(fd_, bytes, [this](int error) { fail(error); });
}

void OutputFile::commit() {
  if (fd_ < 0) throw std::logic_error("OutputFile::commit twice: " + path_.string());
  // A disk that fills up may report it only now; the data must be on disk before the name is.
  if (!temporary_.empty() && ::fdatasync(fd_) != 0 && errno != EINVAL) fail(errno);
  // Cleared before close(), so that a failing close is not repeated by the destructor on a
  // descriptor number that may have been reused.
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0 && errno != EINTR) fail(errno);
  if (temporary_.empty()) return;
  if (::rename(temporary_.c_str(), path_.c_str()) != 0) fail(errno);
  // Cleared only after the rename succeeds; until then the destructor still has to remove the
  // temporary file.
  temporary_.clear();
}

void write_text_file(const std::filesystem::path& path, std::string_view content) {
  OutputFile file(path);
  file.write(content);
  file.commit();
}

LineAppender::LineAppender(const std::filesystem::path& path) : path_(path) {
  const std::string doing = "cannot append to ";
  // O_NOFOLLOW: a link is refused (ELOOP), never followed; O_NONBLOCK: a FIFO without a reader
  // fails at once and one with a reader is refused below, so nothing ever waits.
  fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
  if (fd_ < 0) {
    // Saved before existing_mode(), whose lstat may overwrite errno.
    const int error = errno;
    const mode_t mode = existing_mode(path, doing);
    if (mode != 0 && S_ISLNK(mode))
      throw OutputError(doing + path.string() + ": it is a symbolic link, and output is never written through one");
    if (mode != 0 && !S_ISREG(mode)) refuse_kind(path, mode, doing);
    throw OutputError("cannot open " + path.string() + " for appending: " + std::strerror(error));
  }
  struct stat info {};
  if (::fstat(fd_, &info) != 0 || !(S_ISREG(info.st_mode) || S_ISCHR(info.st_mode))) {
    ::close(fd_);
    fd_ = -1;
    refuse_kind(path, info.st_mode, doing);
  }
  const int status = ::fcntl(fd_, F_GETFL);
  // The open is over, so later appends may block normally.
  if (status >= 0) (void)::fcntl(fd_, F_SETFL, status & ~O_NONBLOCK);
}

LineAppender::~LineAppender() {
  if (fd_ >= 0) ::close(fd_);
}

// O_APPEND makes each write land at the current end of the file, even if another process has
// extended it.
void LineAppender::append(std::string_view line) {
  write_all(fd_, line, [this](int error) {
    throw OutputError("cannot append to " + path_.string() + ": " + std::strerror(error));
  });
}

}  // namespace cbfit
