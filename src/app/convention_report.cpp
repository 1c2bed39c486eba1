/*
 * Turns a finished choice between two phase conventions into JSON text for a file and into lines
 * for the user. Both forms look up the winner by its index in `solutions`, and neither computes or
 * changes a probability.
 */
#include "app/convention_report.h"

#include <nlohmann/json.hpp>

#include "util/number_text.h"
#include "util/text_files.h"

namespace cbfit {
namespace {

const char* truth_text(bool value) { return value ? "true" : "false"; }

}  // namespace

std::string convention_json(const ConventionChoice& choice) {
  // The ordered type keeps the keys in the order they are inserted, where the plain `json` type
  // would sort them.
  nlohmann::ordered_json out;
  const ConventionSolution& won = choice.solutions.at(choice.winner);
  out["phase_shift"] = won.phase_shift;
  out["probability"] = won.probability;
  out["solutions"] = nlohmann::ordered_json::array();
  for (const ConventionSolution& s : choice.solutions) {
    nlohmann::ordered_json one;
    one["phase_shift"] = s.phase_shift;
    one["probability"] = s.probability;
    one["q_median"] = s.q_median;
    one["log_evidence"] = s.log_evidence;
    one["log_prob_best"] = s.log_prob_best;
    out["solutions"].push_back(std::move(one));
  }
  return out.dump(2) + "\n";
}

void write_convention_file(const std::filesystem::path& path, const ConventionChoice& choice) {
  write_text_file(path, convention_json(choice));
}

std::string convention_lines(const ConventionChoice& choice) {
  const ConventionSolution& won = choice.solutions.at(choice.winner);
  // `1 - winner` swaps 0 and 1, so this needs two solutions, unlike `convention_json`, which takes
  // a list of any length that holds the winner.
  const ConventionSolution& lost = choice.solutions.at(1 - choice.winner);
  std::string text = std::string("convention: \"phase_shift\": ") + truth_text(won.phase_shift) + " (q " +
                     fixed_text(won.q_median, 3) + ") has probability " + fixed_text(won.probability, 3) +
                     "; \"phase_shift\": " + truth_text(lost.phase_shift) + " (q " + fixed_text(lost.q_median, 3) +
                     ") has " + fixed_text(lost.probability, 3) + "\n";
  // Both must exceed the limit of 0.1: 0.85 against 0.15 warns, 0.95 against 0.05 does not.
  if (won.probability > kNearTieProbability && lost.probability > kNearTieProbability)
    text += std::string("warning: both phase conventions fit the data: \"phase_shift\": ") +
            truth_text(won.phase_shift) + " gives q " + fixed_text(won.q_median, 3) +
            ", \"phase_shift\": " + truth_text(lost.phase_shift) + " gives q " + fixed_text(lost.q_median, 3) +
            "; the outputs follow the first\n";
  return text;
}

}  // namespace cbfit
