// cbfit-train: trains the surrogates on a synthesised training set and exports them as ONNX.
#include <chrono>
#include <exception>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "pipeline.h"
#include "util/command_line.h"

namespace {

using cbfit::command_line::Grammar;
using cbfit::command_line::UsageError;
using cbfit::train::FamilyOptions;
using cbfit::train::PipelineOptions;

// The text for `--help` and for `run_main`. The flag names and defaults in it are written by hand,
// so a change in `parse`, `family_flag` or `default_pipeline_options` has to be repeated here.
constexpr const char* kUsage = R"(usage: cbfit-train --train FILE[,FILE...] --out DIR [options]
  --train               training sets, their completed rows joined in the order given
  --r1r2-train FILE[,FILE...]  the radius model's own training sets (geometry-only files will do);
                        with --skip-lc and --skip-pblum, --train is then not needed
  --r1r2-pot-weight X   weight of pot against r1 and r2 in the radius model's loss (default 1)
  --holdout FILE        held-out set for the accuracy report (ACCURACY.md) and the light-curve
                        files' error metadata
  --corner NAME=FILE[:DESIGN]  a held-out set of a corner design, reported beside the held-out
                        set (repeatable)
  --bands A,B,...       train only these bands (default: all bands of the file)
  --lc-group A,B,...    these bands' light curves train a network of their own, apart from the
                        other bands' (repeatable: one network per group; each file keeps its size)
  --max-rows N          use only the first N rows of the training set
  --seed S              torch seed (default 1)
  --threads T           LibTorch threads (default 2)
  --pca K               principal components per light curve (default 32)
  --no-direction-features  do not append the spot's direction (unit vector) to the model input
  --form plain|gated    the light-curve and light-fraction networks' form (default plain); gated:
                        a spot of radius 0 or relteff 1 changes nothing and spot-free curves are
                        symmetric about phase 0, exactly (forge/train/README.md)
  --check-rows N        random rows of the ONNX Runtime vs LibTorch check (default 64)
  --checkpoint-dir DIR  keep each network's training state in DIR: the same command, started again
                        after a stop, continues where it was; a finished network is not trained again
  --time-limit S        with --checkpoint-dir: pause after the epoch that passes S seconds, keep the
                        state and exit with status 3; run the same command again to continue
  per model family F in {lc, pblum, r1r2}:
  --F-epochs N --F-width N --F-depth N --F-act tanh|silu --F-batch N --F-lr X --F-lr-final X
  --F-lbfgs N (full-batch L-BFGS steps after Adam)   --F-lbfgs-tol X (L-BFGS's tolerance on the
  loss change and the gradient; default LibTorch's 1e-9 and 1e-7)   --F-loss-power P (P >= 1,
  default 1: each row's squared error to the power P in the Adam steps, so that the worst-fitted
  rows count more)   --skip-F
)";

// Zero passes: only negative values and text that is not a whole integer are refused. Options that
// need at least 1, such as `--threads`, `--pca` and `--F-batch`, raise a zero to 1 where they
// store it.
std::int64_t to_int(const std::string& flag, const std::string& v) {
  const std::optional<long long> x = cbfit::command_line::whole_integer(v);
  if (!x || *x < 0) throw UsageError(flag + ": not a count: " + v);
  return *x;
}

// The non-empty items of a comma-separated list.
std::vector<std::string> comma_list(const std::string& v) {
  std::vector<std::string> items;
  std::istringstream s(v);
  for (std::string item; std::getline(s, item, ',');) {
    // "V,,R," gives V and R. A value of commas alone gives an empty list, which for `--train` then
    // counts as no file at all in `parse`'s final checks.
    if (!item.empty()) items.push_back(item);
  }
  return items;
}

double to_double(const std::string& flag, const std::string& v) {
  const std::optional<double> x = cbfit::command_line::whole_number(v);
  // Written as `!(x > 0)` rather than `x <= 0` so that a NaN, for which every comparison is false,
  // is refused along with zero and negative numbers.
  if (!x || !(*x > 0)) throw UsageError(flag + ": not a positive number: " + v);
  return *x;
}

// Stores one per-family option in `f`. `key` is the flag without its family prefix ("lr-final" for
// `--lc-lr-final`); the whole `flag` is passed along only for error messages. A bad value throws
// here, while an unknown key returns false so that `parse` can report the flag as unknown.
bool family_flag(FamilyOptions& f, const std::string& key, const std::string& flag, const std::string& v) {
  if (key == "epochs")
    f.fit.epochs = static_cast<int>(to_int(flag, v));
  else if (key == "width")
    f.width = to_int(flag, v);
  else if (key == "depth")
    f.depth = to_int(flag, v);
  else if (key == "batch")
    f.fit.batch = std::max<std::int64_t>(1, to_int(flag, v));
  else if (key == "lr")
    f.fit.lr = to_double(flag, v);
  else if (key == "lr-final")
    f.fit.lr_final = to_double(flag, v);
  else if (key == "lbfgs")
    f.fit.lbfgs_steps = static_cast<int>(to_int(flag, v));
  else if (key == "lbfgs-tol")
    f.fit.lbfgs_tolerance = to_double(flag, v);
  else if (key == "loss-power") {
    f.fit.loss_power = to_double(flag, v);
    // `to_double` has already refused zero and below, so this catches the values between 0 and 1,
    // such as 0.5. Exactly 1 is allowed and leaves the squared error as it is.
    if (f.fit.loss_power < 1.0) throw UsageError(flag + ": must be at least 1, got " + v);
  } else if (key == "act") {
    if (v == "tanh")
      f.activation = cbfit::onnx_export::Activation::kTanh;
    else if (v == "silu")
      f.activation = cbfit::onnx_export::Activation::kSilu;
    else
      throw UsageError(flag + ": expected tanh or silu, got " + v);
  } else {
    return false;
  }
  return true;
}

// Names are read as options whatever they look like; an unknown one is refused once its value is
// read.
Grammar train_grammar() {
  Grammar g;
  // The options that stand alone. `apply` in `parse` takes an option without a value to be one of
  // these, so a new one needs an entry here and a branch there.
  g.flags = {"--no-direction-features", "--skip-lc", "--skip-pblum", "--skip-r1r2"};
  g.help = {"--help", "-h"};
  g.not_an_option = "";
  g.missing_value = "{}: missing value (or unknown flag)";
  return g;
}

// The options, or nullopt when the usage text is asked for.
std::optional<PipelineOptions> parse(const std::vector<std::string>& words) {
  // Start from the pipeline's defaults, so that an option left out keeps its default and `apply`
  // only overwrites or appends.
  PipelineOptions o = cbfit::train::default_pipeline_options();
  // Maps the prefix in a flag to the family's options inside `o`. The pointers refer to this local
  // `o`, so they are for use during parsing only.
  std::map<std::string, FamilyOptions*> families = {{"lc", &o.lc}, {"pblum", &o.pblum}, {"r1r2", &o.r1r2}};
  const auto apply = [&](const std::string& flag, const std::optional<std::string>& value) {
    if (!value) {
      if (flag == "--no-direction-features")
        o.direction_features = false;
      else
        families[flag.substr(7)]->enabled = false;
      return;
    }
    const std::string& v = *value;
    if (flag == "--form") {
      if (v != "plain" && v != "gated") throw UsageError("--form: plain or gated, not \"" + v + "\"");
      o.form = v == "gated" ? cbfit::train::SurrogateForm::gated : cbfit::train::SurrogateForm::plain;
      return;
    }
    if (flag == "--train" || flag == "--r1r2-train") {
      // Files are appended, so a repeated `--train` adds to the list instead of replacing it, and
      // the order on the command line is kept.
      auto& list = flag == "--train" ? o.train_files : o.radius_train_files;
      for (const std::string& f : comma_list(v)) list.emplace_back(f);
    } else if (flag == "--r1r2-pot-weight")
      o.radius_pot_weight = to_double(flag, v);
    else if (flag == "--holdout")
      o.holdout_file = v;
    else if (flag == "--corner") {
      // Split at the first '=' and then at the first ':' after it: "edge=a.h5:grid" gives name
      // "edge", file "a.h5" and design "grid". Without a colon the file is all of the rest and the
      // design is empty. A later '=' stays in the file name, but a path holding a colon is cut
      // there.
      const auto eq = v.find('=');
      if (eq == std::string::npos) throw UsageError(flag + ": expected NAME=FILE[:DESIGN], got " + v);
      const std::string rest = v.substr(eq + 1);
      const auto colon = rest.find(':');
      o.corner_files.push_back(
          {v.substr(0, eq), rest.substr(0, colon), colon == std::string::npos ? "" : rest.substr(colon + 1)});
    } else if (flag == "--out")
      o.out_dir = v;
    else if (flag == "--max-rows")
      o.max_rows = static_cast<std::size_t>(to_int(flag, v));
    else if (flag == "--seed")
      o.seed = static_cast<std::uint64_t>(to_int(flag, v));
    else if (flag == "--threads")
      o.threads = static_cast<int>(std::max<std::int64_t>(1, to_int(flag, v)));
    else if (flag == "--pca")
      o.pca_components = std::max<std::int64_t>(1, to_int(flag, v));
    else if (flag == "--check-rows")
      o.check_rows = std::max<std::int64_t>(1, to_int(flag, v));
    else if (flag == "--lc-group")
      o.lc_groups.push_back(comma_list(v));
    else if (flag == "--checkpoint-dir")
      o.checkpoint_dir = v;
    else if (flag == "--time-limit")
      o.time_limit = std::chrono::seconds(to_int(flag, v));
    else if (flag == "--bands") {
      const std::vector<std::string> bands = comma_list(v);
      // Repeated `--bands` options build up one list, whereas each `--lc-group` above adds a
      // separate list, one per network.
      o.bands.insert(o.bands.end(), bands.begin(), bands.end());
    } else {
      // Take `--FAMILY-KEY` apart; the search starts at 2 to pass the leading dashes. In
      // `--pblum-lr-final` the dash is found at 7, giving family "pblum" and key "lr-final". Flags
      // of the same shape that are no family option, such as `--r1r2-train` and
      // `--r1r2-pot-weight`, must be matched before this branch or they would be refused as
      // unknown.
      const auto dash = flag.find('-', 2);
      const std::string fam = dash == std::string::npos ? "" : flag.substr(2, dash - 2);
      // `count` comes first because `families[fam]` would add a null entry for an unknown family.
      // The short circuit also covers a flag with no inner dash, whose family is empty.
      if (!families.count(fam) || !family_flag(*families[fam], flag.substr(dash + 1), flag, v)) {
        throw UsageError("unknown flag " + flag);
      }
    }
  };
  // Asking for help returns before the checks below, so `--help` works without `--out` or
  // `--train`.
  if (!cbfit::command_line::read_options(words, train_grammar(), apply)) return std::nullopt;
  if (o.out_dir.empty()) throw UsageError("--out is required");
  // These checks wait until all words are read, because the options may come in any order. A time
  // limit needs a checkpoint folder, since the paused state is kept there for the next start.
  if (o.time_limit && o.checkpoint_dir.empty()) throw UsageError("--time-limit needs --checkpoint-dir");
  // The radius model falls back on `--train` when it has no files of its own; the other two
  // families have no such alternative. So `--skip-lc --skip-pblum --r1r2-train g.h5` passes
  // without `--train`.
  const bool needs_train = o.lc.enabled || o.pblum.enabled || (o.r1r2.enabled && o.radius_train_files.empty());
  if (needs_train && o.train_files.empty()) throw UsageError("--train is required");
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  return cbfit::command_line::run_main({"cbfit-train", kUsage}, std::cerr, [&] {
    const std::optional<PipelineOptions> options = parse(cbfit::command_line::arguments(argc, argv));
    if (!options) {
      // Help that was asked for is a normal result: it goes to standard output with status 0.
      std::cout << kUsage;
      return 0;
    }
    try {
      const auto result = cbfit::train::run_pipeline(*options);
      for (const auto& f : result.files) std::cout << f.string() << "\n";
    } catch (const cbfit::train::TrainingPaused& e) {
      // A pause is caught here so that it gets status 3, which a calling script can tell from
      // success and use to start the command again. The note goes to the error stream, leaving
      // standard output to the list of written files.
      std::cerr << "cbfit-train: " << e.what() << "; run the same command again to continue\n";
      return 3;
    }
    return 0;
  });
}
