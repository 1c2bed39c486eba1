// The parameter layout built from the starting values: labels, fixed values, theta, its ranges and
// names, and the way back to the full parameter set.
#include "fitting/search_ranges.h"
#include "parameters/layout.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "util/errors.h"

namespace cbfit {
namespace {

using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using json = nlohmann::json;
using Names = std::vector<std::string>;

// NaN compares unequal to everything, itself included. That makes it a filler that cannot pass for
// a real value, and a starting value that cannot equal the -1 marker.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The worked example: bands SDSS_g, SDSS_r, SDSS_i; t1 fixed at 7000, colat at 90, the third light
// of SDSS_r at 0, everything else free.
struct WorkedExample : ::testing::Test {
  // Position matters: the band at index i belongs to the third light at index i of the layout.
  const Names bands = {"SDSS_g", "SDSS_r", "SDSS_i"};
  // -1 marks a free parameter and anything else is a fixed value. Seven of the nine shared entries
  // and two of the three third lights are -1 here, so theta has 9 entries.
  const ParameterLayout layout = make_layout({-1, 7000, -1, -1, -1, 90, -1, -1, -1}, std::vector<double>{-1, 0, -1});
};

TEST_F(WorkedExample, LabelsAndFixedValues) {
  // Names std::nullopt so that the matcher lines read like the layout itself: an empty optional is
  // a free place, a filled one holds the fixed value.
  constexpr std::nullopt_t free = std::nullopt;
  EXPECT_THAT(layout.shared, ElementsAre(free, 7000.0, free, free, free, 90.0, free, free, free));
  EXPECT_THAT(layout.l3, ElementsAre(free, 0.0, free));
  EXPECT_EQ(layout.free_count(), 9u);
}

TEST_F(WorkedExample, ReconstructPutsThetaInTheFreePlaces) {
  // Theta holds the free values only, shared ones first and third lights last. The first seven
  // fill shared places 0, 2, 3, 4, 6, 7 and 8, stepping over the fixed 7000 and 90. The last two,
  // 0.02 and 0.1, go to bands 0 and 2 around the fixed 0.
  const std::vector<double> theta = {0.35, 78.5, 0.95, 0.3, 120, 20, 0.8, 0.02, 0.1};
  const FullParameters p = full_parameters(theta, layout);
  EXPECT_THAT(p.shared_values, ElementsAre(0.35, 7000, 78.5, 0.95, 0.3, 90, 120, 20, 0.8));
  EXPECT_THAT(p.l3_values, ElementsAre(0.02, 0, 0.1));

  // The allocation-free form gives the same, overwriting whatever `out` held.
  FullParameters out;
  // Any place the call below fails to write stays NaN and breaks the comparison with `p`, because
  // NaN equals nothing. The fixed places must therefore be written too, not only those taken from
  // theta.
  out.shared_values.fill(kNaN);
  out.l3_values.assign(3, kNaN);
  full_parameters(theta, layout, out);
  EXPECT_THAT(out.shared_values, ElementsAreArray(p.shared_values));
  EXPECT_THAT(out.l3_values, ElementsAreArray(p.l3_values));
}

TEST_F(WorkedExample, NamesOfTheFreeParameters) {
  // The names come in theta's order. A third light is named after its band with "_l3" added, and
  // the fixed ones (t1, colat and the third light of SDSS_r) leave no gap or placeholder.
  EXPECT_THAT(free_names(layout, bands),
              ElementsAre("q", "incl", "t2_t1", "f", "long", "radius", "relteff", "SDSS_g_l3", "SDSS_i_l3"));
}

TEST_F(WorkedExample, RangesComeFromTheFreeParametersKeysOnly) {
  // The keys of the fixed t1 and colat are absent or malformed: they must not be looked up.
  const json settings = json::parse(R"({
      "l3": [0, 0.5], "q": [0.1, 1], "t1": "not a range", "incl": [30, 90], "t2_t1": [0.5, 1.5],
      "f": [0, 1], "long": [0, 360], "radius": [5, 45], "relteff": [0.6, 1.2]})");
  // Ranges also follow theta's order. The settings hold a single "l3" range, which is repeated for
  // each free third light, so [0, 0.5] appears twice at the end of the expected list.
  const std::vector<Range> ranges = search_ranges(settings, layout);
  const std::vector<std::pair<double, double>> expected = {{0.1, 1},  {30, 90}, {0.5, 1.5}, {0, 1},  {0, 360},
                                                           {5, 45},   {0.6, 1.2}, {0, 0.5}, {0, 0.5}};
  // Must be fatal: the loop indexes `expected` by the size of `ranges`.
  ASSERT_EQ(ranges.size(), expected.size());
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    EXPECT_EQ(ranges[i].low, expected[i].first) << "range " << i;
    EXPECT_EQ(ranges[i].high, expected[i].second) << "range " << i;
  }
}

struct MarkerCase {
  double start;
  bool free;
};
// GoogleTest finds PrintTo by argument-dependent lookup, so it has to stay in the namespace of the
// type it prints. Without it a failure would show the raw bytes of the case.
void PrintTo(const MarkerCase& c, std::ostream* os) { *os << c.start; }

class FreeMarker : public ::testing::TestWithParam<MarkerCase> {};

// The same starting value, as a shared parameter (incl) and as a third light.
TEST_P(FreeMarker, OnlyMinusOneIsFreeAndFixedValuesComeBackExactly) {
  const double v = GetParam().start;
  // The value under test goes in twice, at shared index 2 and as the only third light; the other
  // eight shared values are fixed. The free count is thus 2 when the value counts as the marker
  // and 0 when it doesn't.
  const ParameterLayout layout = make_layout({0.4, 6000, v, 1, 0.2, 90, 100, 10, 0.9}, std::vector<double>{v});
  EXPECT_EQ(layout.free_count(), GetParam().free ? 2u : 0u);
  EXPECT_EQ(!layout.shared[2].has_value(), GetParam().free);
  EXPECT_EQ(!layout.l3[0].has_value(), GetParam().free);

  // Theta must be exactly as long as the free count, so the fixed cases pass an empty one.
  const std::vector<double> theta = GetParam().free ? std::vector<double>{55.5, 0.25} : std::vector<double>{};
  const FullParameters p = full_parameters(theta, layout);
  const double incl = GetParam().free ? 55.5 : v;
  const double l3 = GetParam().free ? 0.25 : v;
  // EXPECT_EQ would fail on a NaN that came back correctly, so this case is tested with isnan.
  if (std::isnan(v)) {
    EXPECT_TRUE(std::isnan(p.shared_values[2]));
    EXPECT_TRUE(std::isnan(p.l3_values[0]));
  } else {
    EXPECT_EQ(p.shared_values[2], incl);
    EXPECT_EQ(p.l3_values[0], l3);
  }
  EXPECT_THAT(p.shared_values, ::testing::Contains(6000.0));
}

// The neighbours -1.01 and -0.99 show that the marker is matched exactly, neither by sign nor
// within a tolerance. NaN and 0 are ordinary fixed values.
INSTANTIATE_TEST_SUITE_P(Values, FreeMarker,
                         ::testing::Values(MarkerCase{-1.0, true}, MarkerCase{-1.01, false}, MarkerCase{-0.99, false},
                                           MarkerCase{0.0, false}, MarkerCase{1.0, false}, MarkerCase{kNaN, false}));

TEST(Layout, AllFreeSplitsThetaIntoNineSharedAndOnePerBand) {
  const ParameterLayout layout = make_layout({-1, -1, -1, -1, -1, -1, -1, -1, -1}, std::vector<double>{-1, -1});
  std::vector<double> theta(11);
  // Every entry is different (0.5, 1.5, up to 10.5), so a swapped or shifted place shows up. The
  // first nine are shared values and the last two belong to the bands.
  for (std::size_t i = 0; i < theta.size(); ++i) theta[i] = static_cast<double>(i) + 0.5;
  const FullParameters p = full_parameters(theta, layout);
  EXPECT_THAT(p.shared_values, ElementsAre(0.5, 1.5, 2.5, 3.5, 4.5, 5.5, 6.5, 7.5, 8.5));
  EXPECT_THAT(p.l3_values, ElementsAre(9.5, 10.5));
}

TEST(Layout, BandListedTwiceHasTwoFreeThirdLightsWithTheSameName) {
  // The third lights go by position, not by band name: the first and third are free separately
  // although both belong to SDSS_g, and the middle one stays at 0.1.
  const ParameterLayout layout = make_layout({0.4, 6000, 80, 1, 0.2, 90, 100, 10, 0.9}, std::vector<double>{-1, 0.1, -1});
  const Names bands = {"SDSS_g", "SDSS_r", "SDSS_g"};
  EXPECT_THAT(free_names(layout, bands), ElementsAre("SDSS_g_l3", "SDSS_g_l3"));
  const std::vector<Range> ranges = search_ranges(json::parse(R"({"l3": [0.05, 0.3]})"), layout);
  ASSERT_EQ(ranges.size(), 2u);
  for (const Range& r : ranges) {
    EXPECT_EQ(r.low, 0.05);
    EXPECT_EQ(r.high, 0.3);
  }
  EXPECT_THAT(full_parameters(std::vector<double>{0.2, 0.25}, layout).l3_values, ElementsAre(0.2, 0.1, 0.25));
}

TEST(Layout, ThetaOfTheWrongLengthIsRejected) {
  // Two places are free, the first shared one and the third light. One value is too few and three
  // are too many; neither is padded or cut to fit.
  const ParameterLayout layout = make_layout({-1, 6000, 80, 1, 0.2, 90, 100, 10, 0.9}, std::vector<double>{-1});
  EXPECT_THROW((void)full_parameters(std::vector<double>{0.3}, layout), std::invalid_argument);
  EXPECT_THROW((void)full_parameters(std::vector<double>{0.3, 0.1, 0.2}, layout), std::invalid_argument);
  EXPECT_NO_THROW((void)full_parameters(std::vector<double>{0.3, 0.1}, layout));
}

struct SearchCase {
  const char* name;
  SharedValues shared;
  std::vector<double> l3;
  const char* settings;
  const char* missing_key;  // nullptr: accepted
  // Only read for accepted settings, so the failing cases can leave it out.
  std::size_t ranges = 0;
};
void PrintTo(const SearchCase& c, std::ostream* os) { *os << c.name; }

class BuildParsearch : public ::testing::TestWithParam<SearchCase> {};

TEST_P(BuildParsearch, LooksUpL3AlwaysAndTheFreeKeysOnly) {
  const SearchCase& c = GetParam();
  const ParameterLayout layout = make_layout(c.shared, c.l3);
  const json settings = json::parse(c.settings);
  if (!c.missing_key) {
    EXPECT_EQ(search_ranges(settings, layout).size(), c.ranges);
    return;
  }
  // Caught by hand because the message matters as well as the type: it must name data.json and the
  // key in quotes. An exception of another type escapes and fails the test.
  try {
    (void)search_ranges(settings, layout);
    ADD_FAILURE() << "accepted settings without a usable \"" << c.missing_key << "\"";
  } catch (const InputError& e) {
    EXPECT_THAT(e.what(), AllOf(HasSubstr("data.json"), HasSubstr(std::string("\"") + c.missing_key + "\"")));
  }
}

const SharedValues kAllFixed = {0.4, 6000, 80, 1, 0.2, 90, 100, 10, 0.9};
// Differs from kAllFixed only at index 2, so "incl" is the one shared key that has to be looked
// up.
const SharedValues kInclFree = {0.4, 6000, -1, 1, 0.2, 90, 100, 10, 0.9};

// The last argument turns each case's name into part of the test name, so names must be unique and
// hold only letters, digits and underscores. The expected count is one range per free parameter:
// OnlyL3WhenSharedAllFixed gets 2 from one "l3" key, and EverythingFixed gets 0 even though its
// "l3" is null.
INSTANTIATE_TEST_SUITE_P(
    Settings, BuildParsearch,
    ::testing::Values(
        // With every third light fixed "l3" must still be there, in any form.
        SearchCase{"L3NeededWhenAllThirdLightsFixed", kInclFree, {0.1, 0}, R"({"incl": [30, 90]})", "l3"},
        SearchCase{"L3FormFreeWhenAllThirdLightsFixed", kInclFree, {0.1, 0}, R"({"incl": [30, 90], "l3": "unused"})",
                   nullptr, 1},
        SearchCase{"OnlyL3WhenSharedAllFixed", kAllFixed, {-1, -1}, R"({"l3": [0, 0.5]})", nullptr, 2},
        SearchCase{"EverythingFixed", kAllFixed, {0.1}, R"({"l3": null})", nullptr, 0},
        SearchCase{"MissingKeyOfFreeParameter", kInclFree, {0.1}, R"({"l3": [0, 1], "q": [0, 1]})", "incl"},
        SearchCase{"MalformedKeyOfFreeParameter", kInclFree, {0.1}, R"({"l3": [0, 1], "incl": [30, 60, 90]})",
                   "incl"},
        SearchCase{"MalformedL3WhenAThirdLightIsFree", kAllFixed, {-1}, R"({"l3": [0.5]})", "l3"},
        // "l3" is looked up first, before any shared key.
        SearchCase{"L3IsLookedUpFirst", kInclFree, {0.1}, R"({"q": [0, 1]})", "l3"}),
    [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace cbfit
