#pragma once
// The warnings of a run, kept in one place: each is printed once as one line on the run's error
// stream and recorded (its source and the exact line printed) for the run summary.
//
// Ownership: the stream is borrowed and must outlive the log. Threads: use from one thread (the
// main thread of a run). Errors: none of its own; a failing stream is left to its caller.
#include <iosfwd>
#include <string>
#include <vector>

namespace cbfit {

struct RunWarning {
  std::string source;   // the part of the run that found it, e.g. "settings", "convergence"
  std::string message;  // the line as printed, without its line break
};

class WarningLog {
 public:
  explicit WarningLog(std::ostream& stream) : stream_(&stream) {}

  // Prints `message` and a line break on the stream (flushed), and records it.
  void warn(std::string source, std::string message);
  // Records a warning that was already printed elsewhere (a console line of its own).
  void record(std::string source, std::string message);

  [[nodiscard]] const std::vector<RunWarning>& entries() const noexcept { return entries_; }
  [[nodiscard]] std::ostream& stream() const noexcept { return *stream_; }

 private:
  std::ostream* stream_;
  std::vector<RunWarning> entries_;
};

}  // namespace cbfit
