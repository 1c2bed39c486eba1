// The rows of the sample table, evaluated block by block, against the same rows one at a time.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "results/sample_table.h"
#include "support/temp_dir.h"
#include "util/number_text.h"

namespace cbfit {
namespace {

// The model folder is found through CBFIT_TEST_DATA_DIR, a macro that has to expand to a string
// literal at compile time.
const std::filesystem::path kAffine = std::filesystem::path(CBFIT_TEST_DATA_DIR) / "models/affine/O_model";

// Returns an empty string when the file cannot be opened. The row loop in the test would then run
// zero times, so it is the newline count for block size 1 that catches a table that was not
// written.
std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(SampleRows, BlocksWriteTheRowsOfOneSampleAtATimeInOrder) {
  const auto options = make_session_options();
  std::vector<ModelSession> luminosity;
  for (const char* band : {"band1", "band2", "band3"})
    luminosity.emplace_back(kAffine / (std::string(band) + "_pblum.onnx"), options, ModelKind::passband_luminosity);
  const ModelSession r_model(kAffine / "model_r1_r2.onnx", options, ModelKind::radius_potential);
  // q, f and the second band's l3 free.
  const ParameterLayout layout =
      make_layout(SharedValues{-1, 6200, 80, 0.97, -1, 90, 100, 15, 0.9}, std::vector<double>{0.1, -1, 0.0});
  // kDim has to equal the number of -1 entries in the layout above, three here, because samples is
  // one flat array in which row r starts at r * kDim.
  constexpr std::size_t kRows = 11, kDim = 3;
  std::vector<double> samples;
  for (std::size_t r = 0; r < kRows; ++r) {
    const auto x = static_cast<double>(r);
    // Each row differs from the others, so swapped or repeated rows would show in the text. Row 0
    // is 0.2, 0.1, 0 and row 10 is 0.7, 0.8, 0.1.
    samples.insert(samples.end(), {0.2 + 0.05 * x, 0.1 + 0.07 * x, 0.01 * x});
  }

  const testing::TempDir dir;
  std::string one_at_a_time;
  // Size 1 has to come first because its text is the reference for the others. Size 4 splits the
  // 11 rows into 4, 4 and 3, size 11 fits exactly, and 64 is larger than the whole table.
  for (const std::size_t block : {std::size_t{1}, std::size_t{4}, std::size_t{11}, std::size_t{64}}) {
    const auto path = dir / ("rows" + std::to_string(block) + ".csv");
    PropertyEvaluator evaluator(layout, luminosity, r_model, block);
    // 21 columns for three bands: nine shared values, three third lights, six luminosities, then
    // r1, r2 and pot.
    SampleColumns kept{{}, std::vector<std::vector<double>>(9 + 3 + 6 + 3)};
    append_sample_rows(samples, kRows, kDim, evaluator, path, false, &kept);
    const std::string text = read_text(path);
    // The kept columns hold the values whose texts make the rows.
    std::istringstream lines(text);
    std::string line;
    for (std::size_t r = 0; std::getline(lines, line); ++r) {
      std::string expected;
      for (std::size_t c = 0; c < kept.values.size(); ++c) {
        // Checked before indexing by r, since a short column would be read past its end.
        ASSERT_EQ(kept.values[c].size(), kRows);
        expected += (c ? "," : "") + number_text(kept.values[c][r]);
      }
      EXPECT_EQ(line, expected) << "row " << r << ", blocks of " << block;
    }
    if (block == 1) {
      one_at_a_time = text;
      EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), static_cast<long>(kRows));
      // The single-sample call gives the first row's values.
      const DerivedQuantities& d = evaluator.derived_quantities(std::span<const double>(samples).first(kDim));
      // Two luminosities for each of the three bands.
      EXPECT_EQ(d.luminosities.size(), 6u);
    } else {
      EXPECT_EQ(text, one_at_a_time) << "blocks of " << block;
    }
  }
}

}  // namespace
}  // namespace cbfit
