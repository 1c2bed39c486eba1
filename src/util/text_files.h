#pragma once
// Writing the output files. Every failure throws cbfit::OutputError naming the file and the
// system's reason (such as "No space left on device").
//
// An output is never written through a symbolic link and never left half-written: it is written
// under a temporary name in its own folder (".<name>.<random>.tmp", created anew, never through a
// link) and renamed over its name only when complete. Until then the earlier file of that name,
// if any, stays as it was; after a failure it is still there, and the temporary file is gone. A
// symbolic link under the name is replaced by the file, never followed. A name taken by a FIFO,
// socket, folder or block device is refused at once (never opened, so never waited on). A
// character device named as the output (such as /dev/null) is written directly.
#include <filesystem>
#include <string_view>

namespace cbfit {

// One output file being written. Ownership: owns the temporary file and its descriptor until
// commit(); the destructor of an uncommitted file removes the temporary file. One thread at a time.
class OutputFile {
 public:
  explicit OutputFile(std::filesystem::path path);
  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&&) = delete;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile();

  // Writes all of `bytes` at once (no buffering in the process).
  void write(std::string_view bytes);
  // The open descriptor, for libraries that write themselves; it stays owned by this object.
  [[nodiscard]] int descriptor() const noexcept { return fd_; }
  // Makes the file durable, closes it and renames it over `path`. Call once.
  void commit();

  [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }

 private:
  [[noreturn]] void fail(int error) const;

  std::filesystem::path path_;
  std::filesystem::path temporary_;  // empty when writing a character device directly
  int fd_ = -1;
};

// Replaces the file with `content`, as OutputFile does.
void write_text_file(const std::filesystem::path& path, std::string_view content);

// A file opened once for appending whole lines: each append goes to the operating system at once
// (one write per line, no buffering in the process), so after a failure the file holds every
// complete line appended before it. The file is created when missing; it is never opened through
// a symbolic link, and a name taken by anything but a regular file or a character device is
// refused without waiting on it. Closed by the destructor.
class LineAppender {
 public:
  explicit LineAppender(const std::filesystem::path& path);
  LineAppender(const LineAppender&) = delete;
  LineAppender& operator=(const LineAppender&) = delete;
  ~LineAppender();
  void append(std::string_view line);  // `line` includes its line break

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};

}  // namespace cbfit
