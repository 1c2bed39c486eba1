/*
 * Replaces a whole file through a buffered stream, and appends text through a raw descriptor that
 * the object owns from constructor to destructor; failures surface as OutputError.
 */
#include "results/text_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

#include "util/errors.h"

namespace cbfit {

void write_text_file(const std::filesystem::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw OutputError("cannot write " + path.string() + ": " + std::strerror(errno));
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  // Closing flushes what the stream still buffers, so a full disk may show only here; the state is
  // tested after it for that reason.
  out.close();
  if (!out) throw OutputError("cannot write " + path.string());
}

LineAppender::LineAppender(const std::filesystem::path& path) : path_(path) {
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
      if (errno == EINTR) continue;
      throw OutputError("cannot append to " + path_.string() + ": " + std::strerror(errno));
    }
    // A write may take only part of the text; the loop goes on with the rest.
    line.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace cbfit
