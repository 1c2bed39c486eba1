// cbfit-model-files: rewrites existing model files without retraining.
//   metadata  measures each light-curve model's error on a held-out set and writes the error terms
//             and every model's validity box into the files' metadata
//   fold      rewrites files whose direction features are separate nodes into the folded form,
//             each checked against its old graph on random inputs before it is replaced
//   corners   writes the hard-corner section of ACCURACY.md from held-out sets of corner designs
//   depths    model against synthesised flux at the two conjunctions, set by set
//   pca       truncation error of a per-band principal-component basis, by number of components
//   spot-free what the files make up: unused spot inputs varied, and the asymmetry of spot-free curves
//   error-scale how far one held-out set's error departs from the stated factor: the spread of the
//             per-set scale, and its log-normal fit
#include <onnxruntime_cxx_api.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <numeric>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "held_out_errors.h"
#include "model_file.h"
#include "model_metadata.h"
#include "ort_runner.h"
#include "spot_free_checks.h"
#include "training_set.h"
#include "util/command_line.h"

namespace {

namespace fs = std::filesystem;
using namespace cbfit::train;
using cbfit::command_line::Grammar;
using cbfit::command_line::Options;
using cbfit::command_line::UsageError;
using cbfit::command_line::whole_number;

// The defaults quoted in this text (0.99 for --share, 4096 check rows, 8 variations) are typed by
// hand beside the literals in the take_or calls below, so a changed default has to be changed in
// both places. The file layouts described for --sets, --cross and --out likewise follow the code
// that writes them.
constexpr const char* kUsage = R"(usage:
  cbfit-model-files metadata --models DIR --holdout FILE [--share X]
      every <band>_lc.onnx: held-out RMS error and the low-rank factor of its error across the grid
      phases (X of the trace, default 0.99); every model: the validity box
  cbfit-model-files fold --models DIR [--check-rows N]
      direction features in separate nodes -> the folded form; each file must give the same outputs
      as before on N random rows (default 4096) within 2e-5
  cbfit-model-files corners --models DIR --holdout FILE --corner NAME=FILE[:DESIGN] ... [--report FILE]
      the uniform held-out set beside the corner sets; the section replaces "## Hard corners" in
      FILE (or is added before its last line), or goes to stdout without --report
  cbfit-model-files depths --models DIR --set FILE --band B
      per set: the flux at phase 0 (primary minimum) and at the secondary minimum (mean of grid
      phases 49/99 and 50/99), model and synthesised, and the model's error in their difference
  cbfit-model-files pca --basis FILE[,FILE...] --test FILE[,FILE...] [--components 8,16,...]
      per band and number of components K: median, p99 and maximum of |F0 - its projection| over
      the test sets' phases, F0 = (F - l3) / (1 - l3), the basis from the basis sets' curves
  cbfit-model-files pca --models DIR --test FILE[,FILE...]
      the same for the basis inside each <band>_lc.onnx of DIR (its mean and components)
  cbfit-model-files error-scale --models DIR --holdout FILE [--sets FILE] [--cross FILE]
      per band: the per-set scale of the error e (model - synthesised flux on the grid) against
      the factor F of the file's metadata, t^2 = e^T (F F^T)^+ e / k (Mahalanobis form) and
      t^2 = |e|^2 / trace(F F^T) (trace form): their 16/50/84 % points, and the log-normal fit of
      the Mahalanobis t: mean and sd of ln t, and the sd less the part the k-dimensional estimate
      adds by chance (var ln t - 1 / (2 k)); --sets FILE: the Mahalanobis t of every set and
      band (a CSV table, one row per set); --cross FILE: the correlation of the errors of every
      pair of bands, sum e_b . e_c / sqrt(sum |e_b|^2 sum |e_c|^2) over the sets (a CSV matrix)
  cbfit-model-files joint-factor --models DIR --holdout FILE --out FILE [--share X]
      one factor J of the errors of all bands together (stacked, 100 phases per band): J J^T ~
      their joint second moment, keeping X of its trace (default 0.99); written as JSON
      {"phases": 100, "rank": K, "bands": {"<band>": [100 x K numbers, row-major]}}
  cbfit-model-files spot-free --models DIR --set FILE [--variations N] [--bands A,B,...]
      per band: each set's curve with radius 0 against N rows (default 8) whose unused spot inputs
      are redrawn (radius 0, or relteff 1): the largest change over sets and its median over sets;
      the spot-free curves' |F(k) - F(99 - k)| p99 and maximum; the largest change of l1 and l2
)";

// Every option takes a value; --corner may repeat.
Grammar model_files_grammar() {
  Grammar g;
  g.missing_value = "{}: missing value";
  g.repeat_replaces = false;
  g.missing_option = "missing {}";
  return g;
}

// A positive number given for `option`; anything else is a usage error naming the option.
double positive_number(const std::string& option, const std::string& text) {
  const std::optional<double> v = whole_number(text);
  // The test is written as !(v > 0) rather than v <= 0 so that a NaN is refused too, since every
  // ordered comparison with NaN is false.
  if (!v || !(*v > 0.0)) throw UsageError(option + ": '" + text + "' is not a positive number");
  return *v;
}

// Lists the entries of dir whose names end in suffix. Directory iteration has no defined order, so
// the paths are sorted; the bands then come out in the same order in each table, and two runs can
// be compared line by line.
std::vector<fs::path> model_files(const fs::path& dir, const std::string& suffix) {
  if (!fs::is_directory(dir)) throw std::runtime_error(dir.string() + ": not a directory");
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    // The strict size test leaves out a file named exactly like the suffix, so band_of does not
    // yield an empty band for a listed file. It also keeps the subtraction in compare from
    // wrapping below zero.
    if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
      files.push_back(e.path());
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

// Cuts the suffix off by length alone: "V_lc.onnx" with "_lc.onnx" gives "V". The caller must pass
// the suffix the file was listed with, as the ending is not checked again here.
std::string band_of(const fs::path& file, const std::string& suffix) {
  const std::string name = file.filename().string();
  return name.substr(0, name.size() - suffix.size());
}

// Works file by file: errors on the held-out set, the factor from all sets, the check by halves,
// then the metadata. An exception part way leaves the files already handled with their new
// metadata and the rest as they were.
int run_metadata(Options flags) {
  const fs::path models = flags.take("--models");
  const fs::path holdout_file = flags.take("--holdout");
  const double share = positive_number("--share", flags.take_or("--share", "0.99"));
  // flux_error_model refuses such a share as well, but testing it here reports a usage error
  // before the held-out set is read and a model is run.
  if (share > 1.0) throw UsageError("--share: at most 1");
  flags.reject_rest();
  const TrainingSet holdout = read_training_set(holdout_file);
  Ort::Env env(ORT_LOGGING_LEVEL_ERROR, "cbfit-model-files");
  std::cout << "band,rms,rank,captured,halves_captured_a_on_b,halves_captured_b_on_a\n";
  for (const fs::path& file : model_files(models, "_lc.onnx")) {
    const std::string band = band_of(file, "_lc.onnx");
    const std::vector<double> errors = flux_errors(env, file, holdout, band);
    const FluxErrorModel model = flux_error_model(errors, share);
    // The directions measured on one half of the sets, tried on the other half.
    const std::size_t half = holdout.rows / 2 * kPhases;
    // The row count is halved before it is multiplied by kPhases, so the cut falls between two
    // sets: 5 sets give 2 sets (200 values) and 3 sets (300 values). At least two sets are needed,
    // because second_moment throws on an empty half.
    const std::span<const double> all(errors);
    // Both factors serve the printed check alone; the one stored in the file is measured on all
    // sets. If a's directions capture much less of the second half than model.captured states, the
    // factor follows chance features of its sets rather than the model's general error.
    const FluxErrorModel a = flux_error_model(all.subspan(0, half), share);
    const FluxErrorModel b = flux_error_model(all.subspan(half), share);
    std::cout << band << ',' << decimal_text(model.rms) << ',' << model.rank << ',' << decimal_text(model.captured)
              << ',' << decimal_text(captured_share(a, all.subspan(half))) << ','
              << decimal_text(captured_share(b, all.subspan(0, half))) << '\n';
    cbfit::onnx_export::set_metadata(file, model_metadata(ModelFamily::light_curve, &model));
  }
  for (const fs::path& file : model_files(models, "_pblum.onnx")) {
    cbfit::onnx_export::set_metadata(file, model_metadata(ModelFamily::light_fraction, nullptr));
  }
  const fs::path radius = models / "model_r1_r2.onnx";
  // The radius model has a fixed name and may be absent, in which case it is passed over. The two
  // loops above likewise do nothing for a family with no files in the directory.
  if (fs::exists(radius)) cbfit::onnx_export::set_metadata(radius, model_metadata(ModelFamily::radius, nullptr));
  return 0;
}

// Goes through all .onnx files, whatever their family. A file is left alone if it is folded
// already or has no direction part, so the command can be repeated after a failure and takes up
// the files still to be done.
int run_fold(Options flags) {
  const fs::path models = flags.take("--models");
  const auto rows = static_cast<std::int64_t>(positive_number("--check-rows", flags.take_or("--check-rows", "4096")));
  flags.reject_rest();
  constexpr double kTolerance = 2e-5;
  Ort::Env env(ORT_LOGGING_LEVEL_ERROR, "cbfit-model-files");
  // A fixed seed makes the check repeatable. The generator runs on from file to file, so a file's
  // random rows also depend on which files were converted before it.
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> u(0.0F, 1.0F);
  for (const fs::path& file : model_files(models, ".onnx")) {
    if (cbfit::onnx_export::is_folded(file)) continue;
    const cbfit::onnx_export::FeedForwardNet net = cbfit::onnx_export::read_onnx(file);
    if (!net.direction) continue;
    // The inputs are drawn from [0, 1), n_in to a row, and the same buffer goes through both
    // graphs, so a difference in the outputs comes from the graphs and not from the data.
    std::vector<float> input(static_cast<std::size_t>(rows * net.n_in));
    for (float& v : input) v = u(rng);
    const std::vector<float> before = OrtRunner(env, file).run(input, rows, net.n_in);
    // The trial file stands beside the original, which keeps the later rename within one
    // directory. Its name ends in ".onnx.folded", so a trial left behind by an interrupted run is
    // not listed as a model next time.
    const fs::path trial = fs::path(file) += ".folded";
    cbfit::onnx_export::replace_file(trial, cbfit::onnx_export::serialize_onnx(net));
    const std::vector<float> after = OrtRunner(env, trial).run(input, rows, net.n_in);
    double worst = 0.0;
    for (std::size_t i = 0; i < before.size(); ++i)
      worst = std::max(worst, std::abs(double{after[i]} - double{before[i]}));
    // One output value out of tolerance is enough to reject the file. The trial is removed and the
    // original stays untouched; files converted earlier in the loop keep their new form.
    if (!(worst <= kTolerance)) {
      fs::remove(trial);
      throw std::runtime_error(file.string() + ": the folded graph differs from the old one by " + sci(worst));
    }
    // The original is replaced here and not before, once the folded graph has been run and
    // compared. Moving this above the check would lose the old graph when the two disagree.
    fs::rename(trial, file);
    std::cout << file.filename().string() << ": folded, largest difference on " << rows << " random rows " << sci(worst)
              << '\n';
  }
  return 0;
}

// Builds the section first and touches the report last, so a model or set that cannot be read
// leaves the report unchanged.
int run_corners(Options flags) {
  const fs::path models = flags.take("--models");
  const TrainingSet uniform = read_training_set(flags.take("--holdout"));
  std::vector<NamedSet> corners;
  for (const std::string& corner_option : flags.take_all("--corner")) {
    // The name ends at the first '=' and the file at the first ':' after it. "hot=a.set:grid"
    // gives the name "hot", the file "a.set" and the design "grid"; without a colon the design is
    // empty and substr(0, npos) takes the whole rest. A file path given here therefore cannot
    // contain a colon.
    const auto eq = corner_option.find('=');
    if (eq == std::string::npos) throw UsageError("--corner " + corner_option + ": expected NAME=FILE[:DESIGN]");
    const std::string rest = corner_option.substr(eq + 1);
    const auto colon = rest.find(':');
    corners.push_back({corner_option.substr(0, eq), colon == std::string::npos ? "" : rest.substr(colon + 1),
                       read_training_set(rest.substr(0, colon))});
  }
  if (corners.empty()) throw UsageError("corners: give at least one --corner NAME=FILE");
  const std::string report = flags.take_or("--report", "");
  flags.reject_rest();
  std::vector<std::string> bands;
  for (const fs::path& file : model_files(models, "_lc.onnx")) bands.push_back(band_of(file, "_lc.onnx"));
  Ort::Env env(ORT_LOGGING_LEVEL_ERROR, "cbfit-model-files");
  const std::string section = hard_corner_section(env, models, uniform, corners, bands);
  if (report.empty()) {
    std::cout << section;
    return 0;
  }
  // The whole report is read into memory and written back in one piece, because the new section
  // may be longer or shorter than the one it replaces.
  std::ifstream in(report);
  if (!in) throw std::runtime_error(report + ": cannot read the report");
  std::stringstream text;
  text << in.rdbuf();
  std::string md = text.str();
  const auto start = md.find("## Hard corners\n");
  if (start != std::string::npos) {
    // The old section runs to the next "## " heading or to the "All goals met" line, whichever
    // comes first. npos is the largest value of its type, so min ignores a mark that was not found
    // and gives npos when both are missing, which means up to the end of the text.
    auto end = md.find("\n## ", start + 1);
    const auto verdict = md.find("\nAll goals met", start + 1);
    end = std::min(end, verdict);
    // The erased span includes the newline at end: with start 500 and end 900 it covers 401
    // characters, and the next heading then begins at 500. The inserted section therefore has to
    // bring its own final newline, or the heading would run on from its last line.
    md.erase(start, end == std::string::npos ? std::string::npos : end + 1 - start);
    md.insert(start, section);
  } else {
    // A report without the section gets it just before the last "All goals met", or at its very
    // end if that text does not occur. The next run then finds the heading and takes the branch
    // above.
    const auto verdict = md.rfind("All goals met");
    md.insert(verdict == std::string::npos ? md.size() : verdict, section);
  }
  cbfit::onnx_export::replace_file(report, md);
  return 0;
}

// Runs the model once over the whole set, then prints one row per set. The model's flux is not
// returned by flux_errors, so it is rebuilt from the synthesised flux and the error.
int run_depths(Options flags) {
  const fs::path models = flags.take("--models");
  const TrainingSet set = read_training_set(flags.take("--set"));
  const std::string band = flags.take("--band");
  flags.reject_rest();
  Ort::Env env(ORT_LOGGING_LEVEL_ERROR, "cbfit-model-files");
  const std::vector<double> err = flux_errors(env, models / (band + "_lc.onnx"), set, band);
  // The search result is used without a test against end() because flux_errors has already thrown
  // if the set lacks this band. The two lines must stay in this order.
  const auto b = static_cast<std::size_t>(std::find(set.bands.begin(), set.bands.end(), band) - set.bands.begin());
  std::cout << "q,t1,incl,t2_t1,f,l3,model_primary,synth_primary,model_secondary,synth_secondary,"
               "model_minus_synth_depth_difference\n";
  for (std::size_t r = 0; r < set.rows; ++r) {
    const auto at = [&](std::size_t k) { return set.flux_at(r, b, k); };
    // flux_errors gives model minus synthesised flux, so adding it to the synthesised value
    // returns the model's own flux. A change of sign there would have to be followed here.
    const auto model = [&](std::size_t k) { return at(k) + err[r * kPhases + k]; };
    const double mp = model(0), sp = at(0);
    // Phase 0.5 is not on the grid: it lies midway between 49/99 (0.4949) and 50/99 (0.5051), so
    // the mean of the two neighbours stands for it.
    const double ms = (model(49) + model(50)) / 2, ss = (at(49) + at(50)) / 2;
    // The last column compares the difference between the minima, so an offset common to both
    // cancels. With model fluxes 0.80 and 1.00 against 0.81 and 0.99 it is -0.20 - (-0.18) =
    // -0.02: the model puts the primary minimum 0.02 lower relative to the secondary than the
    // synthesis does.
    std::cout << set.input(r, 0) << ',' << set.input(r, 1) << ',' << set.input(r, 2) << ',' << set.input(r, 3) << ','
              << set.input(r, 4) << ',' << set.input(r, 9) << ',' << decimal_text(mp) << ',' << decimal_text(sp) << ','
              << decimal_text(ms) << ',' << decimal_text(ss) << ',' << decimal_text((mp - ms) - (sp - ss)) << '\n';
  }
  return 0;
}

// Reads a comma-separated list of files as one set, in the order given. Empty entries are skipped,
// so "a,,b" reads two files, while a list with no name left in it is a usage error.
TrainingSet read_joined(const std::string& list) {
  std::vector<TrainingSet> parts;
  std::istringstream s(list);
  for (std::string f; std::getline(s, f, ',');) {
    if (!f.empty()) parts.push_back(read_training_set(f));
  }
  if (parts.empty()) throw UsageError("no file in '" + list + "'");
  // The pointers are collected in a second loop, after parts has its final size; push_back may
  // move the elements, and addresses taken while reading would then dangle.
  std::vector<const TrainingSet*> pointers;
  for (const TrainingSet& p : parts) pointers.push_back(&p);
  return concatenate(pointers);
}

// The curve without third light, F0 = (F - l3) / (1 - l3), of row r and band b.
std::vector<double> curve_without_l3(const TrainingSet& set, std::size_t r, std::size_t b) {
  std::vector<double> f0(kPhases);
  // Column 9 of a set's inputs is the third light, the same column run_depths prints as l3. It
  // must be below 1 for the division. For example, F = 0.9 with l3 = 0.2 gives (0.9 - 0.2) / 0.8 =
  // 0.875.
  const double l3 = set.input(r, 9);
  for (std::size_t k = 0; k < kPhases; ++k) f0[k] = (set.flux_at(r, b, k) - l3) / (1.0 - l3);
  return f0;
}

// Truncation by the basis stored in each light-curve file: rows of basis_matrix are orthogonal
// (scaled principal components), basis_offset the mean curve.
int run_shipped_pca(const fs::path& models, const TrainingSet& test) {
  std::cout << "band,components,median,p99,max\n";
  for (const fs::path& file : model_files(models, "_lc.onnx")) {
    const std::string band = band_of(file, "_lc.onnx");
    const auto it = std::find(test.bands.begin(), test.bands.end(), band);
    if (it == test.bands.end()) throw std::runtime_error("the test sets have no band \"" + band + "\"");
    // The column is looked up by name for each file, so the test sets may hold their bands in
    // another order than the files, or hold more of them.
    const auto b = static_cast<std::size_t>(it - test.bands.begin());
    const auto basis = cbfit::onnx_export::read_initializer(file, "basis_matrix");
    const auto offset = cbfit::onnx_export::read_initializer(file, "basis_offset");
    if (basis.dims.size() != 2 || basis.dims[1] != static_cast<std::int64_t>(kPhases) ||
        offset.values.size() != kPhases) {
      throw std::runtime_error(file.string() + ": basis is not K x 100");
    }
    const auto k = static_cast<std::size_t>(basis.dims[0]);
    // The stored rows are orthogonal but not of unit length, so their squared lengths are needed
    // to turn a dot product into a projection. run_pca needs no such division, as its eigenvectors
    // are unit vectors.
    std::vector<double> norm2(k, 0.0);
    for (std::size_t c = 0; c < k; ++c) {
      for (std::size_t i = 0; i < kPhases; ++i)
        norm2[c] += double{basis.values[c * kPhases + i]} * basis.values[c * kPhases + i];
    }
    std::vector<double> err;
    for (std::size_t r = 0; r < test.rows; ++r) {
      std::vector<double> residual = curve_without_l3(test, r, b);
      for (std::size_t i = 0; i < kPhases; ++i) residual[i] -= offset.values[i];
      // The coefficients are taken from this untouched copy while residual shrinks, so a
      // component's coefficient does not depend on those removed before it.
      const std::vector<double> centred = residual;
      for (std::size_t c = 0; c < k; ++c) {
        double dot = 0.0;
        for (std::size_t i = 0; i < kPhases; ++i) dot += centred[i] * basis.values[c * kPhases + i];
        for (std::size_t i = 0; i < kPhases; ++i) residual[i] -= dot / norm2[c] * basis.values[c * kPhases + i];
      }
      // The phases of all test sets go into one pool, so the median and p99 are over rows x 100
      // single deviations, not over one figure per set.
      for (const double e : residual) err.push_back(std::abs(e));
    }
    const ErrorStats st = error_stats(std::move(err));
    std::cout << band << ',' << k << ',' << sci(st.median) << ',' << sci(st.p99) << ',' << sci(st.max) << '\n';
  }
  return 0;
}

// Has two forms, chosen by --models. With it the bases stored in the files are measured; without
// it a basis is computed from the --basis sets. In the first form just --models and --test are
// taken, so other options remain for reject_rest.
int run_pca(Options flags) {
  if (flags.has("--models")) {
    const fs::path models = flags.take("--models");
    const TrainingSet test = read_joined(flags.take("--test"));
    flags.reject_rest();
    return run_shipped_pca(models, test);
  }
  const TrainingSet basis_set = read_joined(flags.take("--basis"));
  const TrainingSet test = read_joined(flags.take("--test"));
  std::vector<std::size_t> sizes;
  {
    std::istringstream s(flags.take_or("--components", "8,12,16,24,32,40,48,64"));
    for (std::string k; std::getline(s, k, ',');) {
      sizes.push_back(static_cast<std::size_t>(positive_number("--components", k)));
    }
  }
  flags.reject_rest();
  // One band index b serves both sets below, so their band lists must agree in order as well as in
  // content.
  if (test.bands != basis_set.bands) throw std::runtime_error("basis and test sets have different bands");
  std::cout << "band,components,median,p99,max\n";
  for (std::size_t b = 0; b < basis_set.bands.size(); ++b) {
    // Gathers the band's curves, sets x 100 row by row, together with their mean. The same mean is
    // later taken off the test curves, since it belongs to the basis and not to the sets being
    // tested.
    std::vector<double> mean(kPhases, 0.0), curves;
    for (std::size_t r = 0; r < basis_set.rows; ++r) {
      const auto f0 = curve_without_l3(basis_set, r, b);
      curves.insert(curves.end(), f0.begin(), f0.end());
      for (std::size_t k = 0; k < kPhases; ++k) mean[k] += f0[k] / static_cast<double>(basis_set.rows);
    }
    // The sum is not divided by the number of sets: that would scale the eigenvalues and leave the
    // eigenvectors, which are all that is used here, unchanged.
    std::vector<double> cov(kPhases * kPhases, 0.0);
    for (std::size_t r = 0; r < basis_set.rows; ++r) {
      for (std::size_t i = 0; i < kPhases; ++i) {
        for (std::size_t j = 0; j < kPhases; ++j) {
          cov[i * kPhases + j] += (curves[r * kPhases + i] - mean[i]) * (curves[r * kPhases + j] - mean[j]);
        }
      }
    }
    // One decomposition per band is enough for all sizes: the vectors come ordered by falling
    // eigenvalue, so the basis of K components is simply the first K columns.
    const SymmetricEigen eig = symmetric_eigen(cov, kPhases);
    for (const std::size_t k : sizes) {
      std::vector<double> err;
      for (std::size_t r = 0; r < test.rows; ++r) {
        std::vector<double> c = curve_without_l3(test, r, b);
        for (std::size_t i = 0; i < kPhases; ++i) c[i] -= mean[i];
        std::vector<double> residual = c;
        // There are no more than 100 directions to remove, so a larger K gives the figures of the
        // full basis, though the printed row still carries the number asked for.
        for (std::size_t v = 0; v < std::min(k, kPhases); ++v) {
          double dot = 0.0;
          for (std::size_t i = 0; i < kPhases; ++i) dot += c[i] * eig.vectors[i * kPhases + v];
          for (std::size_t i = 0; i < kPhases; ++i) residual[i] -= dot * eig.vectors[i * kPhases + v];
        }
        for (const double e : residual) err.push_back(std::abs(e));
      }
      const ErrorStats st = error_stats(std::move(err));
      std::cout << basis_set.bands[b] << ',' << k << ',' << sci(st.median) << ',' << sci(st.p99) << ',' << sci(st.max)
                << '\n';
    }
  }
  return 0;
}

int run_spot_free(Options flags) {
  const fs::path models = flags.take("--models");
  const TrainingSet set = read_training_set(flags.take("--set"));
  const int variations = static_cast<int>(positive_number("--variations", flags.take_or("--variations", "8")));
  std::vector<std::string> bands;
  {
    std::istringstream s(flags.take_or("--bands", "all"));
    for (std::string b; std::getline(s, b, ',');) bands.push_back(b);
  }
  flags.reject_rest();
  // "all" has its special meaning when it stands alone; in a list such as "all,V" it is treated as
  // the name of a band.
  if (bands == std::vector<std::string>{"all"}) bands = set.bands;
  Ort::Env env(ORT_LOGGING_LEVEL_ERROR, "cbfit-model-files");
  std::cout << "band,flux_change_max,flux_change_median,asymmetry_p99,asymmetry_max,fraction_change_max\n";
  for (const std::string& band : bands) {
    const SpotFreeFigures f = spot_free_figures(env, models, set, band, variations);
    std::cout << band << ',' << sci(f.flux_change_max) << ',' << sci(f.flux_change_median) << ','
              << sci(f.asymmetry_p99) << ',' << sci(f.asymmetry_max) << ',' << sci(f.fraction_change_max) << '\n';
  }
  return 0;
}

// The p-quantile (0..1) of `values` by linear interpolation between ranks.
double quantile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const double at = p * static_cast<double>(values.size() - 1);
  const auto low = static_cast<std::size_t>(at);
  // At p = 1 low is already the last index; the bound keeps high from passing the end.
  const std::size_t high = std::min(low + 1, values.size() - 1);
  return values[low] + (at - static_cast<double>(low)) * (values[high] - values[low]);
}

// Depends on the factor that the metadata command stores in each file and stops at a file without
// one. All bands are measured on the same held-out rows in the same order, which lets the two
// optional tables pair sets across bands by index.
int run_error_scale(Options flags) {
  const fs::path models = flags.take("--models");
  const TrainingSet holdout = read_training_set(flags.take("--holdout"));
  const std::string sets_file = flags.take_or("--sets", "");
  const std::string cross_file = flags.take_or("--cross", "");
  flags.reject_rest();
  Ort::Env env(ORT_LOGGING_LEVEL_ERROR, "cbfit-model-files");
  std::vector<std::string> names;
  std::vector<std::vector<double>> per_set;     // per band, per set
  std::vector<std::vector<double>> all_errors;  // per band, sets x 100
  std::cout << "band,rank,sets,mahalanobis_t_q16,mahalanobis_t_median,mahalanobis_t_q84,trace_t_q16,trace_t_median,"
               "trace_t_q84,ln_t_mean,ln_t_sd,ln_t_sd_less_chance\n";
  for (const fs::path& file : model_files(models, "_lc.onnx")) {
    const std::string band = band_of(file, "_lc.onnx");
    std::string factor_text;
    for (const auto& [key, value] : cbfit::onnx_export::read_metadata(file))
      if (key == cbfit::kFluxErrorFactorKey) factor_text = value;
    if (factor_text.empty()) throw std::runtime_error(file.string() + ": states no flux error factor");
    const nlohmann::json stated = nlohmann::json::parse(factor_text);
    const auto k = stated.at("rank").get<std::size_t>();
    const auto factor = stated.at("factor").get<std::vector<double>>();
    // The factor is stored row by row, a phase to a row, so the entry for phase i and column c is
    // factor[i * k + c]. The size test guards that indexing below.
    if (factor.size() != kPhases * k) throw std::runtime_error(file.string() + ": the factor is not 100 x rank");
    // The columns are orthogonal: (F F^T)^+ = sum_c F_c F_c^T / |F_c|^4.
    std::vector<double> norm2(k, 0.0);
    for (std::size_t i = 0; i < kPhases; ++i)
      for (std::size_t c = 0; c < k; ++c) norm2[c] += factor[i * k + c] * factor[i * k + c];
    const double trace = std::accumulate(norm2.begin(), norm2.end(), 0.0);
    const std::vector<double> errors = flux_errors(env, file, holdout, band);
    std::vector<double> mahalanobis, traced, log_t;
    for (std::size_t r = 0; r < holdout.rows; ++r) {
      const double* e = &errors[r * kPhases];
      double quad = 0.0, e2 = 0.0;
      for (std::size_t c = 0; c < k; ++c) {
        double dot = 0.0;
        for (std::size_t i = 0; i < kPhases; ++i) dot += factor[i * k + c] * e[i];
        // One term of the pseudo-inverse: the dot product squared over |F_c|^4. An error equal to
        // the column itself has dot = |F_c|^2 and adds exactly 1; with |F_c|^2 = 4 and dot = 6 the
        // term is 36 / 16 = 2.25.
        quad += dot * dot / (norm2[c] * norm2[c]);
      }
      for (std::size_t i = 0; i < kPhases; ++i) e2 += e[i] * e[i];
      // Dividing by k makes t = 1 the size the factor states: an error that is the plain sum of
      // all columns gives quad = k. The part of the error outside the columns' span does not enter
      // here, but it does enter the trace form in the next line.
      mahalanobis.push_back(std::sqrt(quad / static_cast<double>(k)));
      traced.push_back(std::sqrt(e2 / trace));
      log_t.push_back(std::log(mahalanobis.back()));
    }
    names.push_back(band);
    per_set.push_back(mahalanobis);
    // The full errors are kept just for the cross table, so without --cross the memory for sets x
    // 100 values per band is not held through the run.
    if (!cross_file.empty()) all_errors.push_back(errors);
    const double n = static_cast<double>(log_t.size());
    const double mean = std::accumulate(log_t.begin(), log_t.end(), 0.0) / n;
    double var = 0.0;
    // This is the sample variance with n - 1 in the denominator, so it needs at least two sets.
    for (const double v : log_t) var += (v - mean) * (v - mean) / (n - 1.0);
    // ln t of a chi-square estimate with k degrees of freedom varies by about 1 / (2 k) on its own.
    const double chance = 1.0 / (2.0 * static_cast<double>(k));
    // For k = 10 the chance part is 1 / 20 = 0.05, so a variance of 0.09 leaves sqrt(0.04) = 0.2.
    // A variance below the chance part would put a negative number under the root; max turns that
    // into a spread of 0.
    std::cout << band << ',' << k << ',' << holdout.rows << ',' << decimal_text(quantile(mahalanobis, 0.16)) << ','
              << decimal_text(quantile(mahalanobis, 0.5)) << ',' << decimal_text(quantile(mahalanobis, 0.84)) << ','
              << decimal_text(quantile(traced, 0.16)) << ',' << decimal_text(quantile(traced, 0.5)) << ','
              << decimal_text(quantile(traced, 0.84)) << ',' << decimal_text(mean) << ','
              << decimal_text(std::sqrt(var)) << ',' << decimal_text(std::sqrt(std::max(0.0, var - chance))) << '\n';
  }
  if (!cross_file.empty()) {
    std::ofstream out(cross_file);
    if (!out) throw std::runtime_error(cross_file + ": cannot write");
    out << "band";
    for (const std::string& name : names) out << ',' << name;
    out << '\n';
    const auto dot = [](const std::vector<double>& a, const std::vector<double>& b) {
      return std::inner_product(a.begin(), a.end(), b.begin(), 0.0);
    };
    // The means are not subtracted, so a bias shared by two bands counts as correlation. The
    // diagonal is 1 up to rounding, and the matrix is symmetric.
    for (std::size_t b = 0; b < names.size(); ++b) {
      out << names[b];
      for (std::size_t c = 0; c < names.size(); ++c)
        out << ','
            << decimal_text(dot(all_errors[b], all_errors[c]) /
                            std::sqrt(dot(all_errors[b], all_errors[b]) * dot(all_errors[c], all_errors[c])));
      out << '\n';
    }
    if (!out) throw std::runtime_error(cross_file + ": cannot write");
  }
  if (!sets_file.empty()) {
    std::ofstream out(sets_file);
    if (!out) throw std::runtime_error(sets_file + ": cannot write");
    for (std::size_t b = 0; b < names.size(); ++b) out << (b ? "," : "") << names[b];
    out << '\n';
    // The rows follow the order of the held-out file and carry no set number, so a reader matches
    // them to sets by position.
    for (std::size_t r = 0; r < holdout.rows; ++r) {
      for (std::size_t b = 0; b < names.size(); ++b) out << (b ? "," : "") << decimal_text(per_set[b][r]);
      out << '\n';
    }
    if (!out) throw std::runtime_error(sets_file + ": cannot write");
  }
  return 0;
}

// Stacks the errors of all bands of a set into one long row, so that the factor also describes how
// the bands err together. The bands follow the sorted file names, and errors[b] belongs to
// names[b] throughout.
int run_joint_factor(Options flags) {
  const fs::path models = flags.take("--models");
  const TrainingSet holdout = read_training_set(flags.take("--holdout"));
  const fs::path out_file = flags.take("--out");
  const double share = positive_number("--share", flags.take_or("--share", "0.99"));
  flags.reject_rest();
  Ort::Env env(ORT_LOGGING_LEVEL_ERROR, "cbfit-model-files");
  std::vector<std::string> names;
  std::vector<std::vector<double>> errors;  // per band, sets x 100
  for (const fs::path& file : model_files(models, "_lc.onnx")) {
    names.push_back(band_of(file, "_lc.onnx"));
    errors.push_back(flux_errors(env, file, holdout, names.back()));
  }
  const std::size_t n = holdout.rows, bands = names.size();
  // The sets' Gram matrix G = X X^T / n (X: sets x 100 bands); the second moment X^T X / n shares
  // its eigenvalues, with factor columns X^T v / sqrt(n).
  std::vector<double> gram(n * n, 0.0);
  // Working with the sets' n x n matrix keeps the eigenproblem independent of the number of bands;
  // the direct second moment would be (100 bands) x (100 bands). The products are symmetric, so
  // the lower triangle is computed and mirrored.
  for (std::size_t a = 0; a < n; ++a)
    for (std::size_t c = 0; c <= a; ++c) {
      double sum = 0.0;
      for (std::size_t b = 0; b < bands; ++b)
        for (std::size_t i = 0; i < kPhases; ++i) sum += errors[b][a * kPhases + i] * errors[b][c * kPhases + i];
      gram[a * n + c] = gram[c * n + a] = sum / static_cast<double>(n);
    }
  // gram is not used again, so it is moved in: symmetric_eigen takes its matrix by value and works
  // in it, and a copy would cost another n x n numbers.
  const SymmetricEigen eig = symmetric_eigen(std::move(gram), n);
  double total = 0.0;
  // Rounding can leave tiny negative eigenvalues where the true value is 0, so they are counted as
  // 0 in the total and in the kept sum.
  for (const double v : eig.values) total += std::max(0.0, v);
  std::size_t k = 0;
  // Takes the largest eigenvalues until their sum reaches the share. With 6, 3, 1 and a share of
  // 0.85 the goal is 8.5: 6 falls short, 9 reaches it, so k = 2 and the captured part is 0.9. The
  // bound k < n ends the loop if rounding keeps the sum just under the goal.
  for (double kept = 0.0; k < n && kept < share * total; ++k) kept += std::max(0.0, eig.values[k]);
  nlohmann::json out;
  out["phases"] = kPhases;
  out["rank"] = k;
  out["captured"] = [&] {
    double kept = 0.0;
    for (std::size_t j = 0; j < k; ++j) kept += eig.values[j];
    return kept / total;
  }();
  for (std::size_t b = 0; b < bands; ++b) {
    std::vector<double> factor(kPhases * k, 0.0);
    // Column j is X^T v_j / sqrt(n), cut here to the 100 phases of one band. Over all bands its
    // squared length is v_j^T G v_j, the eigenvalue itself, so the columns already have their
    // scale and need no factor sqrt(eigenvalue) as in flux_error_model.
    for (std::size_t i = 0; i < kPhases; ++i)
      for (std::size_t j = 0; j < k; ++j) {
        double sum = 0.0;
        for (std::size_t a = 0; a < n; ++a) sum += errors[b][a * kPhases + i] * eig.vectors[a * n + j];
        factor[i * k + j] = sum / std::sqrt(static_cast<double>(n));
      }
    out["bands"][names[b]] = factor;
  }
  std::ofstream file(out_file);
  file << out.dump() << '\n';
  // One test after writing covers a failed open too, because a stream that did not open ignores
  // the output and stays in its failed state.
  if (!file) throw std::runtime_error(out_file.string() + ": cannot write");
  std::cout << "bands " << bands << ", sets " << n << ", rank " << k << " for " << share << " of the trace\n";
  return 0;
}

}  // namespace

// The table ties the word on the command line to its function. A new command needs an entry here
// and a paragraph in kUsage.
int main(int argc, char** argv) {
  return cbfit::command_line::run_commands({"cbfit-model-files", kUsage}, cbfit::command_line::arguments(argc, argv),
                                           model_files_grammar(),
                                           {{"metadata", run_metadata},
                                            {"fold", run_fold},
                                            {"corners", run_corners},
                                            {"depths", run_depths},
                                            {"pca", run_pca},
                                            {"spot-free", run_spot_free},
                                            {"error-scale", run_error_scale},
                                            {"joint-factor", run_joint_factor}},
                                           std::cerr);
}
