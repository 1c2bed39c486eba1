// The model files' metadata: the error factor's numerics, the formats the fitting program reads,
// and the sign and units of the measured error.
#include "model_metadata.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <map>
#include <nlohmann/json.hpp>
#include <random>

#include "held_out_errors.h"
#include "onnx_writer.h"

namespace {

namespace fs = std::filesystem;
using namespace cbfit::train;
using cbfit::kFluxErrorFactorKey;
using cbfit::kFluxRmsErrorKey;
using cbfit::kValidityBoxKey;

// Builds a matrix from known eigenvalues and orthonormal vectors, then checks the solver's values
// directly and its vectors through A v = lambda v. Comparing vectors with Q would fail on a mere
// sign flip, since v and -v are both valid.
TEST(ModelMetadata, SymmetricEigenRecoversAKnownDecomposition) {
  // A = Q diag(lambda) Q^T with Q from Gram-Schmidt on random vectors.
  constexpr std::size_t n = 6;
  // Listed in descending order, the order the solver must return. The small, zero and negative
  // values cover a nearly singular and an indefinite matrix.
  const std::vector<double> lambda = {5.0, 3.0, 2.0, 1e-3, 0.0, -0.5};
  std::mt19937 rng(1);
  std::normal_distribution<double> g;
  std::vector<double> q(n * n);
  for (std::size_t c = 0; c < n; ++c) {
    for (std::size_t k = 0; k < n; ++k) q[k * n + c] = g(rng);
    // Removes the parts along the earlier columns, which already have unit length, so the dot
    // product alone is the projection.
    for (std::size_t p = 0; p < c; ++p) {
      double dot = 0;
      for (std::size_t k = 0; k < n; ++k) dot += q[k * n + c] * q[k * n + p];
      for (std::size_t k = 0; k < n; ++k) q[k * n + c] -= dot * q[k * n + p];
    }
    double norm = 0;
    for (std::size_t k = 0; k < n; ++k) norm += q[k * n + c] * q[k * n + c];
    for (std::size_t k = 0; k < n; ++k) q[k * n + c] /= std::sqrt(norm);
  }
  std::vector<double> a(n * n, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      for (std::size_t c = 0; c < n; ++c) a[i * n + j] += q[i * n + c] * lambda[c] * q[j * n + c];
    }
  }
  const SymmetricEigen e = symmetric_eigen(a, n);
  for (std::size_t c = 0; c < n; ++c) {
    EXPECT_NEAR(e.values[c], lambda[c], 1e-12) << c;
    for (std::size_t i = 0; i < n; ++i) {
      double av = 0;
      // Eigenvector c is column c of the row-major matrix, hence the stride of n.
      for (std::size_t j = 0; j < n; ++j) av += a[i * n + j] * e.vectors[j * n + c];
      EXPECT_NEAR(av, e.values[c] * e.vectors[i * n + c], 1e-12) << c << "," << i;
    }
  }
}

// Errors with two fixed shapes across phase plus a little white noise.
std::vector<double> two_shape_errors(std::size_t sets, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> g;
  std::vector<double> e(sets * kPhases);
  for (std::size_t r = 0; r < sets; ++r) {
    // The amplitudes are drawn once per set, so a set's errors are correlated across phase. Their
    // variances are 1e-6 and 1.6e-7, which gives the first shape about 86 % of the total.
    const double a = 1e-3 * g(rng), b = 4e-4 * g(rng);
    for (std::size_t k = 0; k < kPhases; ++k) {
      const double phase = static_cast<double>(k) / 99.0;
      e[r * kPhases + k] = a * std::cos(2 * M_PI * phase) + b * std::sin(4 * M_PI * phase) + 1e-6 * g(rng);
    }
  }
  return e;
}

// Checks that the low-rank factor F, kept up to a share of the trace, gives back the errors'
// second moment as F F^T.
TEST(ModelMetadata, FactorReproducesTheErrorsSecondMoment) {
  const std::vector<double> e = two_shape_errors(4000, 2);
  const FluxErrorModel m = flux_error_model(e, 0.99);
  // One shape holds only about 86 % of the trace, so reaching 99 % takes both; the noise is far
  // too small to need a third direction.
  EXPECT_EQ(m.rank, 2U);
  EXPECT_GE(m.captured, 0.99);
  double sum2 = 0;
  for (const double v : e) sum2 += v * v;
  // The rms runs over every set and phase about zero, with no mean subtracted, so a constant
  // offset would count as error.
  EXPECT_NEAR(m.rms, std::sqrt(sum2 / static_cast<double>(e.size())), 1e-15);
  // F F^T against the sample second moment, entry by entry.
  const std::size_t sets = e.size() / kPhases;
  double worst = 0, scale = 0;
  for (std::size_t i = 0; i < kPhases; ++i) {
    for (std::size_t j = 0; j < kPhases; ++j) {
      double sample = 0, model = 0;
      for (std::size_t r = 0; r < sets; ++r) sample += e[r * kPhases + i] * e[r * kPhases + j];
      sample /= static_cast<double>(sets);
      for (std::size_t c = 0; c < m.rank; ++c) model += m.factor[i * m.rank + c] * m.factor[j * m.rank + c];
      worst = std::max(worst, std::abs(model - sample));
      scale = std::max(scale, std::abs(sample));
    }
  }
  // The tolerance is relative to the largest entry of the sample moment, since the factor leaves
  // out the directions that carry only noise.
  EXPECT_LT(worst, 1e-3 * scale);
  // The directions carry over to errors they were not measured on.
  EXPECT_GT(captured_share(m, two_shape_errors(1000, 3)), 0.99);
  // Asking for the whole trace keeps every direction.
  EXPECT_EQ(flux_error_model(e, 1.0).rank, kPhases);
}

// Pins the keys, their order and the text of each value, because another program parses them.
TEST(ModelMetadata, ValuesHaveTheFormatsTheFittingProgramReads) {
  const FluxErrorModel m = flux_error_model(two_shape_errors(500, 4), 0.99);
  // The entries are checked by position: box, rms, then factor.
  const auto entries = model_metadata(ModelFamily::light_curve, &m);
  ASSERT_EQ(entries.size(), 3U);
  EXPECT_EQ(entries[0].first, "cbfit.validity_box");
  const auto box = nlohmann::json::parse(entries[0].second);
  EXPECT_EQ(box.size(), 10U);
  for (const char* name : {"q", "t1", "incl", "t2_t1", "f", "colat", "long", "radius", "relteff", "l3"}) {
    ASSERT_TRUE(box.contains(name)) << name;
    EXPECT_LT(box[name][0].get<double>(), box[name][1].get<double>()) << name;
  }
  EXPECT_EQ(box["q"], nlohmann::json::parse("[0.05, 1]"));
  EXPECT_EQ(box["t1"], nlohmann::json::parse("[4000, 8000]"));

  EXPECT_EQ(entries[1].first, "cbfit.flux_rms_error");
  // The value is stored as decimal text, so it is compared to a relative 1e-5 and not exactly.
  EXPECT_NEAR(std::stod(entries[1].second), m.rms, 1e-5 * m.rms);

  EXPECT_EQ(entries[2].first, "cbfit.flux_error_factor");
  const auto factor = nlohmann::json::parse(entries[2].second);
  EXPECT_EQ(factor["phases"], 100);
  EXPECT_EQ(factor["rank"], m.rank);
  // The factor is flattened phase by phase with rank values each; at rank 2, entry 7 is phase 3,
  // second direction.
  ASSERT_EQ(factor["factor"].size(), 100 * m.rank);
  EXPECT_NEAR(factor["factor"][7].get<double>(), m.factor[7], 1e-5 * std::abs(m.factor[7]));

  // The radius model takes only q and f, so its box has just these two, and a null error model
  // adds no error entries.
  const auto radius = model_metadata(ModelFamily::radius, nullptr);
  ASSERT_EQ(radius.size(), 1U);
  EXPECT_EQ(nlohmann::json::parse(radius[0].second), nlohmann::json::parse(R"({"q": [0.05, 1], "f": [0, 1]})"));
  EXPECT_EQ(model_metadata(ModelFamily::light_fraction, nullptr).size(), 1U);

  // The training data's physics, with the curves and the light fractions (not the radius model).
  const std::vector<std::string> physics{"atmosphere=wd2003", "ld_law=power2", "ld_table=cs2022"};
  // The physics entry comes last, its items joined by commas in the given order, so the three
  // earlier entries keep their places.
  const auto with = model_metadata(ModelFamily::light_curve, &m, physics);
  ASSERT_EQ(with.size(), 4U);
  EXPECT_EQ(with[3], (std::pair<std::string, std::string>{"cbfit.synth_physics",
                                                          "atmosphere=wd2003,ld_law=power2,ld_table=cs2022"}));
  // Two entries are the box and the physics; the radius model stays at its box alone even when
  // physics is passed.
  EXPECT_EQ(model_metadata(ModelFamily::light_fraction, nullptr, physics).size(), 2U);
  EXPECT_EQ(model_metadata(ModelFamily::radius, nullptr, physics).size(), 1U);
}

// Uses a model with a known constant curve, so the error at each phase can be worked out by hand,
// including the effect of third light.
TEST(ModelMetadata, FluxErrorIsModelMinusSynthesisedFlux) {
  // A model whose curve is 0.5 before third light: F = 0.5 (1 - l3) + l3.
  cbfit::onnx_export::FeedForwardNet net;
  net.n_in = 10;
  // Zero weights and bias make the layer return 0 whatever the input, so the curve is just the
  // basis offset of 0.5.
  net.layers.push_back({10, 1, std::vector<float>(10, 0.0F), {0.0F}, cbfit::onnx_export::Activation::kNone});
  net.basis = cbfit::onnx_export::OutputBasis{1, 100, std::vector<float>(100, 0.0F), std::vector<float>(100, 0.5F)};
  net.third_light = cbfit::onnx_export::ThirdLightMix{9, 0.6F, cbfit::onnx_export::ThirdLightKind::kFlux};
  std::string tmpl = (fs::temp_directory_path() / "cbfit_lc_XXXXXX").string();
  ::close(::mkstemp(tmpl.data()));
  // mkstemp has replaced the X's in tmpl with a unique name and created the file, so the path may
  // only be taken after that call. The descriptor is closed because the writer opens the file by
  // path.
  const fs::path file = tmpl;
  cbfit::onnx_export::write_onnx(net, file);

  TrainingSet set;
  set.bands = {"X", "Y"};
  set.rows = 2;
  // Two rows of ten inputs; l3 is the last of each row, at index 9 and 19.
  set.inputs = std::vector<double>(20, 0.5);
  set.inputs[9] = 0.0;   // l3 = 0
  set.inputs[19] = 0.3;  // l3 = 0.3
  // Sized as sets x bands x phases, with a constant flux of 0.4.
  set.flux.assign(2 * 2 * kPhases, 0.4);
  set.lfrac.assign(2 * 2 * 2, 0.0);
  set.r1r2pot.assign(2 * 3, 0.0);
  Ort::Env env(ORT_LOGGING_LEVEL_ERROR, "test");
  const std::vector<double> e = flux_errors(env, file, set, "Y");
  ASSERT_EQ(e.size(), 2 * kPhases);
  // Without third light the model gives 0.5, so the error is +0.1; the opposite sign convention
  // would give -0.1.
  EXPECT_NEAR(e[0], 0.5 - 0.4, 1e-7);
  // With l3 = 0.3 the model gives 0.5 x 0.7 + 0.3 = 0.65, so the error is 0.25.
  EXPECT_NEAR(e[kPhases + 50], 0.5 * 0.7 + 0.3 - 0.4, 1e-7);
  try {
    (void)flux_errors(env, file, set, "Z");
    ADD_FAILURE() << "no error for a missing band";
  } catch (const std::runtime_error& err) {
    // The message must name the missing band in quotes.
    EXPECT_NE(std::string(err.what()).find("\"Z\""), std::string::npos) << err.what();
  }
  fs::remove(file);
}

// Checks the p99 and the range that resampling gives it. Whole sets are drawn because the phases
// of one curve are not independent; drawing single values would make the range too narrow.
TEST(HeldOutErrors, P99SpreadDrawsWholeSets) {
  // 200 sets; set r has the same error r / 1000 at every phase, so any p99 is one of these levels.
  std::vector<double> e;
  for (std::size_t r = 0; r < 200; ++r) e.insert(e.end(), kPhases, static_cast<double>(r) / 1000.0);
  const PercentileSpread s = p99_with_spread(e, 100, 7);
  EXPECT_DOUBLE_EQ(s.p99, error_stats(e).p99);
  EXPECT_LE(s.low, s.p99);
  EXPECT_GE(s.high, s.p99);
  EXPECT_GT(s.high - s.low, 0.0);  // 200 sets leave a real spread in the tail
  // The same seed must reproduce the range exactly.
  const PercentileSpread again = p99_with_spread(e, 100, 7);
  EXPECT_EQ(again.low, s.low);
  EXPECT_EQ(again.high, s.high);
  // 150 values are one and a half curves, which cannot be split into whole sets.
  EXPECT_THROW(p99_with_spread(std::vector<double>(150, 0.0)), std::runtime_error);
}

// Checks the model files in the source tree's O_model folder: each has its validity box, all but
// the radius model use the folded direction features, and the light curves also carry a plausible
// error model.
TEST(ShippedModels, CarryTheirMetadataAndTheFoldedDirectionFeatures) {
  const fs::path dir = fs::path(CBFIT_SOURCE_DIR) / "O_model";
  std::size_t files = 0, light_curves = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const fs::path file = entry.path();
    if (file.extension() != ".onnx") continue;
    ++files;
    const std::string name = file.filename().string();
    std::map<std::string, std::string> meta;
    for (const auto& [key, value] : cbfit::onnx_export::read_metadata(file)) meta[key] = value;
    ASSERT_TRUE(meta.count(kValidityBoxKey)) << name;
    const auto box = nlohmann::json::parse(meta[kValidityBoxKey]);
    EXPECT_EQ(box.size(), name == "model_r1_r2.onnx" ? 2U : 10U) << name;
    // The radius model has no spot inputs, so the direction-feature check does not apply to it.
    if (name == "model_r1_r2.onnx") continue;
    EXPECT_TRUE(cbfit::onnx_export::is_folded(file)) << name;
    // Only light-curve files are required to carry the flux error entries checked below.
    if (!name.ends_with("_lc.onnx")) continue;
    ++light_curves;
    ASSERT_TRUE(meta.count(kFluxRmsErrorKey) && meta.count(kFluxErrorFactorKey)) << name;
    const double rms = std::stod(meta[kFluxRmsErrorKey]);
    EXPECT_GT(rms, 1e-4) << name;
    EXPECT_LT(rms, 1e-2) << name;
    const auto factor = nlohmann::json::parse(meta[kFluxErrorFactorKey]);
    const std::size_t rank = factor["rank"].get<std::size_t>();
    ASSERT_EQ(factor["factor"].size(), 100 * rank) << name;
    // The factor keeps most of the error: its trace is at least 95 % of rms^2 x 100 phases.
    double trace = 0.0;
    // The sum of the squared entries of F is the trace of F F^T. With an rms of 1e-3 the full
    // trace is 100 x 1e-6 = 1e-4, so at least 0.95e-4 must be kept.
    for (const auto& v : factor["factor"]) trace += v.get<double>() * v.get<double>();
    EXPECT_GT(trace, 0.95 * 100 * rms * rms) << name;
    // Dropping directions can only lower the trace; the small margin allows for rounding in the
    // stored numbers.
    EXPECT_LE(trace, 100 * rms * rms * (1 + 1e-4)) << name;
  }
  // Fixed counts catch an added or lost file, and keep an empty folder from passing with nothing
  // checked. They must change together with the set of models.
  EXPECT_EQ(files, 39U);
  EXPECT_EQ(light_curves, 19U);
}

}  // namespace

namespace {

// The synthesiser's physics travels with the training files: written, read back, required to
// agree when files are joined; files made before it was recorded read as the grey physics.
TEST(TrainingSetPhysics, IsReadWrittenAndCheckedWhenJoined) {
  // The process id in the name keeps test runs at the same time out of each other's folder.
  const fs::path dir = fs::temp_directory_path() / ("cbfit_physics_test_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  TrainingSet set;
  set.bands = {"Johnson_V"};
  set.rows = 1;
  set.inputs.assign(kParams, 0.5);
  set.flux.assign(kPhases, 1.0);
  set.lfrac = {0.6, 0.4};
  set.r1r2pot = {0.4, 0.3, 2.5};
  set.physics = {"atmosphere=wd2003", "ld_law=power2", "ld_table=cs2022", "total_mass=1.8", "period=0.35"};
  write_training_set(set, dir / "new.h5");
  // The whole list must come back in the same order, including total_mass and period.
  EXPECT_EQ(read_training_set(dir / "new.h5").physics, set.physics);
  TrainingSet old = set;
  old.physics.clear();  // written without the attribute, as before it existed
  write_training_set(old, dir / "old.h5");
  const TrainingSet back = read_training_set(dir / "old.h5");
  // The fallback lists only these three items, with no total_mass or period made up.
  EXPECT_EQ(back.physics, (std::vector<std::string>{"atmosphere=grey", "ld_law=grey", "ld_table=none"}));
  // One set says wd2003 and the other reads as grey, so joining them must fail and not mix the two
  // physics.
  EXPECT_THROW(concatenate({&set, &back}), std::runtime_error);
  // Joining equal sets keeps the list once and does not append it a second time.
  EXPECT_EQ(concatenate({&set, &set}).physics, set.physics);
  fs::remove_all(dir);
}

}  // namespace
