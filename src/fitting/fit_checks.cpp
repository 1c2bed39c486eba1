/*
 * Stops a meaningless fit by throwing an error whose text is built from the offending values; a
 * function that finds nothing to object to simply returns. The functions share no state. Box
 * checking first collects each model's box through validity_box_of, then walks the layout in theta
 * order, shared parameters before third lights, and compares free ranges and fixed values with
 * those boxes. The other checks run the light-curve models at the starting points, weigh a chain's
 * size against memory and disk, and scan a stage's stored log-probabilities.
 */
#include "fitting/fit_checks.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <nlohmann/json.hpp>

#include "util/errors.h"

namespace cbfit {
namespace {

// Ten significant digits keep messages readable: 0.1 prints as "0.1", not with the tail of its
// binary form. Values that differ only beyond the tenth digit print alike.
std::string number_text(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.10g", value);
  return text;
}

// Built by appending: GCC 12's -Wrestrict misfires on "[" + std::string&& in optimised builds.
std::string range_text(const Range& r) {
  std::string text = "[";
  text += number_text(r.low);
  text += ", ";
  text += number_text(r.high);
  text += ']';
  return text;
}

std::string bytes_text(long double bytes) {
  const char* units[] = {"bytes", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  std::size_t u = 0;
  // Stopping at the last unit keeps the index inside the array, so huge sizes stay in EiB. For
  // example, 1536 is divided once and prints as "1.5 KiB".
  while (bytes >= 1024 && u + 1 < std::size(units)) {
    bytes /= 1024;
    ++u;
  }
  char text[64];
  std::snprintf(text, sizeof text, "%.3Lg %s", bytes, units[u]);
  return text;
}

}  // namespace

// No metadata gives nullopt, while an empty JSON object gives an empty box, which restricts no
// parameter.
std::optional<ValidityBox> validity_box_of(const ModelSession& model) {
  const std::optional<std::string> text = model.metadata(kValidityBoxKey);
  if (!text) return std::nullopt;
  // Returns the exception instead of throwing it, so that each failing check below reads as a
  // throw with its own reason.
  const auto bad = [&model](const std::string& why) {
    return ModelError("the model " + model.file().string() + ": its metadata \"" + std::string(kValidityBoxKey) +
                      "\" " + why);
  };
  nlohmann::json json;
  try {
    json = nlohmann::json::parse(*text);
  } catch (const nlohmann::json::parse_error&) {
    throw bad("is not valid JSON");
  }
  if (!json.is_object()) throw bad("must be a JSON object from parameter name to [low, high]");
  ValidityBox box;
  for (const auto& [name, value] : json.items()) {
    // The order matters: the elements are indexed only once the value is known to be an array of
    // exactly two.
    if (!value.is_array() || value.size() != 2 || !value[0].is_number() || !value[1].is_number())
      throw bad("gives \"" + name + "\" no [low, high] pair of numbers");
    const Range r{value[0].get<double>(), value[1].get<double>()};
    // Equal bounds pass: [2, 2] is a box that admits only the value 2.
    if (!(r.low <= r.high)) throw bad("gives \"" + name + "\" a low bound above its high bound");
    box.emplace(name, r);
  }
  return box;
}

// `ranges` must hold one entry for each free parameter, shared ones first and then third lights;
// it is indexed without a size check.
void check_validity_boxes(const ParameterLayout& layout, std::span<const Range> ranges,
                          std::span<const std::string> bands, std::span<const ModelInUse> models) {
  // `use` points into the caller's `models`, which outlives this local list.
  struct Boxed {
    const ModelInUse* use;
    ValidityBox box;
  };
  std::vector<Boxed> boxed;
  for (const ModelInUse& use : models)
    if (auto box = validity_box_of(*use.model)) boxed.push_back({&use, std::move(*box)});
  if (boxed.empty()) return;

  // `band`: whose third light this is (none for a shared parameter).
  const auto check = [&](std::string_view name, const Range& values, const std::string& what,
                         std::optional<std::size_t> band) {
    for (const Boxed& b : boxed) {
      // The band filter applies only when both sides name a band, so a model without one is still
      // compared with every third light its box mentions.
      if (band && b.use->band && *b.use->band != *band) continue;
      const auto found = b.box.find(name);
      if (found == b.box.end()) continue;
      const Range& allowed = found->second;
      // Both ends are inclusive and both must hold. With a box of [0.1, 1.0], a range of [0.1,
      // 1.2] passes at the low end but fails at the high end. A NaN bound fails too.
      if (values.low >= allowed.low && values.high <= allowed.high) continue;
      throw InputError(what + " reaches outside the box [" + number_text(allowed.low) + ", " +
                       number_text(allowed.high) + "] of \"" + std::string(name) + "\" that the model " +
                       b.use->model->file().string() + " was trained on (its metadata \"" +
                       std::string(kValidityBoxKey) + "\")");
    }
  };

  // Counts free parameters only, and runs on from the shared loop into the third-light loop. If
  // the first shared parameter is fixed and the second free, ranges[0] belongs to the second.
  // Advancing it for a fixed value would shift every later range onto the wrong name.
  std::size_t k = 0;
  for (std::size_t i = 0; i < kSharedCount; ++i) {
    const std::string name(kSharedNames[i]);
    if (!layout.shared[i]) {
      const Range& r = ranges[k++];
      check(name, r, key_place("data.json", name) + ": the range " + range_text(r), std::nullopt);
    } else {
      const double v = *layout.shared[i];
      // A fixed value is checked as a range of zero width, so the same comparison serves both
      // cases.
      check(name, Range{v, v}, error_place("Par_input.csv", std::nullopt, name) + ": the fixed value " + number_text(v),
            std::nullopt);
    }
  }
  for (std::size_t b = 0; b < layout.l3.size(); ++b) {
    // A band without a label is named by its position, counted from 1.
    const std::string band = b < bands.size() ? bands[b] : std::to_string(b + 1);
    if (!layout.l3[b]) {
      const Range& r = ranges[k++];
      check("l3", r, key_place("data.json", "l3") + ": the range " + range_text(r) + " (band \"" + band + "\")", b);
    } else {
      const double v = *layout.l3[b];
      check("l3", Range{v, v},
            error_place("Par_input.csv", std::nullopt, band + "_l3") +
                " (or \"l3\" when there is none): the fixed value " + number_text(v),
            b);
    }
  }
}

void check_model_outputs_at_starts(const FitProblem& problem, std::span<const double> starts, std::size_t dim) {
  // Without free parameters there are no rows to split, and the division below would be by zero.
  if (dim == 0) return;
  const auto& models = *problem.lc_sessions;
  // One runner per model is built up front and reused for all walkers; runner b is paired with
  // third light b, so there must be a third light for every session.
  std::vector<RowRunner> runners;
  runners.reserve(models.size());
  for (const ModelSession& m : models) runners.emplace_back(m);
  FullParameters params;
  // The per-band vectors get their size once, before the first unpacking; the same `params` is
  // then refilled for each walker.
  params.l3_values.resize(problem.layout->l3.size());
  if (problem.layout->error_scale) params.error_scale.resize(problem.layout->l3.size());
  if (problem.layout->model_error_scale) params.model_error_scale.resize(problem.layout->l3.size());
  const std::size_t walkers = starts.size() / dim;
  for (std::size_t w = 0; w < walkers; ++w) {
    const std::span<const double> theta = starts.subspan(w * dim, dim);
    full_parameters(theta, *problem.layout, params);
    for (std::size_t b = 0; b < runners.size(); ++b) {
      const std::span<const float> out = runners[b].run(model_row(params.shared_values, params.l3_values[b]));
      if (std::all_of(out.begin(), out.end(), [](float v) { return std::isfinite(v); })) continue;
      std::string position;
      for (const double v : theta) position += (position.empty() ? "" : ", ") + number_text(v);
      throw ModelError("the light-curve model " + models[b].file().string() +
                       " gives an output that is not a finite number at the start of walker " + std::to_string(w + 1) +
                       " (free parameters " + position +
                       "): the model file may be damaged, or the ranges in data.json reach far beyond what it covers");
    }
  }
}

// Example: 100 walkers, 10000 steps and 9 parameters need 100 * 10000 * 10 * 8 = 80,000,000 bytes,
// reported as "76.3 MiB".
void check_stage_fits(std::string_view walkers_key, std::size_t walkers, std::string_view steps_key, std::size_t steps,
                      std::size_t dim, const std::filesystem::path& store) {
  // In long double, so that no product overflows; exact enough to compare sizes.
  const long double bytes = static_cast<long double>(walkers) * static_cast<long double>(steps) *
                            static_cast<long double>(dim + 1) * static_cast<long double>(sizeof(double));
  const std::string keys = "data.json: keys \"" + std::string(walkers_key) + "\" (" + std::to_string(walkers) +
                           ") and \"" + std::string(steps_key) + "\" (" + std::to_string(steps) + ")";
  const long double addressable = static_cast<long double>(std::numeric_limits<std::ptrdiff_t>::max());
  const long double pages = static_cast<long double>(::sysconf(_SC_PHYS_PAGES));
  const long double page_size = static_cast<long double>(::sysconf(_SC_PAGESIZE));
  // sysconf gives -1 when it cannot tell; the limit then falls back to the largest addressable
  // size. The figure is the physical memory installed, not what is free at the moment.
  const long double memory = pages > 0 && page_size > 0 ? pages * page_size : addressable;
  if (bytes > addressable || bytes > memory)
    throw InputError(keys + ": the chain of " + std::to_string(dim) + " parameters would need " + bytes_text(bytes) +
                     " of memory, more than this machine has (" + bytes_text(memory) + ")");
  std::error_code ec;
  // A bare file name has an empty parent path, so the current folder is asked about instead.
  const std::filesystem::path folder = store.has_parent_path() ? store.parent_path() : std::filesystem::path(".");
  // The error_code form does not throw: if the free space cannot be read, for instance because the
  // folder does not exist yet, the disk check is skipped.
  const std::filesystem::space_info space = std::filesystem::space(folder, ec);
  if (!ec && bytes > static_cast<long double>(space.available))
    throw InputError(keys + ": the chain store " + store.string() + " would need " + bytes_text(bytes) +
                     " on disk, more than is free there (" + bytes_text(static_cast<long double>(space.available)) +
                     ")");
}

void require_finite_log_prob(const LogProbs& log_probs, std::string_view stage, const std::filesystem::path& store) {
  // A single finite value is enough to pass, and the scan stops there. An empty store has none, so
  // it throws as well.
  if (std::any_of(log_probs.data.begin(), log_probs.data.end(), [](double v) { return std::isfinite(v); })) return;
  throw InputError(
      std::string(stage) + " (" + store.string() + "): no walker reached a finite log-probability in any of its " +
      std::to_string(log_probs.steps) +
      " steps, so the fit has no meaning. Likely causes: an observed Phase, Flux or err so extreme (such as 1e308 "
      "or 1e-300) that every model misses it beyond measure; an err or default_sigma far too small; ranges in "
      "data.json far beyond what the models cover; or a damaged model file whose output is not a number");
}

}  // namespace cbfit
