// Numbers as text: the shortest decimal that reads back as the same double, NaN as an empty field,
// and fixed-point text for the console.
#include "util/number_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

namespace cbfit {
namespace {

struct TextCase {
  double value;
  const char* text;
};
void PrintTo(const TextCase& c, std::ostream* os) { *os << c.value; }

class NumberText : public ::testing::TestWithParam<TextCase> {};

TEST_P(NumberText, IsTheShortestRoundTripText) { EXPECT_EQ(number_text(GetParam().value), GetParam().text); }

INSTANTIATE_TEST_SUITE_P(Values, NumberText,
                         ::testing::Values(TextCase{0.1, "0.1"}, TextCase{1.0, "1"}, TextCase{0.0, "0"},
                                           TextCase{-2.5, "-2.5"}, TextCase{7000.0, "7000"},
                                           TextCase{0.30000000000000004, "0.30000000000000004"}, TextCase{-8.5, "-8.5"},
                                           TextCase{std::numeric_limits<double>::quiet_NaN(), ""}));

// Whatever the form of the exponent, the text reads back bit for bit and is no longer than needed.
class NumberTextRoundTrip : public ::testing::TestWithParam<double> {};

TEST_P(NumberTextRoundTrip, ReadsBackAsTheSameDouble) {
  const double v = GetParam();
  const std::string text = number_text(v);
  ASSERT_FALSE(text.empty());
  char* end = nullptr;
  const double back = std::strtod(text.c_str(), &end);
  EXPECT_EQ(*end, '\0') << text;
  // The same bits, not only an equal value: -0 must come back as -0.
  EXPECT_EQ(std::memcmp(&back, &v, sizeof v), 0) << text;  // NOLINT(bugprone-suspicious-memory-comparison)
  // No more significant digits than the shortest %.{p}g that round-trips.
  for (int p = 1; p <= 17; ++p) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.*g", p, v);
    if (std::strtod(buf, nullptr) == v) {
      std::size_t digits = 0;
      for (char c : text) {
        if (c == 'e' || c == 'E') break;
        digits += (c >= '0' && c <= '9') ? 1 : 0;
      }
      EXPECT_LE(digits, static_cast<std::size_t>(p) + 1) << text;  // +1: a leading "0." digit
      break;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Values, NumberTextRoundTrip,
                         ::testing::Values(1e-7, 1.5e-300, 4.9e-324, 1e21, 1.2345678901234568e17, -0.0, 0.1234567891,
                                           1.0 / 3.0, 6.02214076e23, std::numeric_limits<double>::max()));

TEST(NumberText, AppendAddsNothingForNaN) {
  std::string row = "Value,";
  append_number(row, std::numeric_limits<double>::quiet_NaN());
  append_number(row, 12.5);
  EXPECT_EQ(row, "Value,12.5");
}

struct FixedCase {
  double value;
  int decimals;
  const char* text;
};
void PrintTo(const FixedCase& c, std::ostream* os) { *os << c.value << " to " << c.decimals << " decimals"; }

class FixedText : public ::testing::TestWithParam<FixedCase> {};

TEST_P(FixedText, RoundsToTheGivenDecimals) {
  EXPECT_EQ(fixed_text(GetParam().value, GetParam().decimals), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Values, FixedText,
                         ::testing::Values(FixedCase{0.1234567891, 6, "0.123457"}, FixedCase{1.0, 6, "1.000000"},
                                           FixedCase{-0.123, 3, "-0.123"}, FixedCase{0.0, 3, "0.000"},
                                           FixedCase{-0.0004, 3, "-0.000"}, FixedCase{0.99999951, 6, "1.000000"},
                                           FixedCase{1e20, 6, "100000000000000000000.000000"}));

// Console lists keep every position: NaN reads "nan", the separator is the caller's.
TEST(BracketedList, JoinsWithTheSeparatorAndKeepsNaN) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<double> v{0.1, nan, 7000.0};
  EXPECT_EQ(bracketed_list(v, ", "), "[0.1, nan, 7000]");
  EXPECT_EQ(bracketed_list(v, " "), "[0.1 nan 7000]");
  EXPECT_EQ(bracketed_list({}, ", "), "[]");
}

}  // namespace
}  // namespace cbfit
