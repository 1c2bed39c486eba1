#pragma once
// Writing the output tables. Every failure throws cbfit::OutputError naming the file and the
// system's reason (such as "No space left on device"); what was written before stays.
#include <filesystem>
#include <string_view>

namespace cbfit {

// Replaces the file with `content`.
void write_text_file(const std::filesystem::path& path, std::string_view content);

// A file opened once for appending whole lines: each append goes to the operating system at once
// (one write per line, no buffering in the process), so after a failure the file holds every
// complete line appended before it. Closed by the destructor.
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
