#pragma once
// The choice between the two half-cycle conventions of phase 0 when both are fitted: the file
// "convention.json" and the lines on the error stream that name it.
//
// "convention.json": {"phase_shift": the convention the outputs follow, "probability": its
// posterior probability, "solutions": [{"phase_shift", "probability", "q_median",
// "log_evidence", "log_prob_best"}, ...]} (the given convention first).
// Errors: OutputError from writing the file. Pure otherwise.
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace cbfit {

// The chain stores of the convention that loses, beside "step1.h5" and "step2.h5".
inline constexpr const char* kOppositeStep1 = "step1_opposite.h5";
inline constexpr const char* kOppositeStep2 = "step2_opposite.h5";

// Both solutions above this probability get a warning line.
inline constexpr double kNearTieProbability = 0.1;

struct ConventionSolution {
  bool phase_shift = false;
  double probability = 0.0;
  double q_median = 0.0;
  double log_evidence = 0.0;
  double log_prob_best = 0.0;
};

struct ConventionChoice {
  std::vector<ConventionSolution> solutions;  // the given convention, then the opposite one
  std::size_t winner = 0;
};

[[nodiscard]] std::string convention_json(const ConventionChoice& choice);
void write_convention_file(const std::filesystem::path& path, const ConventionChoice& choice);
// "convention: ..." and, for a near tie, a "warning: ..." line naming both solutions' q; each
// line ends in a line break.
[[nodiscard]] std::string convention_lines(const ConventionChoice& choice);

}  // namespace cbfit
