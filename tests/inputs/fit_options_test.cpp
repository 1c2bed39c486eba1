/*
 * Feeds small JSON settings to read_fit_options and read_model_error_scale, compares the resulting
 * options with literal values, and then checks the values that both must refuse. The parse helper
 * gives read_fit_options a fixed pair of bands, against which per-band values are checked;
 * read_model_error_scale gets the JSON alone. A refusal has to arrive as an InputError, and its
 * text is part of the check because it must lead the user to the faulty key. The tests share no
 * state that changes, so their order does not matter.
 */
#include "inputs/fit_options.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "util/errors.h"

namespace cbfit {
namespace {

// A single model_sigma number is spread over both names, and a model_sigma object may name only
// these, which is why "SDSS_i" is refused further down.
const std::vector<std::string> kBands{"SDSS_g", "SDSS_r"};

// Malformed JSON throws nlohmann's own exception before read_fit_options is reached, so the
// settings of a refusal case must be well-formed JSON to test the option checks.
FitOptions parse(const char* text) { return read_fit_options(nlohmann::json::parse(text), kBands); }

TEST(FitOptions, WithoutTheKeysARunIsTodays) {
  // phase_shift has no bearing on the options checked here, so each value below is a default.
  const FitOptions o = parse(R"({"phase_shift": false})");
  EXPECT_FALSE(o.seed.has_value());
  EXPECT_EQ(o.posterior, PosteriorMode::refine);
  EXPECT_FALSE(o.model_error);
  EXPECT_TRUE(o.model_sigma.empty());
  EXPECT_EQ(o.moves, SamplerMoves::stretch);
}

TEST(FitOptions, ReadsEveryFormOfItsKeys) {
  // The seed is 2^64 - 1, the largest unsigned 64-bit value. Reading it by way of a double would
  // round it to 2^64, which no longer fits.
  const FitOptions a = parse(R"({"seed": 18446744073709551615, "posterior": "full", "model_sigma": 0.002})");
  EXPECT_EQ(a.seed, 18446744073709551615ULL);
  EXPECT_EQ(a.posterior, PosteriorMode::full);
  EXPECT_TRUE(a.model_error);  // always on in full mode
  EXPECT_EQ(a.model_sigma.at("SDSS_g"), 0.002);
  EXPECT_EQ(a.model_sigma.at("SDSS_r"), 0.002);

  // 7.0 is a floating-point number in JSON but has a whole value, so it passes as seed 7, while
  // 2.5 is refused below.
  const FitOptions b =
      parse(R"({"seed": 7.0, "posterior": "refine", "model_error": true, "model_sigma": {"SDSS_r": 0}})");
  EXPECT_EQ(b.seed, 7u);
  EXPECT_EQ(b.posterior, PosteriorMode::refine);
  EXPECT_TRUE(b.model_error);
  // A band left out of the object gets no entry, whereas an explicit 0 is stored as one. The two
  // must stay distinct.
  EXPECT_EQ(b.model_sigma.count("SDSS_g"), 0u);
  EXPECT_EQ(b.model_sigma.at("SDSS_r"), 0.0);

  // "model_error": false does not switch it off in full mode.
  EXPECT_TRUE(parse(R"({"posterior": "full", "model_error": false})").model_error);

  // The moves: each mode's default, and either choice in either mode.
  struct MovesCase {
    const char* settings;
    SamplerMoves moves;
  };
  // The last case gives no posterior, so it runs in the default refine mode and shows that "mixed"
  // can be chosen there.
  for (const MovesCase& c : std::vector<MovesCase>{
           {R"({"posterior": "full"})", SamplerMoves::mixed},
           {R"({"posterior": "full", "moves": "stretch"})", SamplerMoves::stretch},
           {R"({"posterior": "refine"})", SamplerMoves::stretch},
           {R"({"moves": "mixed"})", SamplerMoves::mixed},
       })
    EXPECT_EQ(parse(c.settings).moves, c.moves) << c.settings;
}

TEST(FitOptions, BadValuesNameTheKey) {
  struct Case {
    const char* settings;
    const char* key;
  };
  // true is not taken as the number 1, -1 and 1e300 lie outside the unsigned 64-bit range, and
  // "Full" shows that mode names are case-sensitive. For a bad entry in a model_sigma object the
  // message must name the band.
  const std::vector<Case> cases = {
      {R"({"seed": 2.5})", "\"seed\""},
      {R"({"seed": -1})", "\"seed\""},
      {R"({"seed": true})", "\"seed\""},
      {R"({"seed": 1e300})", "\"seed\""},
      {R"({"posterior": "Full"})", "\"posterior\""},
      {R"({"posterior": 1})", "\"posterior\""},
      {R"({"model_error": 1})", "\"model_error\""},
      {R"({"moves": "de"})", "\"moves\""},
      {R"({"moves": ["stretch"]})", "\"moves\""},
      {R"({"model_sigma": -0.5})", "\"model_sigma\""},
      {R"({"model_sigma": [0.001]})", "\"model_sigma\""},
      {R"({"model_sigma": {"SDSS_i": 0.001}})", "SDSS_i"},
      {R"({"model_sigma": {"SDSS_g": "0.001"}})", "SDSS_g"},
  };
  // A long value is quoted only in part.
  const std::string long_value = R"({"posterior": ")" + std::string(100000, 'x') + R"("})";
  const std::string message = [&] {
    try {
      (void)parse(long_value.c_str());
    } catch (const InputError& e) {
      return std::string(e.what());
    }
    // Reached only if the long value was accepted. The empty text then fails the substring checks
    // below.
    return std::string();
  }();
  // The size counts the value as JSON text: 100000 characters and two quotes make 100002.
  EXPECT_THAT(message,
              ::testing::AllOf(::testing::HasSubstr("\"posterior\""), ::testing::HasSubstr("100002 bytes in all")));
  EXPECT_LT(message.size(), 300u);
  for (const Case& c : cases) {
    try {
      (void)parse(c.settings);
      // ADD_FAILURE records the failure and lets the loop go on, so one accepted value does not
      // hide the cases after it.
      ADD_FAILURE() << c.settings;
    } catch (const InputError& e) {
      EXPECT_THAT(e.what(), ::testing::HasSubstr("data.json")) << c.settings;
      EXPECT_THAT(e.what(), ::testing::HasSubstr(c.key)) << c.settings;
    }
  }
}

}  // namespace
}  // namespace cbfit

namespace cbfit {
namespace {

// "model_error_scale": absent, a fixed number, "fitted" with the measured prior, or a prior object;
// anything else, or any form outside full mode, is named.
TEST(FitOptions, ReadsTheModelErrorScale) {
  EXPECT_FALSE(read_model_error_scale(nlohmann::json::parse(R"({"posterior": "full"})")).has_value());
  const auto fixed = read_model_error_scale(nlohmann::json::parse(R"({"posterior": "full", "model_error_scale": 1})"));
  ASSERT_TRUE(fixed.has_value());
  EXPECT_EQ(fixed->fixed, 1.0);
  EXPECT_FALSE(fixed->fitted);
  const auto fitted =
      read_model_error_scale(nlohmann::json::parse(R"({"posterior": "full", "model_error_scale": "fitted"})"));
  ASSERT_TRUE(fitted.has_value());
  EXPECT_TRUE(fitted->fitted);
  EXPECT_EQ(fitted->median, kModelErrorScaleMedian);
  EXPECT_EQ(fitted->log_sd, kModelErrorScaleLogSd);
  // The default range reaches four log_sd to each side of the median on a logarithmic scale, so
  // its ends are factors of the median and the low end stays above 0.
  EXPECT_DOUBLE_EQ(fitted->range.low, kModelErrorScaleMedian * std::exp(-4 * kModelErrorScaleLogSd));
  EXPECT_DOUBLE_EQ(fitted->range.high, kModelErrorScaleMedian * std::exp(4 * kModelErrorScaleLogSd));
  const nlohmann::json custom = nlohmann::json::parse(
      R"({"posterior": "full", "model_error_scale": {"median": 2, "log_sd": 0.5, "range": [0.5, 8]}})");
  const auto prior = read_model_error_scale(custom);
  ASSERT_TRUE(prior.has_value());
  EXPECT_EQ(prior->median, 2.0);
  EXPECT_EQ(prior->log_sd, 0.5);
  EXPECT_EQ(model_error_scale_range(custom).low, 0.5);
  EXPECT_EQ(model_error_scale_range(custom).high, 8.0);
  EXPECT_FALSE(prior->shared);
  // One scale for every band: "shared", or "shared": true in the object.
  for (const char* text : {R"({"posterior": "full", "model_error_scale": "shared"})",
                           R"({"posterior": "full", "model_error_scale": {"shared": true}})"}) {
    const auto shared = read_model_error_scale(nlohmann::json::parse(text));
    ASSERT_TRUE(shared.has_value()) << text;
    // Sharing implies fitting, and an object that gives no median takes the measured one.
    EXPECT_TRUE(shared->fitted && shared->shared) << text;
    EXPECT_EQ(shared->median, kModelErrorScaleMedian) << text;
  }

  struct Case {
    const char* settings;
    const char* message;
  };
  // The first case has no posterior and so is in refine mode, where even a valid scale is refused.
  // [0, 2] fails on its low end and [3, 2] on its order; the unknown key "sd" is reported instead
  // of being ignored.
  for (const Case& c : std::vector<Case>{
           {R"({"model_error_scale": 1})", "data.json: key \"model_error_scale\" needs \"posterior\": \"full\""},
           {R"({"posterior": "full", "model_error_scale": 0})", "as a fixed scale must be a positive number, not 0"},
           {R"({"posterior": "full", "model_error_scale": "fit"})",
            "must be a positive number, \"fitted\", \"shared\", or an"},
           {R"({"posterior": "full", "model_error_scale": [1, 2]})",
            "must be a positive number, \"fitted\", \"shared\", or an"},
           {R"({"posterior": "full", "model_error_scale": {"median": -1}})", "\"median\" must be a positive number"},
           {R"({"posterior": "full", "model_error_scale": {"range": [0, 2]}})", "\"range\" must be [low, high]"},
           {R"({"posterior": "full", "model_error_scale": {"range": [3, 2]}})", "\"range\" must be [low, high]"},
           {R"({"posterior": "full", "model_error_scale": {"sd": 1}})", "has no key \"sd\""},
           {R"({"posterior": "full", "model_error_scale": {"shared": 1}})", "\"shared\" must be true or false"},
       }) {
    try {
      (void)read_model_error_scale(nlohmann::json::parse(c.settings));
      ADD_FAILURE() << c.settings;
    } catch (const InputError& e) {
      EXPECT_THAT(e.what(), ::testing::HasSubstr(c.message)) << c.settings;
    }
  }
  // A fixed scale is a valid setting but has no range, so asking for one throws.
  EXPECT_THROW((void)model_error_scale_range(nlohmann::json::parse(R"({"posterior": "full", "model_error_scale": 2})")),
               InputError);
}

}  // namespace
}  // namespace cbfit
