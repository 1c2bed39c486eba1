/*
 * Builds each log line in memory from one clock reading and the message, then appends it to the
 * file in a single call; the clock is passed in, so a fixed time can stand in for the system's.
 */
#include "app/run_log.h"

#include <chrono>
#include <cstdio>
#include <ctime>

#include "util/text_files.h"

namespace cbfit {

LocalTime local_now() {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const auto since_epoch = now.time_since_epoch();
  const auto whole = duration_cast<seconds>(since_epoch);
  auto micros = duration_cast<microseconds>(since_epoch - whole).count();
  std::time_t secs = static_cast<std::time_t>(whole.count());
  // duration_cast cuts toward zero, so -0.25 s gives 0 whole seconds and -250000 microseconds;
  // borrowing a second makes that -1 and 750000, within LocalTime's range.
  if (micros < 0) {  // clocks before 1970
    micros += 1'000'000;
    --secs;
  }
  std::tm tm{};
  localtime_r(&secs, &tm);
  return LocalTime{tm.tm_year + 1900, tm.tm_mon + 1,           tm.tm_mday, tm.tm_hour, tm.tm_min,
                   tm.tm_sec,         static_cast<int>(micros)};
}

std::string format_log_line(const LocalTime& t, std::string_view message) {
  char stamp[40];
  // With fields in range the stamp takes 26 characters; 999999 microseconds prints as 999, so no
  // carry into the seconds arises.
  const int n = std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d,%03d - ", t.year, t.month, t.day,
                              t.hour, t.minute, t.second, t.microsecond / 1000);
  std::string line(stamp, static_cast<std::size_t>(n));
  line.append(message);
  line.push_back('\n');
  return line;
}

void log_to_file(std::string_view message, const std::filesystem::path& log_path, const WallClock& clock) {
  const std::string line = format_log_line(clock(), message);
  // Never through a link, never waiting on a FIFO: see LineAppender.
  LineAppender(log_path).append(line);
}

}  // namespace cbfit
