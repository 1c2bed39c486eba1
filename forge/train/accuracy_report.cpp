/*
 * Turns a training run into a Markdown record of how accurate its exported networks are. One entry
 * point words the run's options as bullet lines; the other runs the ONNX files in the output
 * directory on the held-out rows, reduces the absolute errors to median, 99th percentile and
 * maximum, and checks them against fixed goals. The exported files must therefore exist before the
 * report is written. Text gathers in one string stream, and one flag collects the verdicts of the
 * tables written. Hand-written sections of an earlier report are read back before that report is
 * replaced.
 */
#include "accuracy_report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string_view>

#include "model_file.h"
#include "ort_runner.h"

namespace cbfit::train {
namespace {

namespace fs = std::filesystem;

// Sections measured by hand go after this heading; a new report keeps them.
constexpr std::string_view kHandMeasuredHeading = "# Measurements added by hand";

// The hand-measured sections of an existing report, from their heading to the end ("" if none).
std::string hand_measured_sections(const fs::path& report) {
  std::ifstream in(report);
  if (!in) return {};
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The newlines on both sides make the heading match only as a whole line, not as words inside a
  // sentence. Adding 1 drops the leading newline, so the kept text starts at the heading and the
  // blank line put before it does not pile up from run to run.
  const auto at = text.find("\n" + std::string(kHandMeasuredHeading) + "\n");
  return at == std::string::npos ? std::string{} : text.substr(at + 1);
}

// Accuracy goals of the shipped surrogates.
constexpr double kLcMedianGoal = 3e-4, kLcP99Goal = 2e-3, kFractionP99Goal = 1e-3;
// The goals paragraph in write_accuracy_report spells these limits out as text, so a change here
// needs the same change there.
constexpr double kRadiusP99Goal = 5e-5, kPotRelativeP99Goal = 5e-5;

// Three table cells without the outer bars; callers write the bar before and after them.
std::string stats_cells(const ErrorStats& s) { return sci(s.median) + " | " + sci(s.p99) + " | " + sci(s.max); }

const char* verdict(bool ok) { return ok ? "yes" : "**no**"; }

// Flattens the model inputs row after row into the float buffer the band networks are run on, one
// block of kParams values per held-out row.
std::vector<float> scaled_inputs(const TrainingSet& set) {
  std::vector<float> rows;
  for (std::size_t r = 0; r < set.rows; ++r) {
    for (const double v : model_input_row(set, r)) rows.push_back(static_cast<float>(v));
  }
  return rows;
}

// Looks the band up by name because its position in the held-out set, which indexes the true
// values, need not be its position in the report's band list.
std::size_t band_in(const TrainingSet& set, const std::string& band) {
  const auto it = std::find(set.bands.begin(), set.bands.end(), band);
  if (it == set.bands.end()) throw std::runtime_error("held-out set has no band \"" + band + "\"");
  return static_cast<std::size_t>(it - set.bands.begin());
}

}  // namespace

// Each piece ends in a newline, so the result can be pasted into a Markdown bullet list and
// followed directly by further bullets.
std::string describe_options(const PipelineOptions& o, std::size_t train_rows, std::size_t radius_rows) {
  const auto family = [](const char* name, const FamilyOptions& f, const std::string& extra) {
    std::ostringstream s;
    s << "- " << name << ": " << (f.enabled ? "" : "(not trained in this run) ") << f.depth << " x " << f.width << " "
      << (f.activation == onnx_export::Activation::kSilu ? "SiLU" : "tanh") << extra << "; Adam " << f.fit.epochs
      << " epochs, batch " << f.fit.batch << ", learning rate " << f.fit.lr << " -> " << f.fit.lr_final << " (cosine)"
      << (f.fit.lbfgs_steps > 0 ? ", then " + std::to_string(f.fit.lbfgs_steps) + " L-BFGS steps" : "")
      << (f.fit.lbfgs_steps > 0 && f.fit.lbfgs_tolerance > 0 ? " (tolerance " + sci(f.fit.lbfgs_tolerance) + ")" : "")
      << (f.fit.loss_power != 1.0 ? "; loss: rows' squared errors to the power " + sci(f.fit.loss_power) : "") << "\n";
    return s.str();
  };
  const auto files = [](const std::vector<fs::path>& list, std::size_t rows) {
    std::ostringstream s;
    // Every list starts with a space, so callers put the colon right before it: files a and b with
    // 500 rows give " `a`, `b`, 500 rows".
    for (std::size_t i = 0; i < list.size(); ++i) s << (i ? ", `" : " `") << list[i].filename().string() << '`';
    s << ", " << rows << " rows";
    return s.str();
  };
  std::ostringstream s;
  // The radius model counts as a user of the main training set only when it has no files of its
  // own; otherwise those are listed on its own line below.
  const bool training_set_used = o.lc.enabled || o.pblum.enabled || (o.r1r2.enabled && o.radius_train_files.empty());
  s << "- training set:" << (training_set_used ? files(o.train_files, train_rows) : " not used in this run")
    << "; seed " << o.seed << ", " << o.threads << " threads\n";
  // Groups {g, r} and {i} give "; networks of their own for g+r, for i"; with no groups the string
  // stays empty and adds nothing.
  std::string groups;
  for (const auto& group : o.lc_groups) {
    groups += groups.empty() ? "; networks of their own for " : ", for ";
    for (std::size_t i = 0; i < group.size(); ++i) groups += (i ? "+" : "") + group[i];
  }
  s << family("light curves", o.lc, ", " + std::to_string(o.pca_components) + " PCA coefficients per band" + groups);
  s << family("light fractions", o.pblum, "");
  if (o.form == SurrogateForm::gated) {
    s << "- form of the light-curve and light-fraction networks: gated (a spot-free network and a spot network "
         "times (1 - cos radius)(relteff - 1), each of the size above; spot-free curves mirrored about phase 0)\n";
  }
  std::string radius_extra = o.radius_pot_weight != 1.0 ? ", pot weighted " + sci(o.radius_pot_weight) : "";
  if (!o.radius_train_files.empty()) radius_extra += ", on its own sets:" + files(o.radius_train_files, radius_rows);
  s << family("radius model", o.r1r2, radius_extra);
  return s.str();
}

namespace {

// Where the physics of a model-atmosphere synthesis comes from, one line per choice that reads a
// published table (nothing for the grey atmosphere and law).
std::vector<std::string> physics_references(const std::vector<std::string>& physics) {
  const auto has = [&](const std::string& item) { return std::ranges::find(physics, item) != physics.end(); };
  std::vector<std::string> lines;
  if (has("atmosphere=wd2003")) {
    lines.emplace_back(
        "normal intensities: each band's blackbody times the model-over-blackbody ratio of Wilson-Devinney's "
        "Kurucz-based tables at [M/H] = 0 (Van Hamme & Wilson 2003); bands the tables lack interpolated in "
        "effective wavelength between the bands they hold");
  }
  if (has("ld_table=cs2022")) {
    lines.emplace_back(
        "limb darkening: power-2 law, coefficients of Claret & Southworth 2022, A&A 664, A128 (ATLAS, [M/H] = 0, "
        "vturb 2 km/s) in local temperature and log g; ZTF g r i take SDSS g r i as proxies");
  }
  if (has("ld_table=ck2004")) {
    lines.emplace_back(
        "limb darkening: square-root law, PHOEBE's legacy coefficients from Castelli & Kurucz 2004 intensities "
        "(Prsa & Zwitter 2005)");
  }
  // The log g note goes with the table-based choices above, so purely grey physics yields no lines
  // at all.
  if (!lines.empty()) {
    lines.emplace_back(
        "log g: the Roche surface gravity at the stated total mass and period (Kepler's third law); bolometric "
        "quantities (gravity darkening, reflection) as in the grey physics");
  }
  return lines;
}

}  // namespace

fs::path write_accuracy_report(Ort::Env& env, const TrainingSet& holdout, const ReportContext& ctx) {
  const auto n = static_cast<std::int64_t>(holdout.rows);
  // Stops before any network is run or file touched, since error statistics need at least one row.
  if (n == 0) throw std::runtime_error("held-out set has no completed rows");
  const std::vector<float> inputs = scaled_inputs(holdout);
  std::ostringstream md;
  md << "# Surrogate accuracy on the held-out set\n\n"
     << "Written by `cbfit-train`. Every figure comes from running the exported ONNX files with ONNX Runtime "
        "on "
     << n
     << " held-out parameter sets that training never saw. Errors are absolute (flux in units of "
        "the normalised light curve, light fractions as fractions), except pot, which is relative.\n\n"
     << "Goals: light curves median <= 3e-4 and 99th percentile <= 2e-3; light fractions 99th percentile "
        "<= 1e-3; r1, r2 99th percentile <= 5e-5; pot 99th percentile <= 5e-5 relative.\n\n"
     << "## Run\n\n"
     << ctx.settings;
  if (!holdout.physics.empty()) {  // the training files', checked by the pipeline to agree
    md << "- synthesiser physics:";
    for (const std::string& item : holdout.physics) md << " `" << item << "`";
    md << " (forge/synth/README.md, \"Model atmospheres\")\n";
    for (const std::string& line : physics_references(holdout.physics)) md << "  - " << line << "\n";
  }
  md << ctx.notes;
  for (const auto& [name, secs] : ctx.timings) md << "- training time, " << name << ": " << std::lround(secs) << " s\n";
  md << "- export check: ONNX Runtime and LibTorch agree within " << sci(ctx.check_difference)
     << " on random inputs\n\n";

  // Starts true and is only ever lowered, so the closing verdict covers just the sections written
  // in this run.
  bool all_ok = true;
  if (ctx.with_lc || ctx.with_pblum) {
    md << "## Per band\n\n| band | flux median | flux p99 | flux max | l1 median | l1 p99 | l1 max | l2 median | "
          "l2 p99 | l2 max | goals met |\n|---|---|---|---|---|---|---|---|---|---|---|\n";
    for (const auto& band : ctx.bands) {
      const std::size_t b = band_in(holdout, band);
      md << "| " << band << " | ";
      bool ok = true;
      if (ctx.with_lc) {
        OrtRunner lc(env, ctx.out_dir / (band + "_lc.onnx"));
        const auto pred = lc.run(inputs, n, static_cast<std::int64_t>(kParams));
        // Errors of all phases of all rows are pooled, so the median and 99th percentile are over
        // single light-curve points, not over whole curves.
        std::vector<double> err;
        for (std::size_t r = 0; r < holdout.rows; ++r) {
          for (std::size_t k = 0; k < kPhases; ++k) {
            err.push_back(std::abs(double{pred[r * kPhases + k]} - holdout.flux_at(r, b, k)));
          }
        }
        const ErrorStats s = error_stats(std::move(err));
        // The maximum is shown in the table but has no goal; only the median and 99th percentile
        // decide.
        ok = ok && s.median <= kLcMedianGoal && s.p99 <= kLcP99Goal;
        md << stats_cells(s) << " | ";
      } else {
        // Dashes fill the three flux columns so that the row still matches the eleven-column
        // header; the light fractions below need six.
        md << "- | - | - | ";
      }
      if (ctx.with_pblum) {
        OrtRunner pb(env, ctx.out_dir / (band + "_pblum.onnx"));
        const auto pred = pb.run(inputs, n, static_cast<std::int64_t>(kParams));
        // The network returns two fractions per row, side by side. Each star gets its own
        // statistics, and both must meet the goal for the band to pass.
        for (std::size_t i = 0; i < 2; ++i) {
          std::vector<double> err;
          for (std::size_t r = 0; r < holdout.rows; ++r) {
            err.push_back(std::abs(double{pred[r * 2 + i]} - holdout.lfrac_at(r, b, i)));
          }
          const ErrorStats s = error_stats(std::move(err));
          ok = ok && s.p99 <= kFractionP99Goal;
          md << stats_cells(s) << " | ";
        }
      } else {
        md << "- | - | - | - | - | - | ";
      }
      all_ok = all_ok && ok;
      md << verdict(ok) << " |\n";
    }
    md << "\n";
  }
  if (ctx.with_r1r2) {
    // The radius network takes just input columns 0 and 4, in that order, read directly from the
    // set and not through model_input_row as for the band networks.
    std::vector<float> qf;
    for (std::size_t r = 0; r < holdout.rows; ++r) {
      qf.push_back(static_cast<float>(holdout.input(r, 0)));
      qf.push_back(static_cast<float>(holdout.input(r, 4)));
    }
    OrtRunner rm(env, ctx.out_dir / "model_r1_r2.onnx");
    const auto pred = rm.run(qf, n, 2);
    md << "## Radius model\n\n| quantity | median | p99 | max | goal met |\n|---|---|---|---|---|\n";
    const char* names[3] = {"r1", "r2", "pot (relative)"};
    for (std::size_t i = 0; i < 3; ++i) {
      std::vector<double> err;
      for (std::size_t r = 0; r < holdout.rows; ++r) {
        const double truth = holdout.r1r2pot[r * 3 + i];
        const double d = std::abs(double{pred[r * 3 + i]} - truth);
        // Only pot is divided by its true value, which must not be zero: a prediction of 4.0001
        // for 4 gives 2.5e-5, within the 5e-5 goal.
        err.push_back(i == 2 ? d / std::abs(truth) : d);
      }
      const ErrorStats s = error_stats(std::move(err));
      const bool ok = s.p99 <= (i == 2 ? kPotRelativeP99Goal : kRadiusP99Goal);
      all_ok = all_ok && ok;
      md << "| " << names[i] << " | " << stats_cells(s) << " | " << verdict(ok) << " |\n";
    }
    md << "\n";
  }
  // Inserted as given, after the tables; its content has no effect on the verdict below.
  md << ctx.extra_sections;
  md << "All goals met: " << verdict(all_ok) << "\n";
  // Echoed before the kept sections are appended, so the console shows only this run's results.
  std::cerr << md.str();

  // The report replaces the old one only once it is written in full, hand-measured sections kept.
  const fs::path path = ctx.out_dir / "ACCURACY.md";
  // Must be read before replace_file, which overwrites the same path.
  const std::string kept = hand_measured_sections(path);
  if (!kept.empty()) md << "\n" << kept;
  onnx_export::replace_file(path, md.str());
  return path;
}

}  // namespace cbfit::train
