// The parameter summary "Par_output.csv" written from a posterior sample table, and its six
// console lines.
#include "results/par_output.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "support/error_message.h"
#include "support/temp_dir.h"
#include "util/errors.h"
#include "util/number_text.h"
#include "util/text_files.h"

namespace cbfit {
namespace {

namespace fs = std::filesystem;
using ::testing::AllOf;
using ::testing::HasSubstr;

const std::string kBom = "\xEF\xBB\xBF";

std::string console_lines(const std::string& r2_text) {
  return "参数边界值已保存到 Par_output.csv\n"
         "文件格式:\n"
         "- 第一行：参数值（中位数）\n"
         "- 第二行：正偏差（84%分位数 - 中位数）\n"
         "- 第三行：负偏差（16%分位数 - 中位数，保持负号）\n"
         "当前拟合优度 r\u00b2 = " +
         r2_text + "\n";
}

std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, sep)) parts.push_back(part);
  if (!text.empty() && text.back() == sep) parts.emplace_back();
  return parts;
}

class Summary : public ::testing::Test {
 protected:
  [[nodiscard]] ParOutputFiles files() const { return {dir_ / "MCMC_result.csv", dir_ / "Par_output.csv"}; }
  testing::TempDir dir_;
  std::ostringstream console_;
};

// a: 0..25 in a scrambled order; b: a fixed parameter; c = 1000 + a / 2.
TEST_F(Summary, ExactBytesOfFileAndConsole) {
  std::string table = "a,b,c\n";
  for (int i = 0; i < 26; ++i) {
    const int a = (i * 7) % 26;  // 7 and 26 are coprime: every value once
    table += std::to_string(a) + ",7," + std::to_string(1000 + a / 2) + (a % 2 ? ".5" : "") + "\n";
  }
  dir_.write("MCMC_result.csv", table);

  write_summary(0.1234567891, console_, files());

  EXPECT_EQ(testing::read_file(dir_ / "Par_output.csv"), kBom +
                                                             ",a,b,c,r^2\n"
                                                             "Value,12.5,7,1006.25,0.1234567891\n"
                                                             "84%-value,8.5,0,4.25,\n"
                                                             "16%-value,-8.5,0,-4.25,\n");
  EXPECT_EQ(console_.str(), console_lines("0.123457"));
}

TEST_F(Summary, ReplacesAnEarlierSummaryAndKeepsRSquaredUnrounded) {
  dir_.write("Par_output.csv", "an earlier summary that is much longer than the new one will be\n\n\n\n\n\n");
  // x = 1..5 and y = x / 10, both scrambled: median at position 2, percentiles at 0.64 and 3.36.
  dir_.write("MCMC_result.csv", "x,y\n5,0.5\n1,0.1\n4,0.4\n2,0.2\n3,0.3\n");
  const double r2 = 0.98765432101234567;
  write_summary(r2, console_, files());

  const std::string text = testing::read_file(dir_ / "Par_output.csv");
  ASSERT_TRUE(text.starts_with(kBom));
  const std::vector<std::string> lines = split(text.substr(kBom.size()), '\n');
  ASSERT_EQ(lines.size(), 5u) << text;  // four lines and the empty piece after the last line break
  EXPECT_EQ(lines[0], ",x,y,r^2");
  EXPECT_EQ(lines[4], "");

  const std::vector<std::string> value = split(lines[1], ',');
  const std::vector<std::string> upper = split(lines[2], ',');
  const std::vector<std::string> lower = split(lines[3], ',');
  ASSERT_EQ(value.size(), 4u);
  ASSERT_EQ(upper.size(), 4u);
  ASSERT_EQ(lower.size(), 4u);
  EXPECT_EQ(value[0], "Value");
  EXPECT_EQ(upper[0], "84%-value");
  EXPECT_EQ(lower[0], "16%-value");
  EXPECT_EQ(std::strtod(value[1].c_str(), nullptr), 3.0);
  EXPECT_NEAR(std::strtod(upper[1].c_str(), nullptr), 1.36, 1e-12);
  EXPECT_NEAR(std::strtod(lower[1].c_str(), nullptr), -1.36, 1e-12);
  EXPECT_NEAR(std::strtod(value[2].c_str(), nullptr), 0.3, 1e-15);
  EXPECT_NEAR(std::strtod(upper[2].c_str(), nullptr), 0.136, 1e-12);
  EXPECT_NEAR(std::strtod(lower[2].c_str(), nullptr), -0.136, 1e-12);
  EXPECT_EQ(std::strtod(value[3].c_str(), nullptr), r2) << "r² must be written unrounded";
  EXPECT_EQ(upper[3], "");
  EXPECT_EQ(lower[3], "");
  EXPECT_EQ(console_.str(), console_lines("0.987654"));
}

TEST_F(Summary, EvenCountTakesTheMeanOfTheMiddleTwo) {
  dir_.write("MCMC_result.csv", "v\n4\n1\n3\n2\n");
  write_summary(1.0, console_, files());
  const std::string text = testing::read_file(dir_ / "Par_output.csv");
  EXPECT_THAT(text, HasSubstr("\nValue,2.5,1\n"));
  EXPECT_EQ(console_.str(), console_lines("1.000000"));
}

TEST_F(Summary, MissingTableWritesNothingAndPrintsNothing) {
  dir_.write("Par_output.csv", "earlier summary\n");
  EXPECT_THAT(testing::error_of<OutputError>([&] { write_summary(0.5, console_, files()); }),
              HasSubstr((dir_ / "MCMC_result.csv").string()));
  EXPECT_EQ(testing::read_file(dir_ / "Par_output.csv"), "earlier summary\n");
  EXPECT_EQ(console_.str(), "");
}

TEST_F(Summary, BadCellIsReportedWithFileLineAndColumn) {
  dir_.write("MCMC_result.csv", "q,t1\n0.3,7000\n0.4,hot\n");
  EXPECT_THAT(testing::error_of<OutputError>([&] { write_summary(0.5, console_, files()); }),
              AllOf(HasSubstr((dir_ / "MCMC_result.csv").string()), HasSubstr("line 3"), HasSubstr("\"t1\"")));
  EXPECT_FALSE(fs::exists(dir_ / "Par_output.csv"));
  EXPECT_EQ(console_.str(), "");
}

// The summary from the columns kept while writing the table equals the one read back from it:
// shortest texts of awkward numbers, empty fields, negative zero.
TEST_F(Summary, FromTheKeptColumnsEqualsFromTheFile) {
  const double nan = std::nan("");
  const SampleColumns table{{"q", "SDSS_g_l1", "pot"},
                            {{0.1, 0.30000000000000004, 1.0 / 3, 0.7, 2e-300},
                             {nan, 0.25, -0.0, nan, 0.5},
                             {1e300, -3.5, 2.0 / 3, 17.0, 1e-5}}};
  std::string text = "q,SDSS_g_l1,pot\n";
  for (std::size_t r = 0; r < 5; ++r) {
    for (std::size_t c = 0; c < 3; ++c) {
      if (c) text += ',';
      text += number_text(table.values[c][r]);
    }
    text += '\n';
  }
  dir_.write("MCMC_result.csv", text);
  write_summary(0.75, console_, files());
  const std::string from_file = testing::read_file(dir_ / "Par_output.csv");
  const std::string console_from_file = console_.str();
  fs::remove(dir_ / "Par_output.csv");
  console_.str("");
  write_summary(table, 0.75, console_, files());
  EXPECT_EQ(testing::read_file(dir_ / "Par_output.csv"), from_file);
  EXPECT_EQ(console_.str(), console_from_file);
}

// A value whose text the table's reader refuses (an infinity is written as "inf") fails as
// reading the table back does.
TEST_F(Summary, FromKeptColumnsWithAnInfinityFailsAsTheFileDoes) {
  dir_.write("MCMC_result.csv", "q\n0.5\ninf\n");
  const SampleColumns table{{"q"}, {{0.5, std::numeric_limits<double>::infinity()}}};
  EXPECT_THAT(testing::error_of<OutputError>([&] { write_summary(table, 0.5, console_, files()); }),
              AllOf(HasSubstr((dir_ / "MCMC_result.csv").string()), HasSubstr("line 3")));
  EXPECT_FALSE(fs::exists(dir_ / "Par_output.csv"));
}

class UnwritableSummary : public Summary, public ::testing::WithParamInterface<const char*> {};

// Tests run as root, so file modes do not stop a write: the summary path is made unusable by its
// shape instead (a folder of that name, or a parent that is a regular file).
TEST_P(UnwritableSummary, IsAnOutputErrorNamingItBeforeTheLinesArePrinted) {
  dir_.write("MCMC_result.csv", "a\n1\n2\n");
  dir_.write("regular_file", "x");
  fs::create_directories(dir_ / "Par_output.csv");
  const fs::path summary = dir_ / GetParam();
  EXPECT_THAT(testing::error_of<OutputError>([&] {
                write_summary(0.5, console_, {dir_ / "MCMC_result.csv", summary});
              }),
              HasSubstr(summary.string()));
  EXPECT_EQ(console_.str(), "");
}

INSTANTIATE_TEST_SUITE_P(Paths, UnwritableSummary, ::testing::Values("Par_output.csv", "regular_file/Par_output.csv"));

// A full disk (/dev/full refuses every write with ENOSPC): the message keeps the system's reason.
TEST(TextFiles, AFullDiskIsReportedWithTheSystemsReason) {
  const std::string text(100000, 'x');
  for (const auto& write : std::vector<std::function<void()>>{[&] { write_text_file("/dev/full", text); },
                                                              [&] { LineAppender("/dev/full").append(text); }}) {
    EXPECT_THAT(testing::error_of<OutputError>([&] { write(); }),
                ::testing::AllOf(::testing::HasSubstr("/dev/full"), ::testing::HasSubstr("No space left on device")));
  }
}

}  // namespace
}  // namespace cbfit
