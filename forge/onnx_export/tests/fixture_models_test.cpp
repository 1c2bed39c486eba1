// The committed fixture models: their shapes, their closed forms, and that a fresh run of the
// generator reproduces them byte for byte.
#include "fixture_models.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <fstream>
#include <iterator>
#include <set>
#include <stdexcept>
#include <string>

#include "fixture_set.h"
#include "ort_helpers.h"

namespace {

namespace fs = std::filesystem;
namespace fx = cbfit::fixtures;
using cbfit::onnx_export::testing::io_shape;
using cbfit::onnx_export::testing::open_session;
using cbfit::onnx_export::testing::run_rows;

const fs::path kModels = CBFIT_FIXTURE_MODELS_DIR;

// Typical model input rows: (q, t1/7000, incl/90, t2_t1, f, colat/180, long/360, radius/60,
// relteff, l3/0.6), including values that float32 cannot hold exactly.
const std::vector<std::array<double, 10>> kRows = {
    {0.05, 4000.0 / 7000, 30.0 / 90, 0.8, 0.0, 0.0, 0.0, 0.0, 0.7, 0.0},
    {0.3, 6000.0 / 7000, 82.5 / 90, 0.97, 0.35, 90.0 / 180, 45.0 / 360, 20.0 / 60, 0.9, 0.1 / 0.6},
    {1.0, 8000.0 / 7000, 1.0, 1.2, 1.0, 1.0, 1.0, 1.0, 1.3, 1.0},
    {0.123456789, 5777.0 / 7000, 63.3 / 90, 1.0123, 0.777, 0.1, 0.9, 0.5, 1.0, 0.3},
};

// Narrows the rows to float32 for the models, while the closed forms take the double values; the
// input rounding is therefore part of the difference that expect_close has to tolerate.
std::vector<std::vector<float>> float_rows() {
  std::vector<std::vector<float>> rows;
  for (const auto& r : kRows) rows.emplace_back(r.begin(), r.end());
  return rows;
}

// The tolerance is absolute up to magnitude 1 and relative above it: an exact value of 0.5 allows
// 2e-6, and one of 3 allows 6e-6. The floor of 1 keeps the check meaningful when the exact value
// is near zero.
void expect_close(double model, double exact, const std::string& where) {
  EXPECT_NEAR(model, exact, 2e-6 * std::max(1.0, std::abs(exact))) << where;
}

// Output row r is compared with the closed form of kRows[r], which relies on the batch keeping its
// row order.
TEST(AffineFixtures, LightCurvesFollowTheirClosedForm) {
  for (int b = 1; b <= fx::kAffineLcBands; ++b) {
    auto s = open_session(kModels / "affine/O_model" / ("band" + std::to_string(b) + "_lc.onnx"));
    const auto io = io_shape(s);
    EXPECT_EQ(io.input_dims, (std::vector<std::int64_t>{-1, 10}));
    EXPECT_EQ(io.output_dims, (std::vector<std::int64_t>{-1, 100}));
    const auto out = run_rows(s, float_rows());
    // A fatal check, because the loop below indexes `out` by the row numbers of kRows.
    ASSERT_EQ(out.size(), kRows.size());
    for (std::size_t r = 0; r < kRows.size(); ++r) {
      const auto exact = fx::affine_lc(b, kRows[r]);
      ASSERT_EQ(out[r].size(), 100U);
      for (int k = 0; k < 100; ++k) {
        expect_close(out[r][std::size_t(k)], exact[std::size_t(k)],
                     "band" + std::to_string(b) + " row " + std::to_string(r) + " phase " + std::to_string(k));
      }
    }
  }
}

// Checks the closed form alone, without opening a model: a formula that gave the same curve for
// two bands could not reveal swapped band files.
TEST(AffineFixtures, LightCurvesAreNearOneAndDifferBetweenBands) {
  const auto& x = kRows[1];
  std::set<double> first_points;
  for (int b = 1; b <= fx::kAffineLcBands; ++b) {
    const auto lc = fx::affine_lc(b, x);
    for (const double f : lc) {
      EXPECT_GT(f, 0.85);
      EXPECT_LT(f, 1.1);
    }
    first_points.insert(lc[0]);
  }
  // The set drops duplicates, so its size equals the band count only if no two bands share the
  // same first point.
  EXPECT_EQ(first_points.size(), std::size_t(fx::kAffineLcBands));
  // Several inputs move the curve: changing q alone or incl alone changes it.
  auto y = x;
  // Moves q from 0.3 to 0.55. The copy is reset to `x` before the next change, so each comparison
  // varies a single input.
  y[0] += 0.25;
  EXPECT_NE(fx::affine_lc(1, y)[5], fx::affine_lc(1, x)[5]);
  y = x;
  y[2] -= 0.25;
  EXPECT_NE(fx::affine_lc(1, y)[5], fx::affine_lc(1, x)[5]);
}

TEST(AffineFixtures, PblumAndRadiusModelsFollowTheirClosedForm) {
  for (int b = 1; b <= fx::kAffinePblumBands; ++b) {
    auto s = open_session(kModels / "affine/O_model" / ("band" + std::to_string(b) + "_pblum.onnx"));
    EXPECT_EQ(io_shape(s).output_dims, (std::vector<std::int64_t>{-1, 2}));
    const auto out = run_rows(s, float_rows());
    for (std::size_t r = 0; r < kRows.size(); ++r) {
      const auto exact = fx::affine_pblum(b, kRows[r]);
      expect_close(out[r][0], exact[0], "l1");
      expect_close(out[r][1], exact[1], "l2");
    }
  }
  // Pins down the absence of a luminosity model for band 4, which the loop above would not notice.
  EXPECT_FALSE(fs::exists(kModels / "affine/O_model/band4_pblum.onnx"));

  auto s = open_session(kModels / "affine/O_model/model_r1_r2.onnx");
  EXPECT_EQ(io_shape(s).input_dims, (std::vector<std::int64_t>{-1, 2}));
  EXPECT_EQ(io_shape(s).output_dims, (std::vector<std::int64_t>{-1, 3}));
  // The radius model takes (q, f) pairs instead of the ten-value rows, so it gets its own inputs,
  // kept in double for the closed form and narrowed for the run.
  const std::vector<std::pair<double, double>> qf = {{0.05, 0.0}, {0.3, 0.35}, {1.0, 1.0}, {0.1234567, 0.777}};
  std::vector<std::vector<float>> rows;
  for (const auto& [q, f] : qf) rows.push_back({static_cast<float>(q), static_cast<float>(f)});
  const auto out = run_rows(s, rows);
  for (std::size_t r = 0; r < qf.size(); ++r) {
    const auto exact = fx::affine_r1r2(qf[r].first, qf[r].second);
    for (std::size_t i = 0; i < 3; ++i) expect_close(out[r][i], exact[i], "r1r2 " + std::to_string(i));
  }
}

// These models are checked without a closed form: only shapes, finiteness and a plausible range
// are tested.
TEST(RealisticFixtures, HaveTheModelShapesAndOutputsOfOrderOne) {
  struct Case {
    std::string file;
    std::int64_t n_in, n_out;
    // Both bounds are exclusive, so a luminosity output of exactly 0 or 1 fails.
    double lo, hi;
  };
  const std::vector<Case> cases = {
      {"SDSS_g_lc.onnx", 10, 100, 0.2, 2.0},  {"SDSS_r_lc.onnx", 10, 100, 0.2, 2.0},
      {"SDSS_i_lc.onnx", 10, 100, 0.2, 2.0},  {"SDSS_g_pblum.onnx", 10, 2, 0.0, 1.0},
      {"SDSS_r_pblum.onnx", 10, 2, 0.0, 1.0}, {"SDSS_i_pblum.onnx", 10, 2, 0.0, 1.0},
      {"model_r1_r2.onnx", 2, 3, 0.0, 5.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto s = open_session(kModels / "realistic/O_model" / c.file);
    const auto io = io_shape(s);
    EXPECT_EQ(io.input_dims, (std::vector<std::int64_t>{-1, c.n_in}));
    EXPECT_EQ(io.output_dims, (std::vector<std::int64_t>{-1, c.n_out}));
    std::vector<std::vector<float>> rows;
    // Keeps the first n_in values of each row: all ten for the curve and luminosity models, the
    // first two for the radius model. n_in must not exceed 10.
    for (const auto& r : kRows) rows.emplace_back(r.begin(), r.begin() + c.n_in);
    for (const auto& row : run_rows(s, rows)) {
      ASSERT_EQ(static_cast<std::int64_t>(row.size()), c.n_out);
      for (const float v : row) {
        EXPECT_TRUE(std::isfinite(v));
        EXPECT_GT(v, c.lo);
        EXPECT_LT(v, c.hi);
      }
    }
  }
}

// Four files must load and report a wrong width, such as 7 inputs or 99 outputs, while the last
// one must fail to load at all.
TEST(BadFixtures, HaveTheAdvertisedFaults) {
  const fs::path dir = kModels / "bad/O_model";
  struct Case {
    std::string file;
    std::int64_t n_in, n_out;
  };
  for (const Case& c : {Case{"wrongin_lc.onnx", 7, 100}, Case{"wrongin_pblum.onnx", 7, 2},
                        Case{"wrongout_lc.onnx", 10, 99}, Case{"wrongout_pblum.onnx", 10, 3}}) {
    SCOPED_TRACE(c.file);
    auto s = open_session(dir / c.file);
    EXPECT_EQ(io_shape(s).input_dims, (std::vector<std::int64_t>{-1, c.n_in}));
    EXPECT_EQ(io_shape(s).output_dims, (std::vector<std::int64_t>{-1, c.n_out}));
  }
  // A ten-value row does not fit the seven-input model.
  auto wrong_in = open_session(dir / "wrongin_lc.onnx");
  // The session opens normally; the exception is expected when the batch of four rows by ten
  // values is passed to the seven-input model.
  EXPECT_THROW(run_rows(wrong_in, float_rows()), Ort::Exception);
  EXPECT_THROW(open_session(dir / "notamodel_lc.onnx"), Ort::Exception);
}

// Binary mode prevents newline translation. A file that cannot be opened yields an empty string
// instead of an error, so callers must check existence separately.
std::string read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Paths are stored relative to `root`, which makes the listings of two different directories
// directly comparable. Directories themselves are left out.
std::set<fs::path> files_under(const fs::path& root) {
  std::set<fs::path> files;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) files.insert(fs::relative(e.path(), root));
  }
  return files;
}

// mkdtemp replaces the six X characters in place with a unique suffix and creates the directory,
// so the template has to be a writable string. The caller removes the directory.
fs::path make_temp_dir() {
  std::string tmpl = (fs::temp_directory_path() / "cbfit_fixtures_XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

TEST(FixtureGenerator, ReproducesTheCommittedFilesByteForByte) {
  const fs::path tmp = make_temp_dir();
  const auto written = cbfit::onnx_export::write_fixture_models(tmp);
  // The returned paths are relative to the output directory, as the listings are; the set removes
  // the dependence on writing order.
  const std::set<fs::path> fresh(written.begin(), written.end());
  EXPECT_EQ(files_under(tmp), fresh);
  // Comparing in both directions catches a stale committed file as well as a missing one, which
  // the byte comparison over `fresh` alone could overlook.
  EXPECT_EQ(files_under(kModels), fresh) << "the committed fixtures and the generator list differ";
  for (const auto& rel : fresh) {
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing both binary files into the test
    // log.
    EXPECT_TRUE(read_bytes(tmp / rel) == read_bytes(kModels / rel))
        << rel << " differs from a fresh run of cbfit-make-fixtures";
  }
  // The checks above are non-fatal, so the temporary directory is removed even after a mismatch.
  fs::remove_all(tmp);
}

}  // namespace
