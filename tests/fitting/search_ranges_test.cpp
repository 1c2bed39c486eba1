// The search ranges of the free parameters, from the run settings.
#include "fitting/search_ranges.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "support/error_message.h"
#include "util/errors.h"

namespace cbfit {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using json = nlohmann::json;

// The worked example: bands SDSS_g, SDSS_r, SDSS_i; t1 fixed at 7000, colat at 90, the third light
// of SDSS_r at 0, everything else free.
struct WorkedExample : ::testing::Test {
  const ParameterLayout layout = make_layout({-1, 7000, -1, -1, -1, 90, -1, -1, -1}, std::vector<double>{-1, 0, -1});
};

TEST_F(WorkedExample, RangesComeFromTheFreeParametersKeysOnly) {
  // The keys of the fixed t1 and colat are absent or malformed: they must not be looked up.
  const json settings = json::parse(R"({
      "l3": [0, 0.5], "q": [0.1, 1], "t1": "not a range", "incl": [30, 90], "t2_t1": [0.5, 1.5],
      "f": [0, 1], "long": [0, 360], "radius": [5, 45], "relteff": [0.6, 1.2]})");
  const std::vector<Range> ranges = search_ranges(settings, layout);
  const std::vector<std::pair<double, double>> expected = {{0.1, 1}, {30, 90},   {0.5, 1.5}, {0, 1},  {0, 360},
                                                           {5, 45},  {0.6, 1.2}, {0, 0.5},   {0, 0.5}};
  ASSERT_EQ(ranges.size(), expected.size());
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    EXPECT_EQ(ranges[i].low, expected[i].first) << "range " << i;
    EXPECT_EQ(ranges[i].high, expected[i].second) << "range " << i;
  }
}

TEST(SearchRanges, BandListedTwiceHasTwoRangesFromL3) {
  const ParameterLayout layout =
      make_layout({0.4, 6000, 80, 1, 0.2, 90, 100, 10, 0.9}, std::vector<double>{-1, 0.1, -1});
  const std::vector<Range> ranges = search_ranges(json::parse(R"({"l3": [0.05, 0.3]})"), layout);
  ASSERT_EQ(ranges.size(), 2u);
  for (const Range& r : ranges) {
    EXPECT_EQ(r.low, 0.05);
    EXPECT_EQ(r.high, 0.3);
  }
}

struct SearchCase {
  const char* name;
  SharedValues shared;
  std::vector<double> l3;
  const char* settings;
  const char* missing_key;  // nullptr: accepted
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
  EXPECT_THAT(testing::error_of<InputError>([&] { (void)search_ranges(settings, layout); }),
              AllOf(HasSubstr("data.json"), HasSubstr(std::string("\"") + c.missing_key + "\"")));
}

const SharedValues kAllFixed = {0.4, 6000, 80, 1, 0.2, 90, 100, 10, 0.9};
const SharedValues kInclFree = {0.4, 6000, -1, 1, 0.2, 90, 100, 10, 0.9};

INSTANTIATE_TEST_SUITE_P(
    Settings, BuildParsearch,
    ::testing::Values(
        // With every third light fixed "l3" must still be there, in any form.
        SearchCase{"L3NeededWhenAllThirdLightsFixed", kInclFree, {0.1, 0}, R"({"incl": [30, 90]})", "l3"},
        SearchCase{"L3FormFreeWhenAllThirdLightsFixed",
                   kInclFree,
                   {0.1, 0},
                   R"({"incl": [30, 90], "l3": "unused"})",
                   nullptr,
                   1},
        SearchCase{"OnlyL3WhenSharedAllFixed", kAllFixed, {-1, -1}, R"({"l3": [0, 0.5]})", nullptr, 2},
        SearchCase{"EverythingFixed", kAllFixed, {0.1}, R"({"l3": null})", nullptr, 0},
        SearchCase{"MissingKeyOfFreeParameter", kInclFree, {0.1}, R"({"l3": [0, 1], "q": [0, 1]})", "incl"},
        SearchCase{"MalformedKeyOfFreeParameter", kInclFree, {0.1}, R"({"l3": [0, 1], "incl": [30, 60, 90]})", "incl"},
        SearchCase{"MalformedL3WhenAThirdLightIsFree", kAllFixed, {-1}, R"({"l3": [0.5]})", "l3"},
        // "l3" is looked up first, before any shared key.
        SearchCase{"L3IsLookedUpFirst", kInclFree, {0.1}, R"({"q": [0, 1]})", "l3"}),
    [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace cbfit
