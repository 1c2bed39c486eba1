/*
 * Opens a path, accepts it only as a regular file within a byte limit, and hands out its bytes
 * piecewise or as one string. The constructor examines the open descriptor rather than the path,
 * so the file checked is the file later read even if the path is replaced meanwhile. Each read
 * adds to a running count held to the same limit, because the size taken at opening can go stale.
 */
#include "inputs/input_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/errors.h"
#include "util/file_kind.h"

namespace cbfit {
namespace {

// Rounds up, so a file one byte over a 512 MiB limit is reported as 513 MiB and not as equal to
// the limit.
std::string mebibytes(std::uintmax_t bytes) {
  return std::to_string((bytes + (std::uintmax_t{1} << 20) - 1) >> 20) + " MiB";
}

}  // namespace

InputFile::InputFile(const std::filesystem::path& path, std::uintmax_t max_bytes) : path_(path), max_bytes_(max_bytes) {
  fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0) {
    const int error = errno;
    if (error == ENOENT)
      throw InputError(path.string() + ": cannot open the file for reading (" + file_kind_text(path) + ")");
    throw InputError(path.string() + ": cannot open the file for reading (" + std::strerror(error) + ")");
  }
  struct stat info {};
  if (::fstat(fd_, &info) != 0) {
    // Saved before close, which may overwrite errno. A constructor that throws never runs the
    // destructor, so each failure from here on closes the descriptor itself.
    const int error = errno;
    ::close(fd_);
    throw InputError(path.string() + ": cannot examine the file (" + std::strerror(error) + ")");
  }
  if (!S_ISREG(info.st_mode)) {
    ::close(fd_);
    throw InputError(path.string() + ": not a regular file: it " + file_kind_text(info.st_mode));
  }
  size_ = static_cast<std::uintmax_t>(info.st_size);
  if (size_ > max_bytes_) {
    ::close(fd_);
    throw InputError(path.string() + ": the file is " + mebibytes(size_) + ", larger than the limit of " +
                     mebibytes(max_bytes_) + " for one table");
  }
  // A regular file never blocks; the flag only kept the opening from waiting on a FIFO.
  ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
}

InputFile::~InputFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::size_t InputFile::read(std::span<char> buffer) {
  for (;;) {
    const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
    if (n < 0) {
      // A signal arrived before any byte was transferred, so the same read is tried again.
      if (errno == EINTR) continue;
      throw InputError(path_.string() + ": cannot read the file (" + std::strerror(errno) + ")");
    }
    consumed_ += static_cast<std::uintmax_t>(n);
    // A file that grows while it is read is still held to the limit.
    if (consumed_ > max_bytes_)
      throw InputError(path_.string() + ": the file grew beyond the limit of " + mebibytes(max_bytes_) +
                       " for one table while it was read");
    return static_cast<std::size_t>(n);
  }
}

std::string read_whole_file(const std::filesystem::path& path, std::string_view what) {
  try {
    return InputFile(path, kMaxTableBytes).read_all();
  } catch (const InputError& e) {
    throw InputError(std::string(e.what()) + "; cannot read the " + std::string(what));
  }
}

std::string InputFile::read_all() {
  std::string text;
  // Saves reallocations but bounds nothing: the loop below runs until read returns 0, whatever the
  // size was at opening.
  text.reserve(static_cast<std::size_t>(size_));
  char buffer[1 << 16];
  for (std::size_t n; (n = read(buffer)) > 0;) text.append(buffer, n);
  return text;
}

}  // namespace cbfit
