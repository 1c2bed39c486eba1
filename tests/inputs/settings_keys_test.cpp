// The known settings keys, the nearest-key search and the optional figure settings.
#include "inputs/settings_keys.h"

#include <gtest/gtest.h>

#include "inputs/figure_options.h"
#include "util/errors.h"

namespace cbfit {
namespace {

// Pins down how setting keys are looked up by name and how the optional figure settings are read.
// The search cases compare a mistyped key with the entry of the known list it should lead to. The
// warning and defaults tests pass whole JSON objects through and compare exact texts or values,
// and the figure test goes from well-formed input to malformed input that must end in an
// InputError. The tests share no state and touch no files.
TEST(SettingsKeys, NearestKnownKeyByEditDistanceLetterCaseAside) {
  const struct {
    const char* typed;
    const char* nearest;
  } cases[] = {
      {"MCMC2_nwalker", "MCMC2_nwalkers"},     // one letter missing
      {"mcmc1_run_times", "MCMC1_run_times"},  // letter case alone costs nothing
      {"q_prior", "priors"},
      {"phaseshift", "phase_shift"},
      {"truth", "truths"},
      {"vector_figure", "vector_figures"},
      {"l4", "l3"},
      {"tread", "threads"},
  };
  for (const auto& c : cases) EXPECT_EQ(nearest_known_key(c.typed), c.nearest) << c.typed;
  // Three edits: k becomes s, e becomes i, and a g is added. An empty word costs one insertion per
  // letter of the other.
  EXPECT_EQ(key_distance("kitten", "sitting"), 3u);
  EXPECT_EQ(key_distance("", "abc"), 3u);
  EXPECT_EQ(key_distance("Seed", "seed"), 0u);
}

TEST(SettingsKeys, OneWarningPerUnknownKeyAndNoneForAnyKnownKey) {
  // Each known key gets the value 1, even where 1 would be a wrong type: the warnings depend on
  // the names alone.
  nlohmann::json settings = nlohmann::json::object();
  for (const std::string_view key : kKnownSettingsKeys) settings[std::string(key)] = 1;
  EXPECT_TRUE(unknown_key_warnings(settings).empty());

  settings["MCMC2_nwalker"] = 40;
  // A JSON object iterates in byte order of its keys, so "MCMC2_nwalker" comes before "q_prior"
  // and the two lines can be checked by index.
  settings["q_prior"] = {0.3, 0.1};
  const std::vector<std::string> lines = unknown_key_warnings(settings);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(
      lines[0],
      "warning: data.json: unknown key \"MCMC2_nwalker\" is ignored (the nearest known key is \"MCMC2_nwalkers\")");
  EXPECT_EQ(lines[1], "warning: data.json: unknown key \"q_prior\" is ignored (the nearest known key is \"priors\")");
  EXPECT_TRUE(unknown_key_warnings(nlohmann::json::array()).empty());
}

TEST(SettingsKeys, DefaultsAreFilledInAsTheRunUsedThem) {
  const nlohmann::json read = nlohmann::json::parse(R"({"phase_shift": false, "l3": [0, 0.5], "posterior": "full"})");
  FitOptions options;
  options.posterior = PosteriorMode::full;
  options.model_error = true;
  options.moves = SamplerMoves::mixed;
  // The seed is the largest 64-bit unsigned value. A detour through a double would round it to
  // 2^64, so equality shows that it stays an integer.
  const nlohmann::json filled = settings_with_defaults(read, options, 18446744073709551615u);
  EXPECT_EQ(filled["phase_shift"], false);
  EXPECT_EQ(filled["l3"], read["l3"]);
  EXPECT_EQ(filled["default_sigma"], 0.001);
  EXPECT_EQ(filled["posterior"], "full");
  EXPECT_EQ(filled["model_error"], true);
  EXPECT_EQ(filled["moves"], "mixed");
  EXPECT_EQ(filled["seed"].get<std::uint64_t>(), 18446744073709551615u);
  EXPECT_EQ(filled["vector_figures"], false);
}

TEST(FigureOptions, TruthsAndVectorFiguresAreReadOrNamedWhenMalformed) {
  const FigureOptions none = read_figure_options(nlohmann::json::object());
  EXPECT_TRUE(none.truths.empty());
  EXPECT_FALSE(none.vector_figures);

  const FigureOptions given = read_figure_options(
      nlohmann::json::parse(R"({"truths": {"q": 0.35, "SDSS_g_l3": 0.08}, "vector_figures": true})"));
  EXPECT_EQ(given.truths.at("q"), 0.35);
  EXPECT_EQ(given.truths.at("SDSS_g_l3"), 0.08);
  EXPECT_TRUE(given.vector_figures);

  const struct {
    const char* json;
    const char* message;
  } bad[] = {
      {R"({"truths": [0.35]})", "data.json: key \"truths\" must be an object from parameter name to number"},
      {R"({"truths": {"q": "0.35"}})", "data.json: key \"truths\" gives \"q\" a value that is not a finite number"},
      {R"({"vector_figures": 1})", "data.json: key \"vector_figures\" must be true or false"},
  };
  for (const auto& b : bad) {
    // The message is compared whole, so the wording, the key and the offending parameter name are
    // all fixed here. Reaching ADD_FAILURE means the bad input was accepted.
    try {
      (void)read_figure_options(nlohmann::json::parse(b.json));
      ADD_FAILURE() << b.json;
    } catch (const InputError& e) {
      EXPECT_STREQ(e.what(), b.message);
    }
  }
}

}  // namespace
}  // namespace cbfit
