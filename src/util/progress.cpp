/*
 * Renders a progress line from a count, a total and an elapsed time, and decides when to write it.
 * The constructor, update() and close() pass a clock reading to draw_in_place() on a terminal or
 * write_line() elsewhere, and both build their text with format_progress(). last_draw_ limits how
 * often a terminal is redrawn, while quarters_shown_ and n_shown_ keep plain output to a few
 * lines.
 */
#include "util/progress.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <string_view>

namespace cbfit {
namespace {

constexpr std::size_t kBarCells = 10;
constexpr std::size_t kEighths = 8;
constexpr double kRedrawInterval = 0.1;  // seconds between in-place redraws on a terminal

// Cell glyphs by filled eighths: index 0 is an empty cell, 8 a full block.
constexpr std::array<std::string_view, kEighths + 1> kCell = {" ",      "\u258F", "\u258E", "\u258D", "\u258C",
                                                              "\u258B", "\u258A", "\u2589", "\u2588"};

std::string bar(std::size_t n, std::size_t total) {
  // Integer arithmetic, so that exact fractions such as 3/10 fill exactly three cells.
  const std::size_t eighths = total == 0 ? kBarCells * kEighths : std::min(n, total) * kBarCells * kEighths / total;
  // For 420 of 1000, eighths is 420 * 80 / 1000 = 33: four full cells, one cell of a single
  // eighth, then five blanks.
  const std::size_t full = eighths / kEighths;
  std::string out;
  for (std::size_t i = 0; i < full; ++i) out += kCell[kEighths];
  // A full bar has no partial cell; without this test kBarCells - full - 1 would wrap around.
  if (full < kBarCells) {
    out += kCell[eighths % kEighths];
    out.append(kBarCells - full - 1, ' ');
  }
  return out;
}

std::string printf_string(const char* format, double value) {
  std::array<char, 64> buf{};
  const int len = std::snprintf(buf.data(), buf.size(), format, value);
  // snprintf returns the untruncated length, or a negative value on error, so it is clamped to the
  // 63 characters that fit before the terminator.
  return std::string(buf.data(), static_cast<std::size_t>(std::clamp(len, 0, 63)));
}

// Display columns of UTF-8 text: every byte that does not continue a sequence.
std::size_t columns(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

std::string format_interval(double seconds) {
  // Negative, NaN and infinite spans become 0, since converting a non-finite double to long is
  // undefined. As an example, 3725.9 s gives 1:02:05.
  const long total = seconds > 0.0 && std::isfinite(seconds) ? static_cast<long>(seconds) : 0L;
  const long h = total / 3600;
  const long m = total / 60 % 60;
  const long s = total % 60;
  std::array<char, 48> buf{};
  const int len = h > 0 ? std::snprintf(buf.data(), buf.size(), "%ld:%02ld:%02ld", h, m, s)
                        : std::snprintf(buf.data(), buf.size(), "%02ld:%02ld", m, s);
  return std::string(buf.data(), static_cast<std::size_t>(std::clamp(len, 0, 47)));
}

std::string format_progress(std::size_t n, std::size_t total, double elapsed_seconds) {
  const double percent = total == 0 ? 100.0 : 100.0 * static_cast<double>(n) / static_cast<double>(total);
  std::string line = printf_string("%3.0f", percent) + "%|" + bar(n, total) + "| " + std::to_string(n) + "/" +
                     std::to_string(total) + " [" + format_interval(elapsed_seconds) + "<";
  // The negated comparison also catches a NaN elapsed time, and returning here keeps both
  // divisions below away from zero.
  if (n == 0 || !(elapsed_seconds > 0.0)) return line + "?, ?it/s]";
  const double rate = static_cast<double>(n) / elapsed_seconds;
  // A count past the total would make the unsigned total - n wrap around.
  const double remaining = n >= total ? 0.0 : static_cast<double>(total - n) / rate;
  line += format_interval(remaining) + ", ";
  line += rate >= 1.0 ? printf_string("%5.2f", rate) + "it/s]" : printf_string("%5.2f", 1.0 / rate) + "s/it]";
  return line;
}

bool stderr_is_terminal() noexcept { return ::isatty(STDERR_FILENO) == 1; }

ProgressBar::ProgressBar(std::size_t total, std::ostream& os, bool is_terminal, Clock clock)
    : total_(total), os_(&os), is_terminal_(is_terminal), clock_(std::move(clock)) {
  // Must be set before the first drawing, which computes elapsed time as t - start_.
  start_ = now();
  if (is_terminal_) {
    draw_in_place(start_);
  } else {
    write_line(start_);
  }
}

ProgressBar::~ProgressBar() {
  try {
    close();
  } catch (...) {
    // A display must never turn an unwinding error into a termination.
  }
}

double ProgressBar::now() const { return clock_ ? clock_() : steady_seconds(); }

void ProgressBar::update(std::size_t n) {
  if (closed_) return;
  n_ += n;
  const double t = now();
  const bool done = n_ >= total_;
  if (is_terminal_) {
    // The final count bypasses the interval, so a fast finish still shows 100 %.
    if (done || t - last_draw_ >= kRedrawInterval) draw_in_place(t);
    return;
  }
  // A jump over several quarters writes one line: going from 0 to 600 of 1000 gives quarter 2
  // directly. An empty total counts as finished.
  const std::size_t quarter = total_ == 0 ? 4 : std::min(n_, total_) * 4 / total_;
  if (quarter > quarters_shown_) {
    quarters_shown_ = quarter;
    write_line(t);
  }
}

void ProgressBar::close() {
  if (closed_) return;
  // Set before drawing, so that if the stream throws, the destructor's own close() does not draw
  // again.
  closed_ = true;
  const double t = now();
  if (is_terminal_) {
    draw_in_place(t);
    *os_ << '\n' << std::flush;
  } else if (n_ != n_shown_) {
    write_line(t);
  }
}

void ProgressBar::draw_in_place(double t) {
  const std::string line = format_progress(n_, total_, t - start_);
  const std::size_t width = columns(line);
  *os_ << '\r' << line;
  // A shorter line would leave the tail of the previous one visible after "\r", so the difference
  // is blanked.
  if (width < last_width_) *os_ << std::string(last_width_ - width, ' ');
  *os_ << std::flush;
  last_width_ = width;
  last_draw_ = t;
}

void ProgressBar::write_line(double t) {
  *os_ << format_progress(n_, total_, t - start_) << '\n' << std::flush;
  // Lets close() skip its line when this count has already been written.
  n_shown_ = n_;
}

}  // namespace cbfit
