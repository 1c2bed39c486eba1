// cbfit-synth: command-line front end of the contact-binary light-curve synthesiser.
//   cbfit-synth curve --q Q --t1 T --incl I --t2_t1 R --f F --colat C --long L --radius A
//                     --relteff E --l3 X --bands B1,B2 [--phases FILE-or-list]
//   cbfit-synth props --q Q --f F [full parameter set and --bands for l1, l2]
//   cbfit-synth generate --n N --seed S --out FILE [--threads T] [--box name=lo:hi,...] [--resume]
//                        [--geometry-only]
// Common: --ns N --nphi M (mesh resolution), --hf H, --sub S, --outline projected|cell_ramp,
//         --atmosphere, --ld-law, --ld-table, --tables, --total-mass, --period (physics).
#include <hdf5.h>
#include <unistd.h>

#include <charconv>
#include <climits>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "generator.h"
#include "synth.h"
#include "util/command_line.h"
#include "visibility.h"

namespace {

using namespace cbfit::synth;

using cbfit::command_line::Options;
using cbfit::command_line::UsageError;

// This text is kept by hand: an option added to read_mesh, read_physics or one of the run
// functions does not appear here by itself.
constexpr const char* kUsage =
    "usage:\n"
    "  cbfit-synth curve --q Q --t1 T --incl I --t2_t1 R --f F --colat C --long L --radius A\n"
    "                    --relteff E --l3 X --bands B1,B2,... [--phases FILE-or-comma-list]\n"
    "  cbfit-synth props --q Q --f F [--t1 .. --l3 .. and --bands for l1, l2 per band]\n"
    "  cbfit-synth generate --n N --seed S --out FILE [--threads T] [--box name=lo:hi,...] [--resume]\n"
    "                  --box: draw the design from this slice of the validity box (corner sets)\n"
    "                  --resume: continue FILE of the same design from its completed sets\n"
    "                  --geometry-only: r1, r2 and pot only (the radius model's training set)\n"
    "  common options: --ns N --nphi M (mesh resolution), --hf H (outline meridians per mesh\n"
    "                  meridian), --sub S (sub-points per side of a cut cell),\n"
    "                  --outline projected|cell_ramp (eclipse outline; cell_ramp reproduces\n"
    "                  data made before projected became the default)\n"
    "  physics:        --atmosphere grey|wd2003 (normal intensities), --ld-law grey|power2|sqrt,\n"
    "                  --ld-table none|cs2022|ck2004 (cs2022 holds power2, ck2004 sqrt),\n"
    "                  --tables DIR (folder of the published tables), --total-mass M (solar\n"
    "                  masses, default 1.8) and --period P (days, default 0.35) for log g;\n"
    "                  default: grey, the earlier physics\n";

// The grammar's own wording is this program's; --resume and --geometry-only take no value.
cbfit::command_line::Grammar synth_grammar() {
  // run_generate reads these two with take_flag; another option without a value has to be listed
  // here as well.
  cbfit::command_line::Grammar g;
  g.flags = {"--resume", "--geometry-only"};
  return g;
}

// `key` comes without its dashes, which the message adds. std::from_chars ignores the locale and
// skips no blanks, and the whole text must be used: "1e3" is accepted, while "12x", " 5" and empty
// text are refused.
double to_number(const std::string& key, const std::string& text) {
  double v = 0;
  const auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size())
    throw UsageError("option --" + key + ": '" + text + "' is not a number");
  return v;
}

// Gives the shortest text that reads back as the same double, so 0.1 prints as 0.1 and no
// precision is lost in the output.
std::string shortest(double v) {
  char buf[64];
  const auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, ec == std::errc() ? p : buf);
}

// The order is the one from_array expects, since read_params fills its array by position.
// Reordering the names would assign values to the wrong parameters without an error.
const std::vector<std::string> kParamKeys{"q", "t1", "incl", "t2_t1", "f", "colat", "long", "radius", "relteff", "l3"};

SynthParams read_params(Options& opts) {
  std::array<double, 10> a{};
  for (std::size_t k = 0; k < kParamKeys.size(); ++k) {
    a[k] = to_number(kParamKeys[k], opts.take("--" + kParamKeys[k]));
  }
  return from_array(a);
}

// --atmosphere, --ld-law, --ld-table, --tables, --total-mass, --period (atmosphere.h); null when
// the physics stays grey.
std::shared_ptr<const AtmosphereTable> read_physics(Options& opts) {
  // Starts from the defaults, and each option that is given replaces one field. The combination is
  // judged only once all of them have been read.
  PhysicsOptions p;
  // Shared by the three named choices: `parse` returns an empty result for an unknown word, which
  // becomes a usage error listing the allowed ones. An option that is not given leaves its field
  // alone.
  auto choice = [&](const char* key, auto parse, auto& field, const char* allowed) {
    const std::string option = std::string("--") + key;
    if (!opts.has(option)) return;
    const std::string text = opts.take(option);
    const auto v = parse(text);
    if (!v) throw UsageError("option " + option + " must be " + allowed + ", not '" + text + "'");
    field = *v;
  };
  choice("atmosphere", parse_atmosphere_model, p.atmosphere, "grey or wd2003");
  choice("ld-law", parse_limb_darkening_law, p.ld_law, "grey, power2 or sqrt");
  choice("ld-table", parse_limb_darkening_table, p.ld_table, "none, cs2022 or ck2004");
  const bool scale_given = opts.has("--tables") || opts.has("--total-mass") || opts.has("--period");
  if (opts.has("--tables")) p.tables = opts.take("--tables");
  if (opts.has("--total-mass")) p.total_mass = to_number("total-mass", opts.take("--total-mass"));
  if (opts.has("--period")) p.period = to_number("period", opts.take("--period"));
  // Grey physics returns null below and would drop these values unnoticed, so giving them without
  // a model that uses them is an error.
  if (p.is_grey() && scale_given)
    throw UsageError("options --tables, --total-mass and --period need --atmosphere wd2003 or --ld-law power2|sqrt");
  try {
    // Turns an inconsistent combination into a usage error, so it is reported like any other wrong
    // option.
    check_physics(p);
  } catch (const std::invalid_argument& e) {
    throw UsageError(e.what());
  }
  // A null table stands for grey physics, and no table is loaded for it.
  if (p.is_grey()) return nullptr;
  return AtmosphereTable::load(p);
}

// Reads the options common to all three commands: mesh, outline and physics. What is not given
// keeps the default from SynthOptions.
SynthOptions read_mesh(Options& opts) {
  SynthOptions o;
  // One table row per integer option: where the value goes, its limits, whether it must be even,
  // and the wording of the rule for the error message.
  struct IntOption {
    const char* key;
    int* field;
    int min, max;
    bool even;
    std::string rule;
  };
  // The field pointers refer to `o`, so the loop below writes straight into the options that are
  // returned.
  const IntOption table[] = {
      {"ns", &o.ns, 2, INT_MAX, true, "an even number >= 2"},
      {"nphi", &o.nphi, 4, INT_MAX, true, "an even number >= 4"},
      {"hf", &o.horizon_factor, 2, INT_MAX, true, "an even number >= 2"},
      {"sub", &o.sub, 1, kMaxSub, false, "a whole number from 1 to " + std::to_string(kMaxSub)},
  };
  for (const IntOption& opt : table) {
    const std::string option = std::string("--") + opt.key;
    if (!opts.has(option)) continue;
    const int v = static_cast<int>(to_number(opt.key, opts.take(option)));
    // The parity test applies only where `even` is set: 3 is refused for --ns because it is odd,
    // but not on that ground for --sub.
    if (v < opt.min || v > opt.max || (opt.even && v % 2))
      throw UsageError("option " + option + " must be " + opt.rule);
    *opt.field = v;
  }
  if (opts.has("--outline")) {
    const std::string text = opts.take("--outline");
    const auto treatment = parse_outline_treatment(text);
    if (!treatment) throw UsageError("option --outline must be projected or cell_ramp, not '" + text + "'");
    o.outline = *treatment;
  }
  // The physics is read here so that each command calling read_mesh accepts it without further
  // code.
  o.atmosphere = read_physics(opts);
  return o;
}

// Phases from a file (numbers separated by commas, blanks or new lines; lines starting with '#'
// and a non-numeric header line are skipped) or from a comma-separated list.
std::vector<double> read_phases(const std::string& source) {
  std::vector<double> out;
  // The text is tried as a file name first and read as a list only if no such file opens.
  std::ifstream in(source);
  // Shared by the file and the list; `where` tells the user which line and column or which list
  // item is wrong. Empty items are skipped, so "0.1,,0.2" gives two phases.
  auto parse_item = [&](const std::string& item, const std::string& where) {
    if (item.empty()) return;
    double v = 0;
    const auto [p, ec] = std::from_chars(item.data(), item.data() + item.size(), v);
    if (ec != std::errc() || p != item.data() + item.size())
      throw cbfit::synth::SynthInputError(where + ": '" + item + "' is not a phase");
    // The negated form also refuses NaN, for which both comparisons are false. Both 0 and 1 are
    // accepted.
    if (!(v >= 0 && v <= 1)) throw cbfit::synth::SynthInputError(where + ": phase " + item + " is outside [0, 1]");
    out.push_back(v);
  };
  if (in) {
    std::string line;
    int lineno = 0;
    while (std::getline(in, line)) {
      // Counted before any line is skipped, so error messages match the numbering of an editor.
      ++lineno;
      if (line.empty() || line[0] == '#') continue;
      // The letters e and E are left out of the list, so a first line such as 1e-3 counts as data,
      // while "phase" is a header. From the second line on, words are errors.
      if (lineno == 1 && line.find_first_of("abcdfghijklmnopqrstuvwxyzABCDFGHIJKLMNOPQRSTUVWXYZ_") != std::string::npos)
        continue;  // header
      // Commas, tabs and the carriage returns of Windows files become blanks, so the stream
      // extraction below can split on white space alone.
      for (char& c : line)
        if (c == ',' || c == '\t' || c == '\r') c = ' ';
      std::istringstream ls(line);
      std::string item;
      int col = 0;
      // Each column of a line is taken as a phase, not just the first, and the phases keep the
      // order of the file.
      while (ls >> item)
        parse_item(item, source + " line " + std::to_string(lineno) + " column " + std::to_string(++col));
    }
    if (out.empty()) throw cbfit::synth::SynthInputError(source + ": no phases found");
    return out;
  }
  // Items of a list are split at commas only and blanks are not removed, so "0.1, 0.2" is refused
  // at its second item.
  std::string item;
  std::istringstream ls(source);
  int idx = 0;
  while (std::getline(ls, item, ',')) parse_item(item, "--phases item " + std::to_string(++idx));
  // Reached with nothing but empty items, as for an empty argument or one made of commas. A
  // mistyped file name fails earlier, as an item that is not a phase.
  if (out.empty()) throw UsageError("--phases: '" + source + "' is neither a readable file nor a list of phases");
  return out;
}

// Prints one CSV row per phase and one column per band, in the order of --bands.
int run_curve(Options opts) {
  const SynthParams p = read_params(opts);
  const std::vector<Band> bands = parse_band_list(opts.take("--bands"));
  std::optional<std::vector<double>> phases;
  if (opts.has("--phases")) phases = read_phases(opts.take("--phases"));
  const SynthOptions so = read_mesh(opts);
  // Called after all known options have been taken and before the synthesis, so a mistyped option
  // is reported without waiting for a computation.
  opts.reject_rest();
  // An empty span asks for the standard phase grid. It cannot also mean an empty list, because
  // read_phases throws when it finds no phases.
  const SynthResult r = synthesize(p, bands, so, phases ? std::span<const double>(*phases) : std::span<const double>());
  std::string out = "phase";
  for (const Band& b : bands) {
    out += ',';
    out += b.name;
  }
  out += '\n';
  // The row count, the phase column and the flux source below all depend on `phases` and must
  // switch together: extra_flux goes with the given phases, flux with the grid.
  const std::size_t rows = phases ? phases->size() : static_cast<std::size_t>(kGridPhases);
  for (std::size_t k = 0; k < rows; ++k) {
    out += shortest(phases ? (*phases)[k] : grid_phase(static_cast<int>(k)));
    for (std::size_t b = 0; b < bands.size(); ++b) {
      out += ',';
      out += shortest(phases ? r.extra_flux[b][k] : r.flux[b][k]);
    }
    out += '\n';
  }
  // The table is built completely before printing, so an error on the way leaves no partial table
  // on standard output.
  std::cout << out;
  return 0;
}

// Has two modes. With all ten parameters it runs a synthesis and adds l1 and l2 per band;
// otherwise it computes r1, r2 and pot from q and f alone.
int run_props(Options opts) {
  bool full = true;
  for (const auto& k : kParamKeys)
    if (!opts.has("--" + k)) full = false;
  if (!full) {
    const double q = to_number("q", opts.take("--q"));
    const double f = to_number("f", opts.take("--f"));
    // With an incomplete parameter set only --q and --f have been taken, so any other option is
    // left for reject_rest.
    opts.reject_rest();
    const RadiusPot rp = radius_and_potential(q, f);
    std::cout << "quantity,value\nr1," << shortest(rp.r1) << "\nr2," << shortest(rp.r2) << "\npot," << shortest(rp.pot)
              << '\n';
    return 0;
  }
  const SynthParams p = read_params(opts);
  // Without --bands the fractions are listed for the standard bands.
  std::vector<Band> bands(standard_bands().begin(), standard_bands().end());
  if (opts.has("--bands")) bands = parse_band_list(opts.take("--bands"));
  const SynthOptions so = read_mesh(opts);
  opts.reject_rest();
  const SynthResult r = synthesize(p, bands, so);
  std::cout << "quantity,value\nr1," << shortest(r.r1) << "\nr2," << shortest(r.r2) << "\npot," << shortest(r.pot)
            << '\n';
  // r.lfrac follows the order of the bands passed to synthesize, so the same index names the band
  // and finds its pair.
  for (std::size_t b = 0; b < bands.size(); ++b) {
    std::cout << bands[b].name << "_l1," << shortest(r.lfrac[b][0]) << '\n';
    std::cout << bands[b].name << "_l2," << shortest(r.lfrac[b][1]) << '\n';
  }
  return 0;
}

// Only collects the options. The checks that --n is at least 1 and the file name is not empty, and
// the lower limit of one thread, are in generate_training_set.
int run_generate(Options opts) {
  GenerateOptions g;
  g.n = static_cast<std::size_t>(to_number("n", opts.take("--n")));
  g.seed = static_cast<std::uint64_t>(to_number("seed", opts.take("--seed")));
  g.out = opts.take("--out");
  if (opts.has("--threads")) g.threads = static_cast<int>(to_number("threads", opts.take("--threads")));
  if (opts.has("--box")) {
    // parse_design_box throws std::invalid_argument, which is turned into a usage error with the
    // option's name in front.
    try {
      g.box = parse_design_box(opts.take("--box"));
    } catch (const std::invalid_argument& e) {
      throw UsageError(std::string("option --box: ") + e.what());
    }
  }
  g.resume = opts.take_flag("--resume");
  g.geometry_only = opts.take_flag("--geometry-only");
  g.synth = read_mesh(opts);
  opts.reject_rest();
  H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);  // our own messages name the file and the step
  // Progress goes to standard error, so the terminal test must look at descriptor 2. Redirecting
  // standard output does not change the form of the progress line.
  generate_training_set(g, std::cerr, isatty(2) != 0);
  return 0;
}

}  // namespace

// Pairs each command name with the function that receives its options. A new command needs an
// entry here and its own lines in kUsage.
int main(int argc, char** argv) {
  return cbfit::command_line::run_commands(
      {"cbfit-synth", kUsage}, cbfit::command_line::arguments(argc, argv), synth_grammar(),
      {{"curve", run_curve}, {"props", run_props}, {"generate", run_generate}}, std::cerr);
}
