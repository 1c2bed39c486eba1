#pragma once
// Checks that stop a fit which could not mean anything, before it starts or as soon as a stage
// shows it, with a message that names the cause: the key, the column, the model file.
//
// Threads: call from the thread that runs the fit; the functions only read their arguments.
// Errors: InputError for the settings and the data (naming "data.json" and the key, or
// "Par_input.csv" and the column), ModelError naming the model file.
#include <cstddef>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "likelihood/likelihood.h"
#include "model/model_session.h"
#include "parameters/layout.h"
#include "sampler/chain_store.h"

namespace cbfit {

// ---- before sampling -----------------------------------------------------------------------
// A model's training box: parameter name (q, t1, incl, t2_t1, f, colat, long, radius, relteff,
// l3) to the [low, high] range it was trained on, in physical units. Read from the model's
// "cbfit.validity_box" metadata; nothing when the model does not state it. ModelError naming the
// file when the metadata is there but is not such an object.
using ValidityBox = std::map<std::string, Range, std::less<>>;
[[nodiscard]] std::optional<ValidityBox> validity_box_of(const ModelSession& model);

// One model of the fit and the band whose third light it sees (none for the radius model).
struct ModelInUse {
  const ModelSession* model = nullptr;
  std::optional<std::size_t> band;
};

// Every free parameter's range in `ranges` (theta order, as search_ranges makes it) and
// every fixed starting value must lie inside the box of each model in use that states the
// parameter. InputError naming the key ("data.json") or the column ("Par_input.csv"), the value,
// the box and the model file otherwise.
void check_validity_boxes(const ParameterLayout& layout, std::span<const Range> ranges,
                          std::span<const std::string> bands, std::span<const ModelInUse> models);

// Runs every band's light-curve model at each walker's start (`starts`: walkers x dim values,
// theta order). ModelError naming the model file, the walker and its position when an output is
// not a finite number.
void check_model_outputs_at_starts(const FitProblem& problem, std::span<const double> starts, std::size_t dim);

// ---- sizes ---------------------------------------------------------------------------------
// A stage's chain is kept in memory and in its chain store: walkers x steps x (dim + 1) doubles.
// InputError naming both keys and the size they would need when that cannot be counted, exceeds
// the machine's memory, or exceeds the free space of the folder of `store`.
void check_stage_fits(std::string_view walkers_key, std::size_t walkers, std::string_view steps_key, std::size_t steps,
                      std::size_t dim, const std::filesystem::path& store);

// ---- after a stage -------------------------------------------------------------------------
// InputError when no entry of `log_probs` is finite: no walker of the stage ever reached a finite
// log-probability, so its samples are meaningless. The message names the stage, its chain store
// and the likely causes.
void require_finite_log_prob(const LogProbs& log_probs, std::string_view stage, const std::filesystem::path& store);

}  // namespace cbfit
