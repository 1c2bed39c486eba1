// The run log "app.log": the form of one line, and appending with a given clock.
#include "app/run_log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/error_message.h"
#include "support/temp_dir.h"
#include "util/errors.h"

namespace cbfit {
namespace {

using ::testing::HasSubstr;

// The members are in the order the braced cases below fill them, and the nested braces fill
// LocalTime from year down to microsecond. The pointers refer to string literals, so copies of a
// case stay valid.
struct LineCase {
  const char* name;
  LocalTime time;
  const char* message;
  const char* line;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// LineCase. Without it, a failing case would be shown as raw bytes.
void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

class LogLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(LogLine, DateTimeCutMillisecondsSeparatorMessage) {
  EXPECT_EQ(format_log_line(GetParam().time, GetParam().message), GetParam().line);
}

// The lambda turns each case's name into a test name suffix, so names must be unique and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Times, LogLine,
    ::testing::Values(
        LineCase{"LeadingZerosEverywhere",
                 {2026, 1, 5, 3, 4, 5, 5'000},
                 "Program Start",
                 "2026-01-05 03:04:05,005 - Program Start\n"},
        // 999,870 microseconds are cut to 999 ms: the line stays in the same second and day.
        LineCase{"MillisecondsCutNotRounded",
                 {2025, 12, 31, 23, 59, 59, 999'870},
                 "Program Finish",
                 "2025-12-31 23:59:59,999 - Program Finish\n"},
        LineCase{"BelowOneMillisecond", {2026, 10, 10, 0, 0, 0, 999}, "m", "2026-10-10 00:00:00,000 - m\n"},
        LineCase{"MillisecondsWithoutLeadingZero",
                 {2026, 11, 30, 12, 34, 56, 123'456},
                 "m",
                 "2026-11-30 12:34:56,123 - m\n"},
        LineCase{"TwoDigitMilliseconds", {999, 2, 9, 9, 9, 9, 40'001}, "m", "0999-02-09 09:09:09,040 - m\n"},
        LineCase{"MessageUnchanged",
                 {2026, 6, 15, 18, 0, 1, 100'000},
                 " a - b \xE2\x82\x82 ",
                 "2026-06-15 18:00:01,100 -  a - b \xE2\x82\x82 \n"}),
    [](const auto& test) { return std::string(test.param.name); });

// A clock that reads out the given times in turn.
WallClock clock_of(std::vector<LocalTime> times) {
  // The closure owns the times and its position, which is why it is mutable. at() throws once the
  // times run out, so reading the clock more often than a test supplies times fails instead of
  // repeating a value.
  return [times = std::move(times), next = std::size_t{0}]() mutable { return times.at(next++); };
}

TEST(LogToFile, CreatesTheFileThenAppendsLinesInOrder) {
  testing::TempDir dir;
  const auto log = dir / "app.log";
  // Both calls share this clock, so the second line must carry the second time: 250'000
  // microseconds become ",250".
  const WallClock clock = clock_of({{2026, 1, 5, 3, 4, 5, 5'000}, {2026, 1, 5, 3, 9, 0, 250'000}});
  log_to_file("Program Start", log, clock);
  // Reading between the two calls shows that a line is in the file when log_to_file returns.
  EXPECT_EQ(testing::read_file(log), "2026-01-05 03:04:05,005 - Program Start\n");
  log_to_file("Program Finish", log, clock);
  EXPECT_EQ(testing::read_file(log),
            "2026-01-05 03:04:05,005 - Program Start\n"
            "2026-01-05 03:09:00,250 - Program Finish\n");
}

TEST(LogToFile, KeepsWhatAnEarlierRunLogged) {
  testing::TempDir dir;
  const std::string earlier = "2026-01-04 10:00:00,000 - Program Start\n2026-01-04 10:05:00,000 - Program Finish\n";
  dir.write("app.log", earlier);
  log_to_file("Program Start", dir / "app.log", clock_of({{2026, 1, 5, 3, 4, 5, 5'000}}));
  // Comparing the whole file catches truncation as well as a lost or misplaced new line.
  EXPECT_EQ(testing::read_file(dir / "app.log"), earlier + "2026-01-05 03:04:05,005 - Program Start\n");
}

TEST(LogToFile, UnopenableLogIsAnOutputErrorNamingIt) {
  testing::TempDir dir;
  // A regular file standing where a folder is needed makes the open fail whatever the user's
  // permissions.
  dir.write("not_a_folder", "x");
  const auto log = dir / "not_a_folder" / "app.log";  // its parent is a regular file
  EXPECT_THAT(testing::error_of<OutputError>([&] { log_to_file("Program Start", log, clock_of({LocalTime{}})); }),
              HasSubstr(log.string()));
}

TEST(LocalNow, GivesAFieldwiseValidReading) {
  const LocalTime t = local_now();
  EXPECT_TRUE(t.month >= 1 && t.month <= 12);
  EXPECT_TRUE(t.day >= 1 && t.day <= 31);
  EXPECT_TRUE(t.hour >= 0 && t.hour <= 23);
  EXPECT_TRUE(t.minute >= 0 && t.minute <= 59);
  // Second 60 is allowed because a clock reading may fall on a leap second.
  EXPECT_TRUE(t.second >= 0 && t.second <= 60);
  EXPECT_TRUE(t.microsecond >= 0 && t.microsecond <= 999'999);
}

}  // namespace
}  // namespace cbfit
