// The checks that stop a fit which could not mean anything: the models' training boxes, model
// outputs at the starts, chain sizes, and stages without a finite log-probability.
#include "fitting/fit_checks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "support/onnx_metadata.h"
#include "support/temp_dir.h"
#include "util/errors.h"

namespace cbfit {
namespace {

namespace fs = std::filesystem;
using ::testing::AllOf;
using ::testing::HasSubstr;

// Runs f and returns the message of the Error it throws, for the caller to match. An exception of
// another type is not caught here and fails the test by itself.
template <class Error>
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.what();
  }
  // ADD_FAILURE records the failure without returning, which a function with a return value needs;
  // the fatal FAIL() works only in void functions.
  ADD_FAILURE() << "no error";
  return {};
}

// Copies of the affine fixture models of one band and the radius model, with training boxes
// written into the light-curve and radius models; the pblum model states none.
class ValidityBoxes : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"band1_lc.onnx", "band1_pblum.onnx", "model_r1_r2.onnx"})
      fs::copy_file(fs::path(CBFIT_TEST_DATA_DIR) / "models/affine/O_model" / name, dir_ / name);
    // Works on the copies, so the shared fixture files stay unchanged. The box names the third
    // light plainly "l3", though the column of its fixed value carries the band: "band1_l3".
    testing::append_onnx_metadata(dir_ / "band1_lc.onnx", kValidityBoxKey,
                                  R"({"q": [0.1, 1.0], "incl": [30, 90], "l3": [0, 0.5], "t1": [3500, 8000]})");
    testing::append_onnx_metadata(dir_ / "model_r1_r2.onnx", kValidityBoxKey, R"({"q": [0.05, 1.0], "f": [0, 1]})");
  }
  // Opens the file afresh on each call, so metadata appended by a test after SetUp is seen.
  [[nodiscard]] ModelSession open(const char* name, ModelKind kind) const {
    return ModelSession(dir_ / name, make_session_options(), kind);
  }
  // q and l3 free, everything else fixed as given.
  void check(const SharedValues& shared, std::vector<Range> ranges, double l3_label = -1) const {
    const ModelSession lc = open("band1_lc.onnx", ModelKind::light_curve);
    const ModelSession pblum = open("band1_pblum.onnx", ModelKind::passband_luminosity);
    const ModelSession radius = open("model_r1_r2.onnx", ModelKind::radius_potential);
    // The entries point at the local sessions, which must outlive the check. The second member is
    // the model's index into `bands`; the radius model belongs to no band and has none.
    const std::vector<ModelInUse> models{{&radius, std::nullopt}, {&lc, 0}, {&pblum, 0}};
    const std::vector<std::string> bands{"band1"};
    // The ranges follow the free parameters in layout order: q, then l3. A fixed l3 takes no
    // range, so callers passing an l3_label other than -1 give one range only.
    check_validity_boxes(make_layout(shared, std::vector<double>{l3_label}), ranges, bands, models);
  }
  testing::TempDir dir_;
};

// The -1 marks q as free. Of the fixed values, entry 1 is t1 and entry 2 is incl, both inside the
// light-curve box: 6000 in [3500, 8000] and 80 in [30, 90].
constexpr SharedValues kQFree{-1, 6000, 80, 1, 0.3, 90, 90, 10, 0.9};

TEST_F(ValidityBoxes, RangesAndFixedValuesInsideEveryBoxPass) {
  // These ranges equal the light-curve box exactly, so its limits count as inside.
  EXPECT_NO_THROW(check(kQFree, {{0.1, 1.0}, {0.0, 0.5}}));
  EXPECT_NO_THROW(check(kQFree, {{0.2, 0.3}}, 0.25));  // l3 fixed inside its box
}

TEST_F(ValidityBoxes, AnythingReachingOutsideIsNamedWithItsValueTheBoxAndTheModel) {
  struct Case {
    const char* name;
    SharedValues shared;
    std::vector<Range> ranges;
    double l3_label;
    std::vector<std::string> parts;
  };
  SharedValues hot = kQFree;
  hot[1] = 9000;  // t1 fixed above the box of the light-curve model
  SharedValues steep = kQFree;
  steep[2] = 95;
  // Free parameters must be reported against data.json and their key, fixed ones against
  // Par_input.csv and their column. The first q range, from 0.07, leaves the light-curve box at
  // 0.1 but not the radius box at 0.05, so only the former can be the one named.
  const std::vector<Case> cases{
      {"FreeRangeBelowTheBox",
       kQFree,
       {{0.07, 0.5}, {0, 0.5}},
       -1,
       {"data.json", "key \"q\"", "[0.07, 0.5]", "[0.1, 1]", "band1_lc.onnx", "cbfit.validity_box"}},
      {"FreeL3AboveTheBox",
       kQFree,
       {{0.2, 0.5}, {0, 0.6}},
       -1,
       {"key \"l3\"", "[0, 0.6]", "[0, 0.5]", "band1_lc.onnx"}},
      {"FixedValueAboveTheBox",
       steep,
       {{0.2, 0.5}, {0, 0.5}},
       -1,
       {"Par_input.csv", "column \"incl\"", "95", "[30, 90]", "band1_lc.onnx"}},
      {"FixedT1", hot, {{0.2, 0.5}, {0, 0.5}}, -1, {"column \"t1\"", "9000", "[3500, 8000]"}},
      {"FixedL3", kQFree, {{0.2, 0.5}}, 0.55, {"Par_input.csv", "band1_l3", "0.55", "[0, 0.5]"}},
  };
  for (const Case& c : cases) {
    const std::string what = error_of<InputError>([&] { check(c.shared, c.ranges, c.l3_label); });
    for (const std::string& part : c.parts) EXPECT_THAT(what, HasSubstr(part)) << c.name;
  }
  // The radius model states q as well; a range inside the light-curve box can still leave it.
  fs::copy_file(dir_ / "model_r1_r2.onnx", dir_ / "narrow.onnx");
  // The copy already carries the box from SetUp, where q may run from 0.05 to 1. The range [0.2,
  // 0.5] fits that one, so the expected error shows that the entry appended last is the one in
  // force.
  testing::append_onnx_metadata(dir_ / "narrow.onnx", kValidityBoxKey, R"({"q": [0.3, 1.0]})");
  const ModelSession radius = open("narrow.onnx", ModelKind::radius_potential);
  const std::vector<ModelInUse> models{{&radius, std::nullopt}};
  EXPECT_THAT(error_of<InputError>([&] {
                check_validity_boxes(make_layout(kQFree, std::vector<double>{0.1}), std::vector<Range>{{0.2, 0.5}},
                                     std::vector<std::string>{"band1"}, models);
              }),
              AllOf(HasSubstr("key \"q\""), HasSubstr("narrow.onnx")));
}

TEST_F(ValidityBoxes, ModelsWithoutTheMetadataAreNotCheckedAndMalformedMetadataIsReported) {
  const ModelSession pblum = open("band1_pblum.onnx", ModelKind::passband_luminosity);
  // A missing box is an empty optional and not an error, which is why the absurdly wide ranges
  // below pass.
  EXPECT_FALSE(validity_box_of(pblum).has_value());
  const std::vector<ModelInUse> models{{&pblum, 0}};
  EXPECT_NO_THROW(check_validity_boxes(make_layout(kQFree, std::vector<double>{-1}),
                                       std::vector<Range>{{-1e300, 1e300}, {-5, 5}}, std::vector<std::string>{"b"},
                                       models));
  // In turn: no JSON at all, an array in place of an object, a single limit, limits in reverse
  // order, and a limit given as a string.
  for (const char* bad : {"not json", "[1, 2]", R"({"q": [1]})", R"({"q": [2, 1]})", R"({"q": ["0", 1]})"}) {
    const fs::path file = dir_ / "bad.onnx";
    // Each pass starts again from the model without a box, so just one bad entry is present;
    // overwriting is needed because the file name is reused.
    fs::copy_file(dir_ / "band1_pblum.onnx", file, fs::copy_options::overwrite_existing);
    testing::append_onnx_metadata(file, kValidityBoxKey, bad);
    // Opened outside error_of: bad metadata must not stop the model from loading, only the reading
    // of its box.
    const ModelSession session(file, make_session_options(), ModelKind::passband_luminosity);
    EXPECT_THAT(error_of<ModelError>([&] { (void)validity_box_of(session); }),
                AllOf(HasSubstr("bad.onnx"), HasSubstr("cbfit.validity_box")))
        << bad;
  }
}

TEST(StageSize, CountsWhoseChainCannotFitAreRejectedNamingTheKeysAndTheSize) {
  testing::TempDir dir;
  // 50 * 5000 * 11 is 2.75 million values, about 22 MB as doubles.
  EXPECT_NO_THROW(check_stage_fits("MCMC1_nwalkers", 50, "MCMC1_run_times", 5000, 11, dir / "step1.h5"));
  // 50 * 10^14 * 11 values of eight bytes are about 391 PiB. The byte count still fits in 64 bits,
  // so this case tests the size limit and not overflow.
  const std::string what = error_of<InputError>(
      [&] { check_stage_fits("MCMC1_nwalkers", 50, "MCMC1_run_times", 100'000'000'000'000, 11, dir / "step1.h5"); });
  EXPECT_THAT(what, AllOf(HasSubstr("data.json"), HasSubstr("\"MCMC1_run_times\""), HasSubstr("\"MCMC1_nwalkers\""),
                          HasSubstr("PiB")));
  // Counts whose product does not fit in any integer type.
  EXPECT_THAT(error_of<InputError>([&] {
                // With a 64-bit size_t the product of the two maxima wraps to 1, and times 3
                // parameters to 3. A check that multiplied plainly would see a tiny chain and
                // accept it.
                check_stage_fits("MCMC2_nwalkers", std::numeric_limits<std::size_t>::max(), "MCMC2_run_times",
                                 std::numeric_limits<std::size_t>::max(), 3, dir / "step2.h5");
              }),
              HasSubstr("\"MCMC2_nwalkers\""));
}

TEST(FiniteLogProb, AStageWithoutAnyFiniteValueEndsTheRunNamingTheLikelyCauses) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // One finite value among the four is enough to go on.
  EXPECT_NO_THROW(require_finite_log_prob(LogProbs{2, 2, {-inf, -inf, -inf, -3.5}}, "stage 1", "step1.h5"));
  const std::string what = error_of<InputError>([&] {
    // NaN counts as not finite, just like minus infinity, so a mixture of the two must still end
    // the run.
    require_finite_log_prob(LogProbs{2, 2, {-inf, nan, -inf, -inf}}, "stage 2", "step2.h5");
  });
  EXPECT_THAT(what, AllOf(HasSubstr("stage 2"), HasSubstr("step2.h5"), HasSubstr("no walker reached a finite"),
                          HasSubstr("err"), HasSubstr("default_sigma"), HasSubstr("model file")));
}

}  // namespace
}  // namespace cbfit
