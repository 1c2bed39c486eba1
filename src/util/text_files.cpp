/*
 * Writes text straight to file descriptors, either replacing a file or appending to one held open
 * for the object's lifetime. Both paths loop until the system has taken every byte, and throw
 * OutputError on failure.
 */
#include "util/text_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "util/errors.h"

namespace cbfit {

void write_text_file(const std::filesystem::path& path, std::string_view content) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) throw OutputError("cannot write " + path.string() + ": " + std::strerror(errno));
  while (!content.empty()) {
    const ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Kept before close, which may overwrite errno.
      const int error = errno;
      ::close(fd);
      throw OutputError("cannot write " + path.string() + ": " + std::strerror(error));
    }
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  // close can report a delayed write error. EINTR is let pass: Linux has released the descriptor
  // by then, so closing again could hit another file.
  if (::close(fd) != 0 && errno != EINTR)
    throw OutputError("cannot write " + path.string() + ": " + std::strerror(errno));
}

LineAppender::LineAppender(const std::filesystem::path& path) : path_(path) {
  // O_APPEND puts each write at the file's current end; earlier content is kept.
  fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd_ < 0) throw OutputError("cannot open " + path.string() + " for appending: " + std::strerror(errno));
}

LineAppender::~LineAppender() {
  if (fd_ >= 0) ::close(fd_);
}

void LineAppender::append(std::string_view line) {
  while (!line.empty()) {
    const ssize_t n = ::write(fd_, line.data(), line.size());
    if (n < 0) {
      // Interrupted before any byte was taken, so the same text is tried again.
      if (errno == EINTR) continue;
      throw OutputError("cannot append to " + path_.string() + ": " + std::strerror(errno));
    }
    line.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace cbfit
