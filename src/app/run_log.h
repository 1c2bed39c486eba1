#pragma once
// The run log "app.log": one line per message,
//   "YYYY-MM-DD HH:MM:SS,mmm - <message>\n"
// in local wall-clock time, the milliseconds cut (never rounded) from the microseconds.
//
// log_to_file opens the log for appending, writes one line and closes it again; no handle stays
// open between messages. Main thread only. Throws cbfit::OutputError naming the file when the
// log cannot be opened or written, is a symbolic link (never followed), or is anything but a
// regular file (a FIFO is refused at once, never waited on).
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace cbfit {

// A reading of the local wall clock, broken down.
struct LocalTime {
  int year = 1970;
  int month = 1;  // 1..12
  int day = 1;    // 1..31
  int hour = 0;   // 0..23
  int minute = 0;
  int second = 0;
  int microsecond = 0;  // 0..999999
};

using WallClock = std::function<LocalTime()>;

// The system's local wall clock.
[[nodiscard]] LocalTime local_now();

// The log line for `message` at time `t`, line break included.
[[nodiscard]] std::string format_log_line(const LocalTime& t, std::string_view message);

void log_to_file(std::string_view message, const std::filesystem::path& log_path = "app.log",
                 const WallClock& clock = local_now);

}  // namespace cbfit
