#pragma once
// Opening an input file safely: only a regular file (also reached through a symbolic link) is
// read, and only up to a size limit checked before the first byte is read, so that neither a
// device, a FIFO nor an oversized file can block the program or exhaust its memory.
//
// Ownership: an InputFile owns its descriptor and closes it on destruction. One thread at a time.
// Errors: InputError naming the file and saying what it is or why it cannot be read.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <span>
#include <string>
#include <string_view>

namespace cbfit {

// The size limit of one input table: far beyond any light curve, small enough to read safely.
inline constexpr std::uintmax_t kMaxTableBytes = std::uintmax_t{512} * 1024 * 1024;
// For files this program wrote itself, whose size follows from the run settings.
inline constexpr std::uintmax_t kNoSizeLimit = std::numeric_limits<std::uintmax_t>::max();

class InputFile {
 public:
  // Opens `path` without blocking (a FIFO is refused, never waited on) and checks that it is a
  // regular file of at most `max_bytes` bytes.
  InputFile(const std::filesystem::path& path, std::uintmax_t max_bytes);
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  ~InputFile();

  [[nodiscard]] std::uintmax_t size() const noexcept { return size_; }
  [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }
  // Reads the next bytes into `buffer`; returns how many, 0 at the end of the file.
  [[nodiscard]] std::size_t read(std::span<char> buffer);
  // The rest of the file as one string.
  [[nodiscard]] std::string read_all();

 private:
  std::filesystem::path path_;
  std::uintmax_t size_ = 0;
  std::uintmax_t max_bytes_ = 0;
  std::uintmax_t consumed_ = 0;
  int fd_ = -1;
};

// The whole of the file at `path` (at most kMaxTableBytes), read through an InputFile. Its
// InputError gains "; cannot read the <what>".
[[nodiscard]] std::string read_whole_file(const std::filesystem::path& path, std::string_view what);

}  // namespace cbfit
