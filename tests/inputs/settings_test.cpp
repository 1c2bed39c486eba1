// The run settings "data.json": truth of "phase_shift", the default uncertainty, ranges, counts,
// and the file itself.
#include "inputs/settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/error_message.h"
#include "support/temp_dir.h"
#include "util/errors.h"

namespace cbfit {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using json = nlohmann::json;
using testing::input_error_of;

// Exercises the settings reader from single values up to the whole run configuration. Tables of
// JSON fragments are spliced into small objects, parsed, and handed to one getter at a time;
// accepted values are compared exactly, and rejected ones must raise an InputError whose text
// input_error_of returns for matching. The file tests write a data.json into a fresh temporary
// directory and cover what is refused while reading, before any getter runs. The last group sends
// complete objects through parse_run_settings, where keys are also checked against each other.
struct TruthCase {
  const char* json_text;
  bool truth;
};
// GoogleTest finds this overload through the namespace of the argument and uses it to show the
// parameter; without it a failure would print the raw bytes of the struct. The other case types
// have one for the same reason.
void PrintTo(const TruthCase& c, std::ostream* os) { *os << c.json_text; }

class JsonTruth : public ::testing::TestWithParam<TruthCase> {};

TEST_P(JsonTruth, FollowsTheTruthOfTheValue) {
  // The fragment is parsed as the value of a real key, so one object serves both the bare truth
  // function and the getter built for "phase_shift", and the two must agree.
  const json settings = json::parse(std::string(R"({"phase_shift": )") + GetParam().json_text + "}");
  EXPECT_EQ(json_truth(settings.at("phase_shift")), GetParam().truth) << GetParam().json_text;
  EXPECT_EQ(setting_phase_shift(settings), GetParam().truth) << GetParam().json_text;
}

// Truth depends on emptiness or on being zero, not on what a text says: the string "false" and a
// single space are true because they are not empty, and [0] is true because it has an element.
// Negative zero compares equal to zero and is therefore false.
INSTANTIATE_TEST_SUITE_P(Values, JsonTruth,
                         ::testing::Values(TruthCase{"false", false}, TruthCase{"null", false}, TruthCase{"0", false},
                                           TruthCase{"0.0", false}, TruthCase{"-0.0", false}, TruthCase{R"("")", false},
                                           TruthCase{"[]", false}, TruthCase{"{}", false}, TruthCase{"true", true},
                                           TruthCase{"1", true}, TruthCase{"-1", true}, TruthCase{"0.5", true},
                                           TruthCase{R"("false")", true}, TruthCase{R"(" ")", true},
                                           TruthCase{"[0]", true}, TruthCase{R"({"a": 1})", true}));

TEST(PhaseShift, MissingKeyNamesFileAndKey) {
  // The similar key "phase_shiftx" is present on purpose: a lookup that accepted a longer name
  // would find it and raise no error.
  const json settings = json::parse(R"({"default_sigma": 0.01, "phase_shiftx": true})");
  EXPECT_THAT(input_error_of([&] { (void)setting_phase_shift(settings); }),
              AllOf(HasSubstr("data.json"), HasSubstr("phase_shift")));
}

TEST(DefaultSigma, AbsentGivesOneThousandthOtherwiseTheGivenNumber) {
  // Exact comparison of doubles is sound here, because both sides come from the same decimal value
  // without arithmetic in between. The integer 2 further down must be accepted too and arrive as
  // 2.0.
  EXPECT_EQ(setting_default_sigma(json::parse(R"({"phase_shift": false})")), 0.001);
  EXPECT_EQ(setting_default_sigma(json::parse(R"({"default_sigma": 0.05})")), 0.05);
  EXPECT_EQ(setting_default_sigma(json::parse(R"({"default_sigma": 2})")), 2.0);
  EXPECT_THAT(input_error_of([] { (void)setting_default_sigma(json::parse(R"({"default_sigma": "0.1"})")); }),
              HasSubstr("default_sigma"));
  // An uncertainty that is not positive leaves the likelihood without meaning.
  for (const char* text : {R"({"default_sigma": 0})", R"({"default_sigma": -0.0})", R"({"default_sigma": -0.01})"})
    EXPECT_THAT(input_error_of([&] { (void)setting_default_sigma(json::parse(text)); }),
                AllOf(HasSubstr("data.json"), HasSubstr("default_sigma"), HasSubstr("positive")))
        << text;
}

// The bounds are compared only when ok is true, so rejected cases leave them at their defaults.
struct RangeCase {
  const char* value;  // JSON text under the key "incl"; nullptr: key absent
  bool ok;
  double low = 0.0;
  double high = 0.0;
};
// Streaming a null character pointer is undefined, so the absent case needs a text of its own.
void PrintTo(const RangeCase& c, std::ostream* os) { *os << (c.value ? c.value : "(absent)"); }

class SettingRange : public ::testing::TestWithParam<RangeCase> {};

TEST_P(SettingRange, AcceptsExactlyTwoOrderedNumbers) {
  const RangeCase& c = GetParam();
  // The object always holds a valid range under "q". When "incl" is absent, the error must
  // therefore come from the requested key and not from an empty object.
  const json settings =
      c.value ? json::parse(std::string(R"({"q": [0, 1], "incl": )") + c.value + "}") : json::parse(R"({"q": [0, 1]})");
  if (c.ok) {
    const Range r = setting_range(settings, "incl");
    EXPECT_EQ(r.low, c.low);
    EXPECT_EQ(r.high, c.high);
  } else {
    EXPECT_THAT(input_error_of([&] { (void)setting_range(settings, "incl"); }),
                AllOf(HasSubstr("data.json"), HasSubstr("incl")))
        << (c.value ? c.value : "(absent)");
  }
}

// The bounds may each be finite while their difference is not: from -1e308 to 1e308 the width is
// 2e308, above the largest double of about 1.8e308, so the range is refused. From -1e307 to 1e307
// the width is 2e307, which still fits.
INSTANTIATE_TEST_SUITE_P(
    Forms, SettingRange,
    ::testing::Values(RangeCase{"[30, 90]", true, 30, 90}, RangeCase{"[30.5, 90.25]", true, 30.5, 90.25},
                      RangeCase{"[-1e3, 2e-3]", true, -1000, 0.002},
                      RangeCase{"[45, 45]", true, 45, 45},  // equal bounds are a range
                      RangeCase{"[90, 30]", false}, RangeCase{"[30]", false}, RangeCase{"[30, 60, 90]", false},
                      RangeCase{"[]", false}, RangeCase{R"([30, "90"])", false}, RangeCase{"[30, null]", false},
                      RangeCase{"[[30, 90]]", false}, RangeCase{R"("30, 90")", false},
                      RangeCase{R"({"low": 30, "high": 90})", false}, RangeCase{"60", false}, RangeCase{nullptr, false},
                      // bounds that are not finite, or a width that is not
                      RangeCase{"[-1e308, 1e308]", false}, RangeCase{"[-1e307, 1e307]", true, -1e307, 1e307}));

// Zero can stand for rejection because it is never a valid count, so no separate flag is needed.
struct CountCase {
  const char* value;     // JSON text under "MCMC1_nwalkers"; nullptr: key absent
  std::size_t expected;  // 0: rejected
};
void PrintTo(const CountCase& c, std::ostream* os) { *os << (c.value ? c.value : "(absent)"); }

class SettingCount : public ::testing::TestWithParam<CountCase> {};

TEST_P(SettingCount, AcceptsPositiveWholeNumbersOnly) {
  const CountCase& c = GetParam();
  // An absent key is tested with an empty object, which differs from the key being present with
  // the value null; both must be rejected.
  const json settings = c.value ? json::parse(std::string(R"({"MCMC1_nwalkers": )") + c.value + "}") : json::object();
  if (c.expected != 0) {
    EXPECT_EQ(setting_count(settings, "MCMC1_nwalkers"), c.expected) << c.value;
  } else {
    EXPECT_THAT(input_error_of([&] { (void)setting_count(settings, "MCMC1_nwalkers"); }),
                AllOf(HasSubstr("data.json"), HasSubstr("MCMC1_nwalkers")))
        << (c.value ? c.value : "(absent)");
  }
}

// What counts is the value, not how the number is written: 1000.0 is stored as a floating-point
// number yet accepted as 1000, while 2.5 has a fraction and fails. The boolean true is refused
// although it would convert to 1.
INSTANTIATE_TEST_SUITE_P(Forms, SettingCount,
                         ::testing::Values(CountCase{"1", 1}, CountCase{"50", 50}, CountCase{"1000.0", 1000},
                                           CountCase{"0", 0}, CountCase{"-3", 0}, CountCase{"2.5", 0},
                                           CountCase{"0.0", 0}, CountCase{R"("50")", 0}, CountCase{"true", 0},
                                           CountCase{"[50]", 0}, CountCase{"null", 0}, CountCase{nullptr, 0}));

TEST(SettingThreads, AbsentIsNothingOtherwiseAPositiveWholeNumberNamedInErrors) {
  // Absence is a legal state here, unlike for setting_count, and gives an empty optional. An
  // explicit null is not treated as absence and is an error.
  EXPECT_EQ(setting_threads(json::object()), std::nullopt);
  EXPECT_EQ(setting_threads(json::parse(R"({"threads": 3})")), std::optional<std::size_t>(3));
  for (const char* bad : {"0", "-1", "1.5", R"("2")", "null", "[2]"})
    EXPECT_THAT(input_error_of([&] { (void)setting_threads(json::parse(std::string(R"({"threads": )") + bad + "}")); }),
                AllOf(HasSubstr("data.json"), HasSubstr("\"threads\"")))
        << bad;
}

// A null content and an empty one are different cases: the first leaves the directory without a
// file, the second writes a file of zero bytes. Both must fail.
struct FileCase {
  const char* name;
  const char* content;  // nullptr: no file
  bool ok;
};
void PrintTo(const FileCase& c, std::ostream* os) { *os << c.name; }

class SettingsFile : public ::testing::TestWithParam<FileCase> {};

TEST_P(SettingsFile, IsOneJsonObject) {
  const FileCase& c = GetParam();
  // Each case gets its own directory, so a file written for one case cannot make the missing-file
  // case succeed.
  testing::TempDir dir;
  if (c.content) dir.write("data.json", c.content);
  if (c.ok) {
    const json settings = read_settings(dir / "data.json");
    EXPECT_TRUE(settings.is_object());
    // Both accepted files hold a true "phase_shift", which shows that the content was parsed and
    // not just that some object came back.
    EXPECT_TRUE(setting_phase_shift(settings));
  } else {
    EXPECT_THAT(input_error_of([&] { (void)read_settings(dir / "data.json"); }),
                HasSubstr((dir / "data.json").string()));
  }
}

// The byte order mark is three bytes ahead of the brace and must be skipped. The array case holds
// a perfectly good object inside, but only an object at the top level is accepted. The names
// become part of the test names, so they may contain only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Files, SettingsFile,
    ::testing::Values(FileCase{"Object", R"({"phase_shift": true})", true},
                      FileCase{"ObjectAfterByteOrderMark", "\xEF\xBB\xBF{\"phase_shift\": 1}", true},
                      FileCase{"Missing", nullptr, false}, FileCase{"Empty", "", false},
                      FileCase{"NotJson", "phase_shift = true\n", false},
                      FileCase{"TruncatedJson", R"({"phase_shift": true)", false},
                      FileCase{"Array", R"([{"phase_shift": true}])", false}, FileCase{"Number", "42", false}),
    [](const auto& test) { return std::string(test.param.name); });

// A bound beyond the range of a double cannot be read as a number at all: the message names the key.
TEST(SettingsFile, ANumberBeyondTheRangeOfADoubleIsRejectedNamingItsKey) {
  // The largest double is about 1.8e308, so each of these literals overflows. In the second text
  // the bad number is the upper bound of "incl" and a valid "q" follows, so the message must name
  // the key being read at that moment, not the last one in the file.
  for (const char* text : {R"({"phase_shift": 0, "q": [-1e309, 1]})", R"({"incl": [30, 1e400], "q": [0, 1]})",
                           R"({"MCMC1_run_times": 1e999})"}) {
    testing::TempDir dir;
    dir.write("data.json", text);
    const std::string what = input_error_of([&] { (void)read_settings(dir / "data.json"); });
    // The expected key is picked by the literal that occurs in the text: 1e309 belongs to "q",
    // 1e400 to "incl", and what remains is the 1e999 case.
    const std::string key = std::string(text).find("1e309") != std::string::npos   ? "\"q\""
                            : std::string(text).find("1e400") != std::string::npos ? "\"incl\""
                                                                                   : "\"MCMC1_run_times\"";
    EXPECT_THAT(what, AllOf(HasSubstr("data.json"), HasSubstr(key), HasSubstr("not finite"))) << text;
  }
}

// Values nested without end would overflow the stack of whatever walks them later (a copy, an
// error message): the depth is bounded as the file is read, and the key named.
TEST(SettingsFile, ValuesNestedBeyondTheDepthLimitAreRejectedNamingTheirKey) {
  // Builds balanced empty arrays, for example "[[[]]]" for three levels, so depth is the only
  // thing wrong with the text.
  const auto nested = [](std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  struct Case {
    std::string text;
    const char* key;  // nullptr: accepted
  };
  // The third and fourth cases sit on either side of the limit: with the enclosing object as one
  // level, kMaxSettingsDepth arrays are one too many and one array fewer just fits. In the "moves"
  // case the deep value sits under an inner key "a", yet the message must name the outermost key.
  const std::vector<Case> cases = {
      {R"({"phase_shift": 1, "posterior": )" + nested(100000) + "}", "\"posterior\""},
      {R"({"phase_shift": 1, "moves": {"a": )" + nested(100000) + "}}", "\"moves\""},
      {R"({"phase_shift": 1, "x": )" + nested(kMaxSettingsDepth) + "}", "\"x\""},
      {R"({"phase_shift": 1, "x": )" + nested(kMaxSettingsDepth - 1) + "}", nullptr},
      {nested(100000), nullptr /* refused, but as no object */},
  };
  // A null key covers two outcomes, told apart by the first character: text starting with a brace
  // must be read successfully, while the bare array must be refused for its depth, with no key to
  // name. Failure output is cut to 40 characters because some texts are over 200,000 characters
  // long.
  for (const Case& c : cases) {
    testing::TempDir dir;
    dir.write("data.json", c.text);
    if (c.key) {
      EXPECT_THAT(input_error_of([&] { (void)read_settings(dir / "data.json"); }),
                  AllOf(HasSubstr("data.json"), HasSubstr(c.key), HasSubstr("deeper than 64 levels")))
          << c.text.substr(0, 40);
    } else if (c.text.front() == '{') {
      EXPECT_TRUE(read_settings(dir / "data.json").is_object()) << c.text.substr(0, 40);
    } else {
      EXPECT_THAT(input_error_of([&] { (void)read_settings(dir / "data.json"); }), HasSubstr("deeper than 64 levels"));
    }
  }
}

TEST(QuotedSetting, QuotesShortValuesWholeAndCutsLongOnesAtACharacter) {
  EXPECT_EQ(quoted_setting(json("Full")), "\"Full\"");
  EXPECT_EQ(quoted_setting(json::parse("[1,2]")), "[1,2]");
  // The cut after 80 bytes would split a two-byte character: it moves back before it.
  std::string long_text;
  for (int i = 0; i < 100; ++i) long_text += "\u00e9";
  const std::string quoted = quoted_setting(json(long_text));
  // Each of the 100 characters takes two bytes in UTF-8, so the quoted text has 200 + 2 = 202
  // bytes. Its first 80 bytes are the opening quote and 79 bytes of text, which is 39 characters
  // and a half. Moving back one byte leaves the quote and 78 bytes. A cut value has no closing
  // quote, and the total still counts both quotes.
  EXPECT_EQ(quoted, "\"" + long_text.substr(0, 78) + "... (202 bytes in all)");
}

}  // namespace
}  // namespace cbfit

namespace cbfit {
namespace {

// Only "phase_shift" is needed for parsing to succeed. The string "yes" counts as true by the same
// rule of non-emptiness as in JsonTruth, and "q" is reachable afterwards through the kept
// document.
TEST(RunSettings, WithoutTheOptionalKeysNothingIsOnAndTheObjectIsKept) {
  const RunSettings s = parse_run_settings(nlohmann::json::parse(R"({"phase_shift": "yes", "q": [0.1, 1]})"));
  EXPECT_TRUE(s.phase_shift);
  EXPECT_EQ(s.default_sigma, kDefaultSigma);
  EXPECT_FALSE(s.both_conventions);
  EXPECT_FALSE(s.phase_offset.has_value());
  EXPECT_FALSE(s.error_scale.has_value());
  EXPECT_TRUE(s.priors.empty());
  EXPECT_EQ(s.document.at("q").size(), 2u);
}

TEST(RunSettings, TheOptionalKeysAreReadAsGiven) {
  // Both prior means lie inside the ranges given beside them, 5920 in [4000, 8000] and 0.277 in
  // [0.05, 1]; without those ranges the priors would be refused.
  const RunSettings s = parse_run_settings(nlohmann::json::parse(
      R"({"phase_shift": false, "both_conventions": true, "phase_offset": [-0.02, 0.03], "error_scale": [0.5, 5],
          "t1": [4000, 8000], "q": [0.05, 1], "priors": {"t1": [5920, 150], "q": [0.277, 0.01]}})"));
  EXPECT_TRUE(s.both_conventions);
  // This has to be an ASSERT: the lines below dereference both optionals, which is undefined when
  // they are empty.
  ASSERT_TRUE(s.phase_offset && s.error_scale);
  EXPECT_EQ(s.phase_offset->low, -0.02);
  EXPECT_EQ(s.phase_offset->high, 0.03);
  EXPECT_EQ(s.error_scale->low, 0.5);
  ASSERT_EQ(s.priors.size(), 2u);
  EXPECT_EQ(s.priors.at("t1").mean, 5920.0);
  EXPECT_EQ(s.priors.at("t1").sd, 150.0);
  EXPECT_EQ(s.priors.at("q").sd, 0.01);
}

TEST(RunSettings, BadValuesOfTheOptionalKeysAreNamed) {
  struct Case {
    const char* keys;
    const char* message;
  };
  // The cases follow the checks from coarse to fine: the type of the value, then its form, then
  // its limits. A prior must name a shared parameter, so "l3" is refused as firmly as the unknown
  // "teff". Its mean is held against the range of the same parameter, which is why a prior on
  // "incl" without such a range is reported as a missing key "incl" and not as a fault of
  // "priors".
  const Case cases[] = {
      {R"("both_conventions": "yes")", R"(data.json: key "both_conventions" must be true or false)"},
      {R"("phase_offset": 0.01)",
       R"(data.json: key "phase_offset" must be a range: an array of exactly two numbers [low, high])"},
      {R"("phase_offset": [-0.6, 0.1])", R"(data.json: key "phase_offset" must lie within [-0.5, 0.5] cycles)"},
      {R"("phase_offset": [0.02, -0.02])",
       R"(data.json: key "phase_offset" has its lower bound above its upper bound)"},
      {R"("error_scale": [0, 5])", R"(data.json: key "error_scale" must have a positive lower bound)"},
      {R"("priors": [5920, 150])", R"(data.json: key "priors" must be an object from parameter name to [mean, sd])"},
      {R"("priors": {"teff": [5920, 150]})",
       R"(data.json: key "priors" names "teff", which is not a shared parameter (q, t1, incl, t2_t1, f, colat, long, radius, relteff))"},
      {R"("priors": {"l3": [0.1, 0.05]})",
       R"(data.json: key "priors" names "l3", which is not a shared parameter (q, t1, incl, t2_t1, f, colat, long, radius, relteff))"},
      {R"("priors": {"t1": 5920})",
       R"(data.json: key "priors" names "t1", whose prior must be an array of two numbers [mean, sd])"},
      {R"("priors": {"t1": [5920, 0]})",
       R"(data.json: key "priors" names "t1", whose sd must be a positive number, not 0)"},
      {R"("priors": {"t1": [5920, -150]})",
       R"(data.json: key "priors" names "t1", whose sd must be a positive number, not -150)"},
      {R"("priors": {"t1": [8920, 150]})",
       R"(data.json: key "priors" names "t1", whose mean 8920 lies outside its range [4000, 8000])"},
      {R"("priors": {"incl": [70, 2]})", R"(data.json: key "incl" is missing)"},
  };
  for (const Case& c : cases) {
    // Every case shares a valid "phase_shift" and a range for "t1", so the spliced key is the only
    // possible cause of an error and the priors on "t1" have a range to be compared with.
    const std::string text = std::string(R"({"phase_shift": false, "t1": [4000, 8000], )") + c.keys + "}";
    // The whole message is compared, not a part of it, so any change of wording or of the listed
    // parameter names has to be made here too. An accepted input fails as well, since it yields no
    // such message.
    EXPECT_EQ(input_error_of([&] { (void)parse_run_settings(nlohmann::json::parse(text)); }), c.message) << c.keys;
  }
}

}  // namespace
}  // namespace cbfit
