// The starting-parameter file: shared values, per-band third lights, and bad files.
#include "inputs/starting_values.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/memory_limit.h"
#include "support/temp_dir.h"
#include "util/errors.h"

namespace cbfit {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using Names = std::vector<std::string>;

// Feeds small CSV texts to the reader of starting parameters and checks the values it returns or
// the error it raises. Each case writes its text to Par_input.csv in a temporary directory and
// reads it back with a list of bands, because that list decides which third-light columns are
// looked up. Good files are compared value by value, bad ones by the parts their message must
// contain. A last test bounds the memory used on a very long file. The constants here supply the
// header, row and bands that most cases build on.
const std::string kExampleHeader = "q,t1,incl,t2_t1,f,colat,long,radius,relteff";
const std::string kExampleRow = "-1,7000,-1,-1,-1,90,-1,-1,-1";
// The values stand in the order of kExampleHeader, so index 1 is "t1" and index 5 is "colat". The
// reader must return this order whatever the order of the columns in the file. The value -1 marks
// a parameter as free.
const SharedValues kExampleShared = {-1, 7000, -1, -1, -1, 90, -1, -1, -1};
const Names kExampleBands = {"SDSS_g", "SDSS_r", "SDSS_i"};

// The l3 list runs parallel to bands: one value per entry, in the order of the list and not of the
// columns.
struct ParCase {
  const char* name;
  std::string content;
  Names bands;
  SharedValues shared;
  std::vector<double> l3;
};
void PrintTo(const ParCase& c, std::ostream* os) { *os << c.name; }

class ParReadValues : public ::testing::TestWithParam<ParCase> {};

TEST_P(ParReadValues, GivesSharedValuesAndOneThirdLightPerBand) {
  const ParCase& c = GetParam();
  testing::TempDir dir;
  dir.write("Par_input.csv", c.content);
  // The band list is an input of the reading itself: the same file gives a different number of
  // third lights, and may even be valid or not, depending on the bands asked for.
  const StartingValues v = read_starting_values(dir / "Par_input.csv", c.bands);
  EXPECT_THAT(v.shared, ElementsAreArray(c.shared));
  EXPECT_THAT(v.l3_by_band, ElementsAreArray(c.l3));
}

// A band takes its third light from its own column, the band name followed by "_l3"; failing that
// from the common "l3"; failing that it is free, -1. In WorkedExample "l3" is -1 and "SDSS_r_l3"
// is 0, so the bands g, r, i get -1, 0, -1. With "l3" at 0.1 they get 0.1, 0, 0.1. A 0 in a band's
// own column is thus a value and does not fall back. An empty band name follows the same rule and
// looks for "_l3".
INSTANTIATE_TEST_SUITE_P(
    Files, ParReadValues,
    ::testing::Values(ParCase{"WorkedExample",
                              kExampleHeader + ",l3,SDSS_r_l3\n" + kExampleRow + ",-1,0\n",
                              kExampleBands,
                              kExampleShared,
                              {-1, 0, -1}},
                      ParCase{"GlobalThirdLight",
                              kExampleHeader + ",l3,SDSS_r_l3\n" + kExampleRow + ",0.1,0\n",
                              kExampleBands,
                              kExampleShared,
                              {0.1, 0, 0.1}},
                      ParCase{"WithoutGlobalThirdLight",
                              kExampleHeader + ",SDSS_r_l3\n" + kExampleRow + ",0\n",
                              kExampleBands,
                              kExampleShared,
                              {-1, 0, -1}},
                      ParCase{"NoThirdLightColumnsAllFree",
                              kExampleHeader + "\n" + kExampleRow + "\n",
                              kExampleBands,
                              kExampleShared,
                              {-1, -1, -1}},
                      // Columns in any order; a band that is not in the list keeps its column to itself.
                      ParCase{"ColumnsInAnyOrderAndForeignBandIgnored",
                              "ZTF_i_l3,relteff,radius,long,colat,f,t2_t1,incl,t1,q,note,l3\n"
                              "0.7,0.8,20,120,90,0.3,0.95,78.5,6500,0.35,text,0.05\n",
                              kExampleBands,
                              {0.35, 6500, 78.5, 0.95, 0.3, 90, 120, 20, 0.8},
                              {0.05, 0.05, 0.05}},
                      ParCase{"OnlyTheFirstDataRowCounts",
                              kExampleHeader + ",l3\n" + kExampleRow + ",0.2\n1,2,3,4,5,6,7,8,9,0.9\n,,,,,,,,,\n",
                              kExampleBands,
                              kExampleShared,
                              {0.2, 0.2, 0.2}},
                      ParCase{"BandListedTwiceGetsItsValueTwice",
                              kExampleHeader + ",SDSS_r_l3\n" + kExampleRow + ",0.3\n",
                              {"SDSS_r", "SDSS_g", "SDSS_r"},
                              kExampleShared,
                              {0.3, -1, 0.3}},
                      ParCase{"EmptyBandNameLooksUpUnderscoreL3",
                              kExampleHeader + ",_l3,l3\n" + kExampleRow + ",0.4,0.1\n",
                              {"", "SDSS_g"},
                              kExampleShared,
                              {0.4, 0.1}},
                      ParCase{"FreeMarkerWrittenWithDecimals",
                              kExampleHeader + ",l3\n-1.0,7000.0,-1.00,-1,-1,90,-1,-1,-1,-1.0\n",
                              {"SDSS_g"},
                              kExampleShared,
                              {-1}},
                      ParCase{"EmptyBandList", kExampleHeader + "\n" + kExampleRow + "\n", {}, kExampleShared, {}},
                      ParCase{"QuotedCellsAndCrLf",
                              kExampleHeader + ",\"SDSS_g_l3\"\r\n" + kExampleRow + ",\"0.25\"\r\n",
                              {"SDSS_g"},
                              kExampleShared,
                              {0.25}},
                      // A cell that no band uses is never read: an empty "l3" when every band has its own column.
                      ParCase{"UnusedGlobalThirdLightMayBeEmpty",
                              kExampleHeader + ",l3,SDSS_g_l3\n" + kExampleRow + ",,0.5\n",
                              {"SDSS_g"},
                              kExampleShared,
                              {0.5}},
                      ParCase{"UnusedGlobalThirdLightWithoutBands",
                              kExampleHeader + ",l3\n" + kExampleRow + ",\n",
                              {},
                              kExampleShared,
                              {}}),
    [](const auto& test) { return std::string(test.param.name); });

// Since empty content means that no file is written, a file of zero bytes cannot be expressed with
// this struct.
struct BadParCase {
  const char* name;
  std::string content;  // empty: no file at all
  Names bands;
  std::vector<std::string> message_parts;  // besides the file's path
};
void PrintTo(const BadParCase& c, std::ostream* os) { *os << c.name; }

class ParReadRejects : public ::testing::TestWithParam<BadParCase> {};

TEST_P(ParReadRejects, NamingFileAndPlace) {
  const BadParCase& c = GetParam();
  testing::TempDir dir;
  if (!c.content.empty()) dir.write("Par_input.csv", c.content);
  // Only InputError is caught, so an exception of another type escapes and fails the test: bad
  // input must be reported as that type. ADD_FAILURE shows the text that was wrongly accepted.
  try {
    (void)read_starting_values(dir / "Par_input.csv", c.bands);
    ADD_FAILURE() << "accepted:\n" << c.content;
  } catch (const InputError& e) {
    const std::string what = e.what();
    // The path is required in every case, also where message_parts is empty, as for a missing file
    // or a missing data row.
    EXPECT_THAT(what, HasSubstr((dir / "Par_input.csv").string()));
    for (const std::string& part : c.message_parts) EXPECT_THAT(what, HasSubstr(part));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Files, ParReadRejects,
    ::testing::Values(
        BadParCase{"NoFile", "", {}, {}},
        BadParCase{
            "UpperCaseQIsNotQ", "Q,t1,incl,t2_t1,f,colat,long,radius,relteff\n" + kExampleRow + "\n", {}, {"\"q\""}},
        BadParCase{
            "LeadingSpaceIsNotQ", " q,t1,incl,t2_t1,f,colat,long,radius,relteff\n" + kExampleRow + "\n", {}, {"\"q\""}},
        BadParCase{
            "MissingRelteff", "q,t1,incl,t2_t1,f,colat,long,radius\n-1,7000,-1,-1,-1,90,-1,-1\n", {}, {"\"relteff\""}},
        BadParCase{"NoDataRow", kExampleHeader + ",l3\n", {"SDSS_g"}, {}},
        BadParCase{"NoDataRowAfterBlankLines", kExampleHeader + "\n\n\n", {}, {}},
        BadParCase{"EmptySharedCell", kExampleHeader + "\n-1,,-1,-1,-1,90,-1,-1,-1\n", {}, {"line 2", "\"t1\""}},
        BadParCase{"NonNumericSharedCell",
                   kExampleHeader + "\n-1,7000,-1,-1,-1,ninety,-1,-1,-1\n",
                   {},
                   {"line 2", "\"colat\""}},
        BadParCase{"ShortRow", kExampleHeader + "\n-1,7000,-1,-1,-1,90,-1\n", {}, {"line 2", "\"radius\""}},
        BadParCase{"EmptyBandCell",
                   kExampleHeader + ",SDSS_g_l3\n" + kExampleRow + ",\n",
                   {"SDSS_g"},
                   {"line 2", "\"SDSS_g_l3\""}},
        BadParCase{
            "EmptyGlobalCellInUse", kExampleHeader + ",l3\n" + kExampleRow + ",\n", {"SDSS_g"}, {"line 2", "\"l3\""}},
        BadParCase{"LineCountsBlankLines",
                   "\n" + kExampleHeader + "\n\n-1,7000,-1,-1,-1,90,-1,-1,x\n",
                   {},
                   {"line 4", "\"relteff\""}}),
    [](const auto& test) { return std::string(test.param.name); });

// Only the first row is used, so a 50 MiB file (a long table pasted in by mistake) may cost
// little more memory than its read buffer: held whole, its fields took some 800 MB.
TEST(ParRead, ALongFileCostsMemoryByTheRowUsedNotByItsSize) {
  // Shadow memory takes far more address space than the data itself, so a limit would fail there
  // whatever the reader does.
  if (!testing::memory_limit_supported()) GTEST_SKIP() << "sanitizer builds map shadow memory";
  testing::TempDir dir;
  {
    // The inner block frees this text before the measurement starts, so its 50 MiB do not weigh on
    // the limit. The first row differs from the filler in "t1" (7000 against 6000) and "l3" (0.25
    // against 0), so taking any later row is noticed.
    std::string text = kExampleHeader + ",l3\n" + kExampleRow + ",0.25\n";
    const std::string row = "0.5,6000,80,0.9,0.1,90,0,10,0.9,0\n";
    // Reserving up front avoids repeated regrowth while about 1.5 million rows of 34 bytes are
    // appended.
    text.reserve(std::size_t{50} << 20);
    while (text.size() < (std::size_t{50} << 20)) text += row;
    dir.write("Par_input.csv", text);
  }
  StartingValues values;
  // The allowance is 64 MiB, little above the size of the file, so keeping the parsed fields of
  // all rows would exceed it.
  EXPECT_TRUE(testing::runs_within_memory(std::size_t{64} << 20, [&] {
    // The measured function runs in another process, so what it assigns does not come back here.
    // It therefore checks the row itself and reports a wrong one by throwing, and the file is read
    // once more afterwards for the comparison below.
    values = read_starting_values(dir / "Par_input.csv", kExampleBands);
    if (values.shared[1] != 7000 || values.l3_by_band[0] != 0.25) throw std::runtime_error("wrong row");
  }));
  // And the same values in this process.
  values = read_starting_values(dir / "Par_input.csv", kExampleBands);
  EXPECT_THAT(values.shared, ElementsAreArray(kExampleShared));
}

}  // namespace
}  // namespace cbfit
