// The training pipeline end to end in miniature: a toy training set, one band, a few epochs,
// exported into a temporary folder; the files must load, match LibTorch and honour the exact
// third-light structure.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <stdexcept>

#include "mlp.h"
#include "model_file.h"
#include "ort_runner.h"
#include "pipeline.h"
#include "spot_free_checks.h"
#include "toy_set.h"
#include "training_set.h"

namespace {

namespace fs = std::filesystem;
using namespace cbfit::train;

// Owns one fresh directory from construction to destruction. Copying is deleted because two owners
// would each remove the same tree. The tests declare it before anything that opens files in it, so
// it is destroyed last.
class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the six X characters in place, so it needs a writable string, and path_
    // can be set only after the call. If it fails, the constructor throws and the destructor does
    // not run, so nothing is removed.
    std::string tmpl = (fs::temp_directory_path() / "cbfit_train_XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The vectors are compared with ==, not within a tolerance, so a loss of precision in the file
// would show.
TEST(TrainingSetFile, RoundTripsAndHonoursTheRowLimit) {
  const TempDir dir;
  const TrainingSet set = make_toy_set(12, 5, {"SDSS_g", "Gaia_G"});
  write_training_set(set, dir.path() / "t.h5");
  EXPECT_EQ(completed_rows(dir.path() / "t.h5"), 12U);
  const TrainingSet back = read_training_set(dir.path() / "t.h5");
  EXPECT_EQ(back.bands, set.bands);
  EXPECT_EQ(back.inputs, set.inputs);
  EXPECT_EQ(back.flux, set.flux);
  EXPECT_EQ(back.lfrac, set.lfrac);
  EXPECT_EQ(back.r1r2pot, set.r1r2pot);
  // With a limit of 5 the last row kept is row 4. Band 1 and phase 99 pick the final flux value of
  // that row, which a wrong stride or an early cut would miss.
  const TrainingSet head = read_training_set(dir.path() / "t.h5", 5);
  EXPECT_EQ(head.rows, 5U);
  EXPECT_EQ(head.flux_at(4, 1, 99), set.flux_at(4, 1, 99));
  EXPECT_THROW(read_training_set(dir.path() / "missing.h5"), std::runtime_error);
}

TEST(ToySet, HasTheStructureOfTheSynthesisedSets) {
  const TrainingSet set = make_toy_set(50, 3, standard_band_names());
  ASSERT_EQ(set.bands.size(), 19U);
  for (std::size_t r = 0; r < set.rows; ++r) {
    const double l3 = set.input(r, 9);
    for (std::size_t b = 0; b < set.bands.size(); ++b) {
      // The peak is 1 even with third light, because the toy curves are scaled to peak 1 before l3
      // is mixed in: (1 - l3) * 1 + l3 = 1.
      double mx = 0;
      for (std::size_t k = 0; k < kPhases; ++k) mx = std::max(mx, set.flux_at(r, b, k));
      EXPECT_NEAR(mx, 1.0, 1e-12);
      EXPECT_NEAR(set.lfrac_at(r, b, 0) + set.lfrac_at(r, b, 1) + l3, 1.0, 1e-12);
    }
  }
}

TEST(Fit, LbfgsWithATightToleranceKeepsLoweringASmallLoss) {
  // LibTorch's default tolerances end every L-BFGS step once the loss changes by less than 1e-9,
  // which a loss near 1e-8 always does.
  const auto final_loss = [](double tolerance) {
    // Reseeding before the data and the network are made gives both calls the same points and the
    // same starting weights, so the tolerance is the only difference between them.
    torch::manual_seed(3);
    const auto x = torch::rand({512, 2});
    // The factor 1e-3 keeps the target below about 2e-3, which brings the loss quickly into the
    // range where its changes fall under 1e-9.
    const auto y = (1e-3 * (x.select(1, 0) * x.select(1, 0) + torch::sin(3 * x.select(1, 1)))).unsqueeze(1);
    Mlp net(MlpShape{2, 16, 2, 1, cbfit::onnx_export::Activation::kTanh});
    FitOptions o;
    // Without epochs the loss returned is the work of the 40 L-BFGS steps alone.
    o.epochs = 0;
    o.lbfgs_steps = 40;
    o.lbfgs_tolerance = tolerance;
    return fit(net, x, y, torch::ones({1}), o);
  };
  // A tolerance of 0 selects LibTorch's defaults, while 1e-14 lets a step go on through changes
  // far below 1e-9.
  const double loose = final_loss(0.0), tight = final_loss(1e-14);
  EXPECT_LT(tight, 0.1 * loose) << "default " << loose << ", tight " << tight;
}

TEST(Fit, ALossPowerAboveOneLowersTheWorstFittedRows) {
  // A network too small for its target: the plain loss leaves a few rows far off, a power of 3
  // trades some of the mean for them.
  const auto errors = [](double power) {
    // The same seed for both powers means equal data and equal initial weights, so the two error
    // pairs can be compared directly.
    torch::manual_seed(5);
    const auto x = torch::rand({2048, 2});
    // The target jumps from -1 to 1 across the line x0 + 0.3 x1 = 0.6. The factor 12 makes that
    // step steep, and the rows near it are the hard ones for so small a network.
    const auto y = torch::tanh(12 * (x.select(1, 0) + 0.3 * x.select(1, 1) - 0.6)).unsqueeze(1);
    Mlp net(MlpShape{2, 4, 1, 1, cbfit::onnx_export::Activation::kTanh});
    FitOptions o;
    o.epochs = 80;
    o.batch = 64;
    o.lr = 1e-2;
    o.loss_power = power;
    fit(net, x, y, torch::ones({1}), o);
    // The errors are measured on the training rows themselves and need no gradients. The pair
    // holds the largest absolute error first, then the mean.
    torch::NoGradGuard no_grad;
    const auto e = (net->forward(x) - y).abs();
    return std::pair{e.max().item<double>(), e.mean().item<double>()};
  };
  const auto [plain_max, plain_mean] = errors(1.0);
  const auto [power_max, power_mean] = errors(3.0);
  // Both halves of the trade are required: the worst row must improve by more than a tenth, and
  // the mean must get worse. A lower maximum alone could also come from a fit that is better
  // everywhere.
  EXPECT_LT(power_max, 0.9 * plain_max) << "plain " << plain_max << ", power 3 " << power_max;
  EXPECT_GT(power_mean, plain_mean) << "plain " << plain_mean << ", power 3 " << power_mean;
}

// Gives options small enough for a test, with every path below dir. It only names the files: a
// caller writes train_a.h5, train_b.h5 and holdout.h5 first, or replaces or clears the options
// that name them. Several expectations below depend on these numbers, such as "2 x 24" in the
// report and the count of pauses.
PipelineOptions miniature(const fs::path& dir) {
  PipelineOptions o = default_pipeline_options();
  o.train_files = {dir / "train_a.h5", dir / "train_b.h5"};
  o.holdout_file = dir / "holdout.h5";
  o.out_dir = dir / "O_model";
  o.bands = {"SDSS_g"};
  // One thread keeps the order of floating-point sums fixed, which the byte-for-byte comparisons
  // of model files in later tests rely on.
  o.threads = 1;
  o.pca_components = 6;
  o.check_rows = 16;
  o.lc.width = o.pblum.width = o.r1r2.width = 24;
  o.lc.depth = o.pblum.depth = o.r1r2.depth = 2;
  o.lc.fit.epochs = o.pblum.fit.epochs = o.r1r2.fit.epochs = 3;
  o.lc.fit.batch = o.pblum.fit.batch = o.r1r2.fit.batch = 64;
  o.r1r2.fit.lbfgs_steps = 2;
  return o;
}

TEST(TrainPipeline, MiniatureRunExportsModelsThatMatchLibTorch) {
  const TempDir dir;
  // Each set has its own seed, so the held-out and corner rows are not repeats of training rows.
  write_training_set(make_toy_set(200, 1, standard_band_names()), dir.path() / "train_a.h5");
  write_training_set(make_toy_set(100, 4, standard_band_names()), dir.path() / "train_b.h5");
  write_training_set(make_toy_set(60, 2, standard_band_names()), dir.path() / "holdout.h5");
  write_training_set(make_toy_set(30, 3, standard_band_names()), dir.path() / "corner.h5");
  PipelineOptions opt = miniature(dir.path());
  opt.max_rows = 280;  // all of the first file, 80 rows of the second
  opt.corner_files = {{"toy_corner", dir.path() / "corner.h5", "a second toy design"}};
  // A report from an earlier run, with sections measured by hand that the new report must keep.
  fs::create_directories(opt.out_dir);
  // The text before the heading stands for generated figures and must vanish; everything from the
  // heading on must come through unchanged.
  std::ofstream(opt.out_dir / "ACCURACY.md") << "stale figures\n\n# Measurements added by hand\n\nkept text\n";
  const PipelineResult result = run_pipeline(opt);

  const fs::path models = opt.out_dir;
  for (const char* f : {"SDSS_g_lc.onnx", "SDSS_g_pblum.onnx", "model_r1_r2.onnx", "ACCURACY.md"}) {
    EXPECT_TRUE(fs::exists(models / f)) << f;
  }
  // The training files hold all the standard bands, but only SDSS_g was asked for, so no other
  // band may be exported.
  EXPECT_FALSE(fs::exists(models / "SDSS_r_lc.onnx"));
  EXPECT_EQ(result.files.size(), 4U);
  EXPECT_LE(result.max_check_difference, opt.check_tolerance);
  std::ifstream report(models / "ACCURACY.md");
  const std::string text((std::istreambuf_iterator<char>(report)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("| SDSS_g |"), std::string::npos);
  EXPECT_NE(text.find("pot (relative)"), std::string::npos);
  EXPECT_NE(text.find("`train_a.h5`, `train_b.h5`, 280 rows"), std::string::npos) << text;
  EXPECT_NE(text.find("## Hard corners"), std::string::npos);
  EXPECT_NE(text.find("| toy_corner | 30 | a second toy design |"), std::string::npos);
  EXPECT_EQ(text.find("stale figures"), std::string::npos);
  const std::string kept = "\n# Measurements added by hand\n\nkept text\n";
  EXPECT_TRUE(text.ends_with(kept)) << text;
  // find returns npos, the largest size_t, when the phrase is absent, so this one comparison fails
  // both for a missing verdict and for one placed after the hand-written part.
  EXPECT_LT(text.find("All goals met"), text.size() - kept.size());
  EXPECT_FALSE(fs::exists(models / "ACCURACY.md.partial"));

  // Every file states its validity box; the light curve also its held-out error across phase; the
  // curves and light fractions the physics of their training data (files without the attribute:
  // the grey physics).
  const auto keys = [](const fs::path& file) {
    std::vector<std::string> k;
    for (const auto& [key, value] : cbfit::onnx_export::read_metadata(file)) k.push_back(key);
    return k;
  };
  EXPECT_EQ(keys(models / "SDSS_g_lc.onnx"),
            (std::vector<std::string>{"cbfit.validity_box", "cbfit.flux_rms_error", "cbfit.flux_error_factor",
                                      "cbfit.synth_physics"}));
  EXPECT_EQ(keys(models / "SDSS_g_pblum.onnx"),
            (std::vector<std::string>{"cbfit.validity_box", "cbfit.synth_physics"}));
  // Index 1 is cbfit.synth_physics, as the key list just checked shows.
  EXPECT_EQ(cbfit::onnx_export::read_metadata(models / "SDSS_g_pblum.onnx")[1].second,
            "atmosphere=grey,ld_law=grey,ld_table=none");
  EXPECT_EQ(keys(models / "model_r1_r2.onnx"), (std::vector<std::string>{"cbfit.validity_box"}));
  EXPECT_TRUE(cbfit::onnx_export::is_folded(models / "SDSS_g_lc.onnx"));

  // The exported graphs mix third light exactly: F = (1 - l3) F0 + l3, l1 + l2 = 1 - l3.
  Ort::Env env(ORT_LOGGING_LEVEL_ERROR, "train-test");
  OrtRunner lc(env, models / "SDSS_g_lc.onnx");
  OrtRunner pblum(env, models / "SDSS_g_pblum.onnx");
  // The two rows differ only in the last input, third light, so any difference between their
  // outputs comes from l3 alone.
  std::vector<float> rows = {0.4F, 0.85F, 0.9F, 1.0F, 0.5F, 0.5F, 0.25F, 0.3F, 0.9F, 0.0F,
                             0.4F, 0.85F, 0.9F, 1.0F, 0.5F, 0.5F, 0.25F, 0.3F, 0.9F, 0.5F};
  const auto f = lc.run(rows, 2, 10);
  ASSERT_EQ(f.size(), 200U);
  // The network input is a fraction of the range 0 to 0.6, so 0.5 means l3 = 0.3. The product is
  // taken in float, the precision of the inputs, and then widened.
  const double l3 = double{0.5F * 0.6F};
  for (std::size_t k = 0; k < 100; ++k) {
    // The output holds 100 phases a row, so f[k] is the curve without third light and f[100 + k]
    // the same phase with it. A flux of 0.8 must become 0.7 * 0.8 + 0.3 = 0.86.
    EXPECT_NEAR(f[100 + k], (1 - l3) * f[k] + l3, 2e-6) << k;
    EXPECT_TRUE(std::isfinite(f[k]));
  }
  const auto l = pblum.run(rows, 2, 10);
  // Each row gives two fractions. They add up to 1 in the first row, where l3 is 0, and to 0.7 in
  // the second.
  EXPECT_NEAR(l[0] + l[1], 1.0, 2e-6);
  EXPECT_NEAR(l[2] + l[3], 1.0 - l3, 2e-6);

  OrtRunner radius(env, models / "model_r1_r2.onnx");
  // The radius model takes two inputs a row, not ten, and returns three values, the same width as
  // r1r2pot.
  EXPECT_EQ(radius.run({0.5F, 0.3F}, 1, 2).size(), 3U);
}

// Reads in binary mode so that model files can be compared byte for byte. A file that cannot be
// opened gives an empty string instead of an exception.
std::string file_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(TrainPipeline, GatedFormChangesNothingForAnUnusedSpotAndMirrorsSpotFreeCurves) {
  const TempDir dir;
  write_training_set(make_toy_set(200, 1, standard_band_names()), dir.path() / "train_a.h5");
  write_training_set(make_toy_set(100, 4, standard_band_names()), dir.path() / "train_b.h5");
  write_training_set(make_toy_set(60, 2, standard_band_names()), dir.path() / "holdout.h5");
  PipelineOptions opt = miniature(dir.path());
  opt.form = SurrogateForm::gated;
  // The form concerns the light-curve and light-fraction networks, so the radius model is left out
  // to save time.
  opt.r1r2.enabled = false;
  const PipelineResult result = run_pipeline(opt);  // throws if ONNX Runtime and LibTorch disagree
  EXPECT_LE(result.max_check_difference, opt.check_tolerance);
  const fs::path models = opt.out_dir;

  const auto metadata = [](const fs::path& file) {
    // A map suits this test, which looks keys up by name and ignores their order; at() throws on a
    // missing key and so fails the test.
    std::map<std::string, std::string> m;
    for (const auto& [key, value] : cbfit::onnx_export::read_metadata(file)) m[key] = value;
    return m;
  };
  const auto lc_keys = metadata(models / "SDSS_g_lc.onnx");
  EXPECT_EQ(lc_keys.at("cbfit.surrogate_form"), "gated");
  EXPECT_EQ(lc_keys.count("cbfit.flux_error_factor"), 1U);
  EXPECT_EQ(metadata(models / "SDSS_g_pblum.onnx").at("cbfit.surrogate_form"), "gated");
  EXPECT_NE(file_text(models / "ACCURACY.md").find("form of the light-curve and light-fraction networks: gated"),
            std::string::npos);
  // Reading a gated light curve back must be refused, and for the stated reason: the message is
  // checked so that some other read error does not pass for the refusal.
  try {
    cbfit::onnx_export::read_onnx(models / "SDSS_g_lc.onnx");
    ADD_FAILURE() << "a gated file was read back";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("gated spot term"), std::string::npos) << e.what();
  }

  // Exactly, not to a tolerance: the unused spot inputs change nothing, spot-free curves mirror.
  Ort::Env env(ORT_LOGGING_LEVEL_ERROR, "train-test");
  const SpotFreeFigures f = spot_free_figures(env, models, read_training_set(opt.holdout_file), "SDSS_g");
  EXPECT_EQ(f.flux_change_max, 0.0);
  EXPECT_EQ(f.asymmetry_max, 0.0);
  EXPECT_EQ(f.fraction_change_max, 0.0);

  // Third light still mixes exactly, l1 + l2 + l3 = 1 still holds, and a spot does act.
  OrtRunner lc(env, models / "SDSS_g_lc.onnx");
  OrtRunner pblum(env, models / "SDSS_g_pblum.onnx");
  // The second row repeats the first with third light. The third repeats it with the eighth input,
  // the spot radius, at zero, so it is the spot-free counterpart of the first.
  std::vector<float> rows = {0.4F, 0.85F, 0.9F, 1.0F, 0.5F, 0.5F, 0.25F, 0.8F, 1.3F, 0.0F,
                             0.4F, 0.85F, 0.9F, 1.0F, 0.5F, 0.5F, 0.25F, 0.8F, 1.3F, 0.5F,
                             0.4F, 0.85F, 0.9F, 1.0F, 0.5F, 0.5F, 0.25F, 0.0F, 1.3F, 0.0F};
  const auto flux = lc.run(rows, 3, 10);
  const double l3 = double{0.5F * 0.6F};
  double spot_effect = 0.0;
  for (std::size_t k = 0; k < 100; ++k) {
    EXPECT_NEAR(flux[100 + k], (1 - l3) * flux[k] + l3, 2e-6) << k;
    // Takes the largest difference over phase between the curve with a spot and the one without.
    spot_effect = std::max(spot_effect, double{std::abs(flux[k] - flux[200 + k])});
  }
  // Without this check a network whose spot term was always zero would satisfy all the exact
  // checks above.
  EXPECT_GT(spot_effect, 0.0);
  const auto l = pblum.run(rows, 3, 10);
  EXPECT_NEAR(l[0] + l[1], 1.0, 2e-6);
  EXPECT_NEAR(l[2] + l[3], 1.0 - l3, 2e-6);
}

TEST(TrainPipeline, RadiusModelTrainsOnItsOwnSetAloneOrWithTheOthers) {
  const TempDir dir;
  write_training_set(make_toy_set(200, 1, standard_band_names()), dir.path() / "train_a.h5");
  write_training_set(make_toy_set(100, 4, standard_band_names()), dir.path() / "train_b.h5");
  write_training_set(make_toy_set(60, 2, standard_band_names()), dir.path() / "holdout.h5");
  // A geometry-only set: parameters, radii and potentials, no bands.
  TrainingSet geometry = make_toy_set(150, 7, {"SDSS_g"});
  geometry.bands.clear();
  geometry.flux.clear();
  geometry.lfrac.clear();
  write_training_set(geometry, dir.path() / "geometry.h5");
  const TrainingSet back = read_training_set(dir.path() / "geometry.h5");
  EXPECT_TRUE(back.bands.empty());
  EXPECT_EQ(back.r1r2pot, geometry.r1r2pot);

  PipelineOptions all = miniature(dir.path());
  // This replaces the training files for the radius model only; the other networks still learn
  // from train_a.h5 and train_b.h5.
  all.radius_train_files = {dir.path() / "geometry.h5"};
  run_pipeline(all);
  const fs::path models = all.out_dir;
  // Both files must be read now, because the second run uses the same output folder and writes the
  // radius model again.
  const std::string radius_with_all = file_text(models / "model_r1_r2.onnx");
  const std::string light_curve = file_text(models / "SDSS_g_lc.onnx");

  // Alone, from no light-curve training set: the same radius file; the other files stay and the
  // report still measures them.
  PipelineOptions alone = all;
  alone.train_files.clear();
  alone.lc.enabled = alone.pblum.enabled = false;
  run_pipeline(alone);
  // Equal bytes mean that the radius training does not depend on the networks trained before it,
  // for instance through random numbers they have drawn.
  EXPECT_EQ(file_text(models / "model_r1_r2.onnx"), radius_with_all);
  EXPECT_EQ(file_text(models / "SDSS_g_lc.onnx"), light_curve);
  const std::string report = file_text(models / "ACCURACY.md");
  EXPECT_NE(report.find("- training set: not used in this run;"), std::string::npos) << report;
  EXPECT_NE(report.find("- light curves: (not trained in this run) 2 x 24"), std::string::npos) << report;
  EXPECT_NE(report.find("on its own sets: `geometry.h5`, 150 rows"), std::string::npos) << report;
  EXPECT_NE(report.find("| SDSS_g | "), std::string::npos);
  // A dash in the first column would mean that the light-curve file left by the first run had not
  // been measured.
  EXPECT_EQ(report.find("| SDSS_g | - |"), std::string::npos) << report;
}

TEST(TrainPipeline, ABandGroupTrainsAsItsBandsAlone) {
  const TempDir dir;
  write_training_set(make_toy_set(200, 1, standard_band_names()), dir.path() / "train_a.h5");
  write_training_set(make_toy_set(100, 4, standard_band_names()), dir.path() / "train_b.h5");
  write_training_set(make_toy_set(60, 2, standard_band_names()), dir.path() / "holdout.h5");
  // Trains only light curves, on the same data each time and into a folder named after the run, so
  // the four results differ only through bands and groups.
  const auto run = [&](const std::string& name, std::vector<std::string> bands,
                       std::vector<std::vector<std::string>> groups) {
    PipelineOptions opt = miniature(dir.path());
    opt.out_dir = dir.path() / name;
    opt.bands = std::move(bands);
    opt.lc_groups = std::move(groups);
    opt.pblum.enabled = opt.r1r2.enabled = false;
    run_pipeline(opt);
    return opt.out_dir;
  };
  // SDSS_r apart; a group member that is not trained (ZTF_g) is left out of its group.
  const fs::path grouped = run("grouped", {"SDSS_g", "SDSS_r", "SDSS_i"}, {{"SDSS_r", "ZTF_g"}});
  const fs::path alone = run("alone", {"SDSS_r"}, {});
  const fs::path rest = run("rest", {"SDSS_g", "SDSS_i"}, {});
  const fs::path shared = run("shared", {"SDSS_g", "SDSS_r", "SDSS_i"}, {});
  // A group must train exactly like a run of its bands alone, and the bands left over like a run
  // without the group.
  EXPECT_EQ(file_text(grouped / "SDSS_r_lc.onnx"), file_text(alone / "SDSS_r_lc.onnx"));
  EXPECT_EQ(file_text(grouped / "SDSS_g_lc.onnx"), file_text(rest / "SDSS_g_lc.onnx"));
  EXPECT_EQ(file_text(grouped / "SDSS_i_lc.onnx"), file_text(rest / "SDSS_i_lc.onnx"));
  // This guards the equalities above: if bands trained together had no influence on each other,
  // those would hold whatever the grouping did.
  EXPECT_NE(file_text(grouped / "SDSS_r_lc.onnx"), file_text(shared / "SDSS_r_lc.onnx"));
  const std::string report = file_text(grouped / "ACCURACY.md");
  // The report names the group as it was requested, including ZTF_g, which was not trained.
  EXPECT_NE(report.find("6 PCA coefficients per band; networks of their own for SDSS_r+ZTF_g;"), std::string::npos)
      << report;
}

TEST(TrainPipeline, RejectsUnknownBandsAndBandsInTwoGroups) {
  const TempDir dir;
  write_training_set(make_toy_set(40, 1, {"SDSS_g", "SDSS_r"}), dir.path() / "train.h5");
  // A group member that the training set does not hold is an error, unlike one that it holds but
  // that is not being trained, which the previous test expects to be left out.
  const struct {
    std::vector<std::string> bands;
    std::vector<std::vector<std::string>> groups;
    std::string message;
  } cases[] = {
      {{"NoSuchBand"}, {}, "band \"NoSuchBand\" is not in the training set"},
      {{}, {{"SDSS_g"}, {"NoSuchBand"}}, "band \"NoSuchBand\" is not in the training set"},
      {{}, {{"SDSS_g"}, {"SDSS_r", "SDSS_g"}}, "band \"SDSS_g\" is in two light-curve groups"},
  };
  for (const auto& c : cases) {
    PipelineOptions opt = miniature(dir.path());
    opt.train_files = {dir.path() / "train.h5"};
    // No held-out file is written in this test, so the path set by miniature() has to be cleared.
    opt.holdout_file.clear();
    opt.bands = c.bands;
    opt.lc_groups = c.groups;
    try {
      run_pipeline(opt);
      // Reached only if nothing was thrown. ADD_FAILURE does not end the test, so the remaining
      // cases still run.
      ADD_FAILURE() << c.message;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

// A training paused at every epoch and continued each time ends with the files of one
// uninterrupted run.
TEST(TrainPipeline, ARunContinuedFromItsCheckpointsEndsAsOneUninterruptedRun) {
  const TempDir dir;
  write_training_set(make_toy_set(200, 1, standard_band_names()), dir.path() / "train_a.h5");
  write_training_set(make_toy_set(100, 4, standard_band_names()), dir.path() / "train_b.h5");
  write_training_set(make_toy_set(60, 2, standard_band_names()), dir.path() / "holdout.h5");
  for (const SurrogateForm form : {SurrogateForm::plain, SurrogateForm::gated}) {
    // The tag gives each form its own folders. With shared ones the gated run would meet the
    // checkpoints of the plain run and be refused.
    const std::string tag = form == SurrogateForm::gated ? "gated_" : "";
    SCOPED_TRACE(tag + "form");
    PipelineOptions whole = miniature(dir.path());
    whole.form = form;
    whole.bands = {"SDSS_g", "SDSS_r"};
    // Putting SDSS_r in its own group leaves SDSS_g to a second light-curve network, so the pauses
    // also fall between networks of the same kind.
    whole.lc_groups = {{"SDSS_r"}};
    whole.out_dir = dir.path() / (tag + "whole");
    run_pipeline(whole);

    // The copy differs from the uninterrupted run only in its folders and time limit, none of
    // which may affect the weights.
    PipelineOptions paused = whole;
    paused.out_dir = dir.path() / (tag + "paused");
    paused.checkpoint_dir = dir.path() / (tag + "checkpoints");
    paused.time_limit = std::chrono::seconds(0);  // pause after every epoch
    int pauses = 0;
    // The bound of 100 ends the loop if a run never gets past its checkpoint. Exceptions other
    // than TrainingPaused are not caught here and fail the test.
    for (bool done = false; !done && pauses < 100;) {
      try {
        run_pipeline(paused);
        done = true;
      } catch (const TrainingPaused& e) {
        ++pauses;
        // Appending an empty path adds the trailing separator, so the message has to name
        // something inside the checkpoint folder.
        EXPECT_NE(std::string(e.what()).find("epochs; its state is in " + (paused.checkpoint_dir / "").string()),
                  std::string::npos)
            << e.what();
      }
    }
    // The last epoch of a network ends its training without a pause, so each network pauses twice:
    // 4 * (3 - 1) = 8.
    EXPECT_EQ(pauses, 8);  // four networks (two light-curve groups), three epochs each
    for (const char* f : {"SDSS_g_lc.onnx", "SDSS_r_lc.onnx", "SDSS_g_pblum.onnx", "model_r1_r2.onnx"}) {
      // Equal bytes require that everything steering the training survives a pause, not the
      // weights alone.
      EXPECT_EQ(file_text(paused.out_dir / f), file_text(whole.out_dir / f)) << f;
    }
  }
}

TEST(Checkpoint, IdentityAllowsForTheSumsOfAnotherThreadCount) {
  // Fields are separated by bars. The last one describes the data as a row count and two sums,
  // separated by colons.
  const std::string stored =
      "lc|mlp(10,181,3,512)|450|256|0.002|1e-05|0|0|2816000:1234567.8901234567:98765.432109876543";
  // Only the sums may differ, and only by rounding. The accepted case moves them by 5e-10 and
  // 5.8e-11, a few units in the last place of a double; the rejected one moves the first sum by
  // 0.1, about 8e-8 of its value. Row count, options and label must match exactly.
  const struct {
    const char* what;
    std::string current;
    bool same;
  } cases[] = {
      {"the same text", stored, true},
      {"sums rounded otherwise",
       "lc|mlp(10,181,3,512)|450|256|0.002|1e-05|0|0|2816000:1234567.8901234572:98765.432109876601", true},
      {"another sum", "lc|mlp(10,181,3,512)|450|256|0.002|1e-05|0|0|2816000:1234567.9901234567:98765.432109876543",
       false},
      {"one row more", "lc|mlp(10,181,3,512)|450|256|0.002|1e-05|0|0|2816001:1234567.8901234567:98765.432109876543",
       false},
      {"more epochs", "lc|mlp(10,181,3,512)|451|256|0.002|1e-05|0|0|2816000:1234567.8901234567:98765.432109876543",
       false},
      {"another label", "pblum|mlp(10,181,3,512)|450|256|0.002|1e-05|0|0|2816000:1234567.8901234567:98765.432109876543",
       false},
      {"a field less", "lc|mlp(10,181,3,512)|450|256|0.002|1e-05|0|0|2816000:1234567.8901234567", false},
  };
  for (const auto& c : cases) EXPECT_EQ(same_training(stored, c.current), c.same) << c.what;
}

// Rewrites a checkpoint with its identity alone: the file passes the identity check and fails later.
void keep_identity_alone(const fs::path& file) {
  // The archive is loaded in full before the same path is written again, so the identity is
  // carried over exactly as the training stored it.
  torch::serialize::InputArchive full;
  full.load_from(file.string());
  c10::IValue identity;
  full.read("identity", identity);
  torch::serialize::OutputArchive cut;
  cut.write("identity", identity);
  cut.save_to(file.string());
}

TEST(TrainPipeline, RefusesACheckpointOfAnotherTraining) {
  const TempDir dir;
  write_training_set(make_toy_set(200, 1, standard_band_names()), dir.path() / "train_a.h5");
  write_training_set(make_toy_set(100, 4, standard_band_names()), dir.path() / "train_b.h5");
  PipelineOptions first = miniature(dir.path());
  first.holdout_file.clear();
  // Only the light-curve network is trained, so lc_1.pt is the checkpoint that every case below
  // runs into.
  first.pblum.enabled = first.r1r2.enabled = false;
  first.checkpoint_dir = dir.path() / "checkpoints";
  run_pipeline(first);
  // The completed run leaves its checkpoint behind, and the cases rely on that file being there.
  const fs::path file = first.checkpoint_dir / "lc_1.pt";
  const std::string refused = "checkpoint " + file.string() +
                              " belongs to another training (another model, options or data); remove it to start "
                              "this one afresh";
  // The order matters. The first four cases change options only and need the checkpoint intact, so
  // a refused run must leave it as it was. The last two rewrite the file, and keep_identity_alone
  // has to come before the damage because it must still be able to load it.
  const struct {
    const char* what;
    std::function<void(PipelineOptions&)> change;
    std::string message;
  } cases[] = {
      {"more epochs", [](PipelineOptions& o) { o.lc.fit.epochs = 4; }, refused},
      {"other rows", [](PipelineOptions& o) { o.max_rows = 250; }, refused},
      {"another band", [](PipelineOptions& o) { o.bands = {"SDSS_r"}; }, refused},
      {"the gated form", [](PipelineOptions& o) { o.form = SurrogateForm::gated; }, refused},
      {"a file that holds its identity and nothing else", [&](PipelineOptions&) { keep_identity_alone(file); },
       "checkpoint " + file.string() + " cannot be read: "},
      {"a damaged file", [&](PipelineOptions&) { std::ofstream(file) << "not a checkpoint"; },
       "checkpoint " + file.string() + " cannot be read: "},
  };
  for (const auto& c : cases) {
    // Each case starts from the options of the first run, so changes to options do not add up,
    // whereas changes to the file remain.
    PipelineOptions opt = first;
    c.change(opt);
    try {
      run_pipeline(opt);
      ADD_FAILURE() << c.what;
    } catch (const std::runtime_error& e) {
      // Only the beginning is compared, because the text after "cannot be read: " depends on what
      // went wrong while reading.
      EXPECT_EQ(std::string(e.what()).substr(0, c.message.size()), c.message) << c.what;
    }
  }
}

}  // namespace
