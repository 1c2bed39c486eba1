/*
 * Checks progress text at two levels: pure formatting of counts and seconds, and the lines a bar
 * writes to a stream as it is updated. The display tests replace real time with a clock moved by
 * hand, so elapsed times and rates are exact. Each bar lives in an inner scope and its stream is
 * read after that scope ends, because destruction writes the closing output.
 */
#include "util/progress.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>

namespace cbfit {
namespace {

struct FormatCase {
  // Becomes the test name's suffix, so it must be unique and hold only letters, digits and
  // underscores.
  const char* name;
  std::size_t n;
  std::size_t total;
  double elapsed;
  const char* expected;
};

class ProgressFormat : public ::testing::TestWithParam<FormatCase> {};

TEST_P(ProgressFormat, MatchesTheFamiliarLine) {
  const FormatCase& c = GetParam();
  EXPECT_EQ(format_progress(c.n, c.total, c.elapsed), c.expected);
}

// The bar has ten cells, each filled in eighths: 420/1000 gives 4.2 cells, four full and one
// eighth, as 0.2 * 8 = 1.6 is cut to 1. The percentage is rounded instead, so 7/80 = 8.75 % reads
// 9%. Below one iteration per second the rate turns into seconds per iteration: 3 in 6 s reads
// 2.00s/it.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProgressFormat,
    ::testing::Values(FormatCase{"start", 0, 1000, 0.0, "  0%|          | 0/1000 [00:00<?, ?it/s]"},
                      FormatCase{"no_time_yet", 5, 10, 0.0, " 50%|█████     | 5/10 [00:00<?, ?it/s]"},
                      FormatCase{"typical", 420, 1000, 420.0 / 130.2,
                                 " 42%|████▏     | 420/1000 [00:03<00:04, 130.20it/s]"},
                      FormatCase{"one_eighth", 1, 80, 1.0, "  1%|▏         | 1/80 [00:01<01:19,  1.00it/s]"},
                      FormatCase{"seven_eighths", 7, 80, 1.0, "  9%|▉         | 7/80 [00:01<00:10,  7.00it/s]"},
                      FormatCase{"full_and_half", 12, 80, 2.0, " 15%|█▌        | 12/80 [00:02<00:11,  6.00it/s]"},
                      FormatCase{"exact_cells", 3, 10, 6.0, " 30%|███       | 3/10 [00:06<00:14,  2.00s/it]"},
                      FormatCase{"done", 1000, 1000, 10.0, "100%|██████████| 1000/1000 [00:10<00:00, 100.00it/s]"},
                      FormatCase{"past_an_hour", 1, 2, 3725.0, " 50%|█████     | 1/2 [1:02:05<1:02:05, 3725.00s/it]"}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

TEST(ProgressInterval, MinutesThenHours) {
  EXPECT_EQ(format_interval(0.0), "00:00");
  // Fractions of a second are dropped; rounding would give 01:00.
  EXPECT_EQ(format_interval(59.999), "00:59");
  EXPECT_EQ(format_interval(3599.0), "59:59");
  EXPECT_EQ(format_interval(3600.0), "1:00:00");
  EXPECT_EQ(format_interval(36000.0 + 61.0), "10:01:01");
}

// A clock the test moves by hand.
struct FakeClock {
  double t = 100.0;
  ProgressBar::Clock clock() {
    // The callable holds a pointer to this object, so the clock must outlive the bar and stay in
    // place.
    return [this] { return t; };
  }
};

TEST(ProgressBarDisplay, TerminalRedrawsInPlaceAtMostEveryTenthOfASecond) {
  FakeClock clock;
  std::ostringstream out;
  {
    ProgressBar bar(128, out, true, clock.clock());
    for (int i = 0; i < 128; ++i) {
      clock.t += 1.0 / 128;  // one second in all, exact in binary
      bar.update();
    }
  }
  const std::string text = out.str();
  const auto redraws = std::count(text.begin(), text.end(), '\r');
  // The initial draw, about ten timed redraws, the draw at 100 % and the closing draw.
  EXPECT_GE(redraws, 9);
  // A tenth of a second takes 13 steps of 1/128 s, so 128 updates give 9 timed redraws, 12 with
  // the other three.
  EXPECT_LE(redraws, 14);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
  EXPECT_TRUE(text.ends_with("\r100%|██████████| 128/128 [00:01<00:00, 128.00it/s]\n")) << text;
}

TEST(ProgressBarDisplay, ElsewhereWritesOnlyQuarterLines) {
  FakeClock clock;
  std::ostringstream out;
  {
    ProgressBar bar(1000, out, false, clock.clock());
    for (int i = 0; i < 1000; ++i) {
      clock.t += 1.0 / 64;
      bar.update();
    }
  }
  // Whole-text comparison also proves that closing a finished bar adds no second 100% line. At 250
  // updates 250/64 = 3.9 s have passed, shown as 00:03.
  EXPECT_EQ(out.str(),
            "  0%|          | 0/1000 [00:00<?, ?it/s]\n"
            " 25%|██▌       | 250/1000 [00:03<00:11, 64.00it/s]\n"
            " 50%|█████     | 500/1000 [00:07<00:07, 64.00it/s]\n"
            " 75%|███████▌  | 750/1000 [00:11<00:03, 64.00it/s]\n"
            "100%|██████████| 1000/1000 [00:15<00:00, 64.00it/s]\n");
}

TEST(ProgressBarDisplay, ClosingEarlyShowsWhereItStopped) {
  FakeClock clock;
  std::ostringstream plain;
  std::ostringstream terminal;
  {
    ProgressBar a(10, plain, false, clock.clock());
    ProgressBar b(10, terminal, true, clock.clock());
    // Moved once, before the updates, so both bars close at 3 items in 3 s: 1.00it/s with 7 s
    // left.
    clock.t += 3.0;
    for (int i = 0; i < 3; ++i) {
      a.update();
      b.update();
    }
  }  // destroyed as if by an error unwinding
  EXPECT_TRUE(plain.str().ends_with("\n 30%|███       | 3/10 [00:03<00:07,  1.00it/s]\n")) << plain.str();
  EXPECT_TRUE(terminal.str().ends_with("\r 30%|███       | 3/10 [00:03<00:07,  1.00it/s]\n")) << terminal.str();
}

}  // namespace
}  // namespace cbfit
