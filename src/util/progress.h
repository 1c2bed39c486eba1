#pragma once
// A console progress display over a known number of iterations, in the familiar one-line form
//   " 42%|████▏     | 420/1000 [00:03<00:04, 130.20it/s]"
// (percentage, a ten-cell bar drawn in eighths of a cell, count/total, elapsed<remaining time,
// average rate; "s/it" when slower than one iteration per second, "?" while no rate is known).
//
// On a terminal the line is redrawn in place with "\r", at most every 0.1 s (and always when
// the count reaches the total); close() draws the final state and ends the line. Elsewhere
// (a log file, a pipe) only a few whole lines are written: at 0 %, on passing 25, 50 and 75 %,
// and at the end, so logs stay readable.
//
// Threads: a ProgressBar is used by one thread at a time. Errors: writing never throws (stream
// state is left to the stream); the destructor closes the display.
#include <chrono>
#include <cstddef>
#include <functional>
#include <iostream>
#include <string>

namespace cbfit {

// The text of one display line (without "\r" or newline) for `n` of `total` iterations done after
// `elapsed_seconds`. The rate is n / elapsed and is unknown ("?") while n or elapsed is zero.
[[nodiscard]] std::string format_progress(std::size_t n, std::size_t total, double elapsed_seconds);

// A time span as MM:SS, or H:MM:SS from one hour on (whole seconds, truncated).
[[nodiscard]] std::string format_interval(double seconds);

// True when the process's standard error stream is a terminal.
[[nodiscard]] bool stderr_is_terminal() noexcept;

class ProgressBar {
 public:
  // Seconds since an arbitrary fixed origin, never decreasing. The default reads the steady clock;
  // tests pass their own.
  using Clock = std::function<double()>;

  // Draws the 0 % state at once. `os` must outlive the bar. `is_terminal` says whether `os` is a
  // terminal (by default: whether stderr is).
  explicit ProgressBar(std::size_t total, std::ostream& os = std::cerr, bool is_terminal = stderr_is_terminal(),
                       Clock clock = {});
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;
  ~ProgressBar();

  // Counts `n` more iterations done and redraws as described above. Ignored after close().
  void update(std::size_t n = 1);
  // Draws the final state (the count reached so far) and ends the line. Later calls do nothing.
  void close();

 private:
  [[nodiscard]] double now() const;
  void draw_in_place(double t);
  void write_line(double t);

  std::size_t total_;
  std::size_t n_ = 0;
  std::ostream* os_;
  bool is_terminal_;
  Clock clock_;
  double start_ = 0.0;
  double last_draw_ = 0.0;
  std::size_t last_width_ = 0;      // characters of the last in-place line, to blank leftovers
  std::size_t quarters_shown_ = 0;  // plain-line mode: highest quarter already written
  std::size_t n_shown_ = 0;         // plain-line mode: count of the last line written
  bool closed_ = false;
};

}  // namespace cbfit
