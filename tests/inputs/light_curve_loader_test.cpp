// The light-curve loader as a whole: band order, bandpass.txt, the folder listing and the warning.
#include "inputs/light_curve_loader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <iostream>
#include <optional>
#include <sstream>

#include "inputs/input_file.h"
#include "support/error_message.h"
#include "support/temp_dir.h"
#include "util/errors.h"

namespace cbfit {
namespace {

namespace fs = std::filesystem;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using testing::input_error_of;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;
using Names = std::vector<std::string>;

// Captures what is written to std::cout while it lives.
class CoutCapture {
 public:
  // rdbuf with an argument returns the buffer it replaces, which is kept for the destructor.
  // buffer_ must stay declared before previous_, because members are initialised in that order and
  // the initialiser of previous_ already uses buffer_.
  CoutCapture() : previous_(std::cout.rdbuf(buffer_.rdbuf())) {}
  // A copy would put the old buffer back when it is destroyed and so end the capture while the
  // original still lives.
  CoutCapture(const CoutCapture&) = delete;
  CoutCapture& operator=(const CoutCapture&) = delete;
  // Runs before buffer_ is destroyed, so std::cout is never left pointing at a dead buffer, even
  // when an exception unwinds the scope.
  ~CoutCapture() { std::cout.rdbuf(previous_); }
  [[nodiscard]] std::string text() const { return buffer_.str(); }

 private:
  std::ostringstream buffer_;
  std::streambuf* previous_;
};

// A working folder with data.json and the light-curve folder "Input_Data". Each table written by
// add_table carries its own flux, so a light curve can be traced back to its file.
class Loader : public ::testing::Test {
 protected:
  // googletest builds a new fixture for each test, so each one starts from an empty table folder
  // and no bandpass.txt. A test that needs other settings overwrites data.json.
  void SetUp() override {
    dir_.write("data.json", R"({"phase_shift": false})");
    fs::create_directories(folder());
  }
  [[nodiscard]] fs::path folder() const { return dir_ / "Input_Data"; }
  // The phase 0.25 is valid without a shift, and there is no err column, so the default
  // uncertainty applies.
  void add_table(const std::string& name, double flux) const {
    std::ostringstream text;
    text << "Phase,Flux\n0.25," << flux << "\n";
    dir_.write("Input_Data/" + name, text.str());
  }
  void write_bandpass(std::string_view content) const { dir_.write("bandpass.txt", content); }
  // load_light_curves with explicit paths; the console text goes to `console_`, and std::cout must stay
  // untouched.
  LightCurveSet read() {
    // Lives until read() returns or throws. When the loader throws, the check of the captured text
    // is skipped, but std::cout is still restored.
    const CoutCapture cout_capture;
    LightCurveSet set = load_light_curves(folder().string(), {dir_ / "data.json", dir_ / "bandpass.txt"}, &console_);
    EXPECT_EQ(cout_capture.text(), "") << "the loader wrote to standard output instead of its console stream";
    return set;
  }

  testing::TempDir dir_;
  // Not cleared between calls of read(), so a test that reads more than once sees the text of all
  // its reads together.
  std::ostringstream console_;
};

const std::string kWarningLine = std::string(kBandpassMissingWarning) + "\n";

// When listed is not empty, only the size of expected_from_listing is compared; the order of the
// tables left over depends on the file system.
struct ExampleCase {
  const char* name;
  std::optional<std::string> bandpass;  // nullopt: no bandpass.txt
  Names listed;                         // the bands placed by bandpass.txt, in order
  Names expected_from_listing;          // bands for the listing SDSS_r, SDSS_g, ZTF_g, SDSS_i
};
// googletest finds this overload by argument-dependent lookup and prints the case's name instead
// of the bytes of the struct.
void PrintTo(const ExampleCase& c, std::ostream* os) { *os << c.name; }

// A file with only blank lines places nothing, so the bands are sorted as if there were no file.
// Johnson_V has no table and is dropped. SDSS_i listed twice is returned twice, so four tables
// give five bands.
const std::vector<ExampleCase> kExample = {
    {"NoFile", std::nullopt, {}, {"SDSS_g", "SDSS_i", "SDSS_r", "ZTF_g"}},
    {"BlankLinesOnly", "\n   \n\t\n", {}, {"SDSS_g", "SDSS_i", "SDSS_r", "ZTF_g"}},
    {"ListedWithBlankLineSpacesAndUnknownName",
     "SDSS_i\n\n   SDSS_g   \nJohnson_V\n",
     {"SDSS_i", "SDSS_g"},
     {"SDSS_i", "SDSS_g", "SDSS_r", "ZTF_g"}},
    {"NameListedTwice",
     "SDSS_i\nSDSS_g\nSDSS_i\n",
     {"SDSS_i", "SDSS_g", "SDSS_i"},
     {"SDSS_i", "SDSS_g", "SDSS_i", "SDSS_r", "ZTF_g"}},
};

class LoaderExample : public Loader, public ::testing::WithParamInterface<ExampleCase> {};

// The folder order on disk is the file system's, so the tables that bandpass.txt does not place
// are checked as a set here; their exact order is order_files' (OrderFiles below).
TEST_P(LoaderExample, BandOrderWarningAndMatchingLightCurves) {
  const ExampleCase& c = GetParam();
  const std::vector<std::pair<std::string, double>> tables = {
      {"SDSS_r.csv", 1.0}, {"SDSS_g.csv", 2.0}, {"ZTF_g.csv", 3.0}, {"SDSS_i.csv", 4.0}};
  for (const auto& [name, flux] : tables) add_table(name, flux);
  if (c.bandpass) write_bandpass(*c.bandpass);

  const LightCurveSet set = read();

  // The warning depends on whether the file exists and not on what it holds: the case with only
  // blank lines must stay silent.
  EXPECT_EQ(console_.str(), c.bandpass ? "" : kWarningLine);
  // These two must be ASSERTs, since the code below offsets iterators and indexes curves on the
  // strength of the sizes.
  ASSERT_EQ(set.bands.size(), c.expected_from_listing.size());
  ASSERT_EQ(set.curves.size(), set.bands.size());
  if (c.listed.empty()) {
    EXPECT_THAT(set.bands, ElementsAreArray(c.expected_from_listing));
  } else {
    // The listed names come first and in exact order. With three listed names out of five bands,
    // head is the first three and tail the last two.
    const Names head(set.bands.begin(), set.bands.begin() + static_cast<std::ptrdiff_t>(c.listed.size()));
    const Names tail(set.bands.begin() + static_cast<std::ptrdiff_t>(c.listed.size()), set.bands.end());
    EXPECT_THAT(head, ElementsAreArray(c.listed));
    // Both cases with listed names place only SDSS_i and SDSS_g, so the same two bands are left
    // over in each. A new case that lists other bands needs this set changed.
    EXPECT_THAT(tail, UnorderedElementsAreArray(Names{"SDSS_r", "ZTF_g"}));
  }
  for (std::size_t i = 0; i < set.bands.size(); ++i) {
    // Finds the table a band came from and compares its flux, so curves[i] must belong to
    // bands[i]: SDSS_i has to carry 4.0 wherever it was placed.
    const auto it = std::find_if(tables.begin(), tables.end(),
                                 [&](const auto& t) { return band_name_of(t.first) == set.bands[i]; });
    ASSERT_NE(it, tables.end()) << set.bands[i];
    ASSERT_EQ(set.curves[i].size(), 1u);
    EXPECT_EQ(set.curves[i].flux[0], it->second) << "light curve " << i << " is not the table of " << set.bands[i];
  }
}

// The name becomes part of the test's name, so it may hold only letters, digits and underscores,
// and must be unique within the suite.
INSTANTIATE_TEST_SUITE_P(Bandpass, LoaderExample, ::testing::ValuesIn(kExample),
                         [](const auto& test) { return std::string(test.param.name); });

TEST_F(Loader, WithoutBandpassNamesGoInCodePointOrder) {
  add_table("alpha.csv", 1.0);
  add_table("Zeta.csv", 2.0);
  add_table("beta.csv", 3.0);
  const LightCurveSet set = read();
  // 'Z' is U+005A and 'a' is U+0061, so Zeta comes first; an order that ignored case would put it
  // last.
  EXPECT_THAT(set.bands, ElementsAre("Zeta", "alpha", "beta"));
  EXPECT_EQ(console_.str(), kWarningLine);
}

TEST_F(Loader, ByteOrderMarkStaysInTheFirstNameSoItsTableGoesAfterTheListedOnes) {
  add_table("SDSS_g.csv", 2.0);
  add_table("SDSS_r.csv", 1.0);
  // The three bytes of the mark become part of the first name, which then matches no table. Only
  // SDSS_r is placed, and SDSS_g follows as a table left over. The escape ends at the S because S
  // is no hexadecimal digit; a name starting with A to F would be swallowed by it.
  write_bandpass("\xEF\xBB\xBFSDSS_g\nSDSS_r\n");
  const LightCurveSet set = read();
  EXPECT_THAT(set.bands, ElementsAre("SDSS_r", "SDSS_g"));
  EXPECT_EQ(console_.str(), "");
}

// A table and its backup copy name one band: the run stops naming both files, with or without
// a band order (which would otherwise keep one of them silently).
TEST_F(Loader, TwoTablesOfOneBandAreRefusedNamingBoth) {
  for (const char* bandpass : {"", "SDSS_g\nSDSS_r\n"}) {
    add_table("SDSS_g.csv", 1.0);
    // The ending .old has four characters like .csv, so both files give the band name SDSS_g.
    add_table("SDSS_g.old", 2.0);
    add_table("SDSS_r.csv", 3.0);
    write_bandpass(bandpass);
    EXPECT_THAT(testing::error_of<InputError>([&] { (void)read(); }),
                AllOf(HasSubstr((folder() / "SDSS_g.csv").string()), HasSubstr((folder() / "SDSS_g.old").string()),
                      HasSubstr("\"SDSS_g\"")))
        << bandpass;
  }
}

TEST_F(Loader, SubfoldersAreSkippedAndNotEntered) {
  add_table("SDSS_g.csv", 2.0);
  dir_.write("Input_Data/nested/SDSS_r.csv", "Phase,Flux\n0.1,1\n");
  // A folder is skipped for being a folder, whatever its name; read as a table, this one would end
  // the run.
  fs::create_directories(folder() / "looks_like_a_table.csv");
  write_bandpass("");
  const LightCurveSet set = read();
  EXPECT_THAT(set.bands, ElementsAre("SDSS_g"));
}

TEST_F(Loader, FolderWithoutTablesIsAnErrorSayingSo) {
  // Without a table the run would sample its prior and report it as a fit.
  write_bandpass("SDSS_g\n");
  EXPECT_THAT(input_error_of([&] { (void)read(); }),
              AllOf(HasSubstr(folder().string()), HasSubstr("holds no light-curve table")));
  // A subfolder does not count as a table, so the folder is still reported as holding none.
  fs::create_directories(folder() / "only_a_folder");
  EXPECT_THAT(input_error_of([&] { (void)read(); }), HasSubstr("holds no light-curve table"));
}

TEST_F(Loader, OnlyRegularFilesAreTablesAndAnythingElseIsNamed) {
  add_table("SDSS_g.csv", 2.0);
  write_bandpass("");
  // A link to a table is a table.
  dir_.write("elsewhere/SDSS_r.csv", "Phase,Flux\n0.5,3\n");
  // The link is followed, and the band name comes from the link's own name in the folder. The
  // empty bandpass.txt leaves the bands sorted.
  fs::create_symlink(dir_ / "elsewhere/SDSS_r.csv", folder() / "SDSS_r.csv");
  EXPECT_THAT(read().bands, ElementsAre("SDSS_g", "SDSS_r"));

  struct Case {
    const char* name;
    // An ASSERT inside one of these lambdas leaves only the lambda. If mkfifo failed, the failure
    // would be recorded and the loop would still go on to its check.
    std::function<void(const fs::path&)> make;
    const char* kind;
  };
  const std::vector<Case> cases{
      // A device would be read until memory runs out, a FIFO would block for ever.
      {"zeros.csv", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }, "character device"},
      {"pipe.csv", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "FIFO"},
      {"gone.csv", [](const fs::path& p) { fs::create_symlink("/no/such/table.csv", p); }, "dangling"},
  };
  for (const Case& c : cases) {
    const fs::path entry = folder() / c.name;
    c.make(entry);
    // Two good tables are in the folder as well, so this also shows that a bad entry stops the run
    // and is not passed over.
    EXPECT_THAT(input_error_of([&] { (void)read(); }), AllOf(HasSubstr(entry.string()), HasSubstr(c.kind))) << c.name;
    // Takes away the link itself and not its target. Each entry must go before the next is made,
    // or the error could name the earlier one.
    fs::remove(entry);
  }
}

TEST_F(Loader, SettingsAndBandOrderThatAreNoRegularFilesAreNamedNeverRead) {
  add_table("SDSS_g.csv", 2.0);
  // With the link in place bandpass.txt exists, so it must be refused for its kind and not be
  // treated as absent.
  fs::create_symlink("/dev/zero", dir_ / "bandpass.txt");
  EXPECT_THAT(input_error_of([&] { (void)read(); }),
              AllOf(HasSubstr((dir_ / "bandpass.txt").string()), HasSubstr("character device")));
  // mkfifo fails on a path that exists, so the regular file has to go first. bandpass.txt is still
  // the device link, so an error naming data.json shows that the settings are checked before the
  // band order.
  fs::remove(dir_ / "data.json");
  ASSERT_EQ(::mkfifo((dir_ / "data.json").c_str(), 0600), 0);
  EXPECT_THAT(input_error_of([&] { (void)read(); }),
              AllOf(HasSubstr((dir_ / "data.json").string()), HasSubstr("FIFO")));
}

TEST_F(Loader, ATableBeyondTheSizeLimitIsRefusedBeforeItIsRead) {
  write_bandpass("");
  add_table("SDSS_g.csv", 2.0);
  const fs::path big = folder() / "SDSS_r.csv";
  dir_.write("Input_Data/SDSS_r.csv", "Phase,Flux\n");
  // One byte past the limit, the smallest size that must be refused. The zero bytes would be no
  // valid table either, so the check for "limit" tells a refusal by size from a parse error.
  fs::resize_file(big, kMaxTableBytes + 1);  // sparse: takes no disk space, and is never read
  EXPECT_THAT(input_error_of([&] { (void)read(); }), AllOf(HasSubstr(big.string()), HasSubstr("limit")));
}

TEST_F(Loader, MissingFolderOrFolderThatIsAFileIsReportedByName) {
  write_bandpass("");
  // Never created. The loader is called directly in this test because read() always passes the
  // fixture's own folder.
  const fs::path missing = dir_ / "No_Such_Data";
  EXPECT_THAT(testing::error_of<InputError>([&] {
                (void)load_light_curves(missing.string(), {dir_ / "data.json", dir_ / "bandpass.txt"}, &console_);
              }),
              HasSubstr(missing.string()));
  // The content is a valid table, so the refusal can only come from the path not being a folder.
  dir_.write("plain_file", "Phase,Flux\n0.1,1\n");
  EXPECT_THROW(
      (void)load_light_curves((dir_ / "plain_file").string(), {dir_ / "data.json", dir_ / "bandpass.txt"}, &console_),
      InputError);
}

TEST_F(Loader, StrayFileThatIsNoLightCurveEndsTheRead) {
  add_table("SDSS_g.csv", 2.0);
  // A regular file in the folder is taken as a table whatever its extension. Its first line is
  // read as the header, and the error names the missing Phase column.
  dir_.write("Input_Data/notes.txt", "remember to fit the i band\n");
  write_bandpass("");
  EXPECT_THAT(testing::error_of<InputError>([&] { (void)read(); }), AllOf(HasSubstr("notes.txt"), HasSubstr("Phase")));
}

TEST_F(Loader, SettingsAreReadBeforeTheWarningAndMissingPhaseShiftIsReported) {
  dir_.write("data.json", R"({"default_sigma": 0.01})");
  add_table("SDSS_g.csv", 2.0);
  EXPECT_THAT(testing::error_of<InputError>([&] { (void)read(); }),
              AllOf(HasSubstr("data.json"), HasSubstr("phase_shift")));
  // There is no bandpass.txt, so the warning would be due. An empty console shows that the
  // settings error came first.
  EXPECT_EQ(console_.str(), "") << "the warning came before the settings were read";
}

TEST_F(Loader, SettingsDecideShiftAndDefaultUncertainty) {
  // The number 1 is accepted as true for phase_shift.
  dir_.write("data.json", R"({"phase_shift": 1, "default_sigma": 0.02})");
  dir_.write("Input_Data/SDSS_g.csv", "Phase,Flux\n0.2,5\n0.9,6\n");
  dir_.write("Input_Data/SDSS_r.csv", "Phase,Flux,err\n0.2,5,0.5\n");
  write_bandpass("");
  const LightCurveSet set = read();
  ASSERT_THAT(set.bands, ElementsAre("SDSS_g", "SDSS_r"));
  // 0.2 moves to 0.7 and 0.9 to 0.4, so the two rows change places in the sort that follows.
  // DoubleEq allows for the rounding of the subtraction.
  EXPECT_THAT(set.curves[0].phase, ElementsAre(::testing::DoubleEq(0.4), ::testing::DoubleEq(0.7)));
  EXPECT_THAT(set.curves[0].err, ElementsAre(0.02, 0.02));
  // The table's own err column wins over default_sigma.
  EXPECT_THAT(set.curves[1].err, ElementsAre(0.5));
}

TEST_F(Loader, InvalidUtf8InBandpassIsRejectedNamingTheFile) {
  add_table("SDSS_g.csv", 2.0);
  // The bytes FF and FE never occur in UTF-8. The first line is valid, so the check has to reach
  // beyond it.
  write_bandpass("SDSS_g\n\xFF\xFESDSS_r\n");
  EXPECT_THAT(testing::error_of<InputError>([&] { (void)read(); }), HasSubstr((dir_ / "bandpass.txt").string()));
}

// order_files on a fixed listing: the example folder in its stated listing order.
struct OrderCase {
  // listing and expected hold file names, while bandpass_order holds band names without the
  // ending. A file may occur more than once in expected.
  const char* name;
  Names listing;
  Names bandpass_order;
  Names expected;
};
void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.name; }

class OrderFiles : public ::testing::TestWithParam<OrderCase> {};

// order_files works on plain names and touches no disk, so the exact order can be checked here,
// unlike in LoaderExample.
TEST_P(OrderFiles, PlacesListedBandsThenTheRestInListingOrder) {
  EXPECT_THAT(order_files(GetParam().listing, GetParam().bandpass_order), ElementsAreArray(GetParam().expected));
}

const Names kExampleListing = {"SDSS_r.csv", "SDSS_g.csv", "ZTF_g.csv", "SDSS_i.csv"};

// Without band names the listing is sorted; as soon as names are given, the files left over keep
// their listing order, even when no name matches. Where SDSS_g.csv and SDSS_g.txt share a band,
// the one later in the listing takes the listed place and the other joins the rest. "b.cs" has
// just four characters, so its band name is empty and no line can place it.
INSTANTIATE_TEST_SUITE_P(
    Cases, OrderFiles,
    ::testing::Values(
        OrderCase{"ExampleNoNames", kExampleListing, {}, {"SDSS_g.csv", "SDSS_i.csv", "SDSS_r.csv", "ZTF_g.csv"}},
        OrderCase{"ExampleListed",
                  kExampleListing,
                  {"SDSS_i", "SDSS_g", "Johnson_V"},
                  {"SDSS_i.csv", "SDSS_g.csv", "SDSS_r.csv", "ZTF_g.csv"}},
        OrderCase{"ExampleListedTwice",
                  kExampleListing,
                  {"SDSS_i", "SDSS_g", "SDSS_i"},
                  {"SDSS_i.csv", "SDSS_g.csv", "SDSS_i.csv", "SDSS_r.csv", "ZTF_g.csv"}},
        // The rest keeps the listing order, it is not sorted.
        OrderCase{"RestInListingOrder",
                  {"ZTF_g.csv", "SDSS_r.csv", "SDSS_g.csv"},
                  {"SDSS_r"},
                  {"SDSS_r.csv", "ZTF_g.csv", "SDSS_g.csv"}},
        OrderCase{"FileNameLineDoesNotMatch",
                  {"SDSS_r.csv", "SDSS_g.csv"},
                  {"SDSS_g.csv", "sdss_r", "SDSS_ g"},
                  {"SDSS_r.csv", "SDSS_g.csv"}},
        OrderCase{"ByteOrderMarkInFirstName",
                  {"SDSS_g.csv", "SDSS_r.csv", "SDSS_i.csv"},
                  {"\xEF\xBB\xBFSDSS_g", "SDSS_r"},
                  {"SDSS_r.csv", "SDSS_g.csv", "SDSS_i.csv"}},
        OrderCase{"SameBandLaterInListingWins",
                  {"SDSS_g.csv", "SDSS_r.csv", "SDSS_g.txt"},
                  {"SDSS_g"},
                  {"SDSS_g.txt", "SDSS_g.csv", "SDSS_r.csv"}},
        OrderCase{"SameBandLaterInListingWinsReversed",
                  {"SDSS_g.txt", "SDSS_r.csv", "SDSS_g.csv"},
                  {"SDSS_g", "SDSS_g"},
                  {"SDSS_g.csv", "SDSS_g.csv", "SDSS_g.txt", "SDSS_r.csv"}},
        OrderCase{"EmptyBandNameIsNeverListed", {"b.cs", "SDSS_g.csv"}, {"SDSS_g"}, {"SDSS_g.csv", "b.cs"}},
        // Code points, not bytes of a signed char and not a locale: upper case first, then lower
        // case, then é (U+00E9), 中 (U+4E2D) and 𝒜 (U+1D49C); a prefix sorts before the longer name.
        OrderCase{"CodePointOrder",
                  {"\xF0\x9D\x92\x9C.csv", "alpha.csv", "\xE4\xB8\xAD.csv", "\xC3\xA9.csv", "Zeta.csv", "z.csv",
                   "ab.csv", "ab.csv2", "Beta.csv"},
                  {},
                  {"Beta.csv", "Zeta.csv", "ab.csv", "ab.csv2", "alpha.csv", "z.csv", "\xC3\xA9.csv",
                   "\xE4\xB8\xAD.csv", "\xF0\x9D\x92\x9C.csv"}}),
    [](const auto& test) { return std::string(test.param.name); });

struct BandNameCase {
  const char* file;
  const char* band;
};
void PrintTo(const BandNameCase& c, std::ostream* os) { *os << c.file; }

class BandName : public ::testing::TestWithParam<BandNameCase> {};

// No dot is looked for, so "SDSS_g" becomes "SD", and a name of four characters or fewer gives an
// empty band instead of an error. In the case that starts with "g_", the last four characters take
// three bytes each, so twelve bytes go and "g_" remains.
TEST_P(BandName, IsTheFileNameLessItsLastFourCharacters) {
  EXPECT_EQ(band_name_of(GetParam().file), GetParam().band) << GetParam().file;
}

// Characters, not bytes: a name whose last four characters are not ASCII loses those four.
INSTANTIATE_TEST_SUITE_P(Names, BandName,
                         ::testing::Values(BandNameCase{"SDSS_g.csv", "SDSS_g"}, BandNameCase{"SDSS_g.txt", "SDSS_g"},
                                           BandNameCase{"SDSS_g", "SD"}, BandNameCase{"abcde", "a"},
                                           BandNameCase{"abcd", ""}, BandNameCase{".csv", ""}, BandNameCase{"a", ""},
                                           BandNameCase{"", ""}, BandNameCase{"\xE6\x98\x9F.csv", "\xE6\x98\x9F"},
                                           BandNameCase{"g_\xE5\x85\x89\xE5\x8F\x98\xE6\x9B\xB2\xE7\xBA\xBF", "g_"},
                                           BandNameCase{"\xE5\x85\x89\xE5\x8F\x98\xE6\x9B\xB2\xE7\xBA\xBF", ""}));

struct BandpassCase {
  const char* name;
  std::string text;
  Names expected;
};
void PrintTo(const BandpassCase& c, std::ostream* os) { *os << c.name; }

class ParseBandpass : public ::testing::TestWithParam<BandpassCase> {};

TEST_P(ParseBandpass, TrimsEachLineAndSkipsBlankOnes) {
  // The second argument only names the source for error messages; the text itself is passed in and
  // no file is opened.
  EXPECT_THAT(parse_bandpass(GetParam().text, "bandpass.txt"), ElementsAreArray(GetParam().expected));
}

// A lone carriage return ends a line just as a line feed does. Trimming takes off U+00A0 (C2 A0)
// and U+3000 (E3 80 80) but not the byte order mark, which is not white space in Unicode. Space
// inside a name stays, and repeats are kept because a band may be listed twice.
INSTANTIATE_TEST_SUITE_P(
    Texts, ParseBandpass,
    ::testing::Values(BandpassCase{"Empty", "", {}}, BandpassCase{"BlankLines", "\n \n\t\r\n\r\n", {}},
                      BandpassCase{"NoFinalLineBreak", "SDSS_g\nSDSS_r", {"SDSS_g", "SDSS_r"}},
                      BandpassCase{"CrLfAndTabs", " \tSDSS_g \r\n\tSDSS_r\t\r\n\r\n", {"SDSS_g", "SDSS_r"}},
                      BandpassCase{"LoneCarriageReturn", "SDSS_g\rSDSS_r\r", {"SDSS_g", "SDSS_r"}},
                      BandpassCase{"InnerSpaceStays", "  SDSS g  \n", {"SDSS g"}},
                      BandpassCase{"RepeatsKept", "SDSS_i\nSDSS_g\nSDSS_i\n", {"SDSS_i", "SDSS_g", "SDSS_i"}},
                      // No-break space and ideographic space are white space too.
                      BandpassCase{"UnicodeSpace", "\xC2\xA0SDSS_g\xE3\x80\x80\n", {"SDSS_g"}},
                      BandpassCase{
                          "ByteOrderMarkKept", "\xEF\xBB\xBFSDSS_g\nSDSS_r\n", {"\xEF\xBB\xBFSDSS_g", "SDSS_r"}},
                      BandpassCase{"ChineseName", "\xE6\x98\x9F\n", {"\xE6\x98\x9F"}}),
    [](const auto& test) { return std::string(test.param.name); });

class ParseBandpassInvalid : public ::testing::TestWithParam<std::string> {};

TEST_P(ParseBandpassInvalid, RejectsTextThatIsNotUtf8NamingTheFile) {
  // The path does not need to exist, since it serves only to name the file in the message.
  EXPECT_THAT(testing::error_of<InputError>([&] { (void)parse_bandpass(GetParam(), "/somewhere/bandpass.txt"); }),
              HasSubstr("/somewhere/bandpass.txt"));
}

// C0 AF spends two bytes on a character that fits in one, ED A0 80 would be U+D800, E4 B8 lacks
// the last of its three bytes, and F4 90 80 80 would be U+110000, one past the highest code point.
INSTANTIATE_TEST_SUITE_P(Texts, ParseBandpassInvalid,
                         ::testing::Values(std::string("SDSS_g\n\xFF\n"), std::string("\xC0\xAF"),  // overlong '/'
                                           std::string("\xED\xA0\x80"),                             // a surrogate
                                           std::string("SDSS_g\xE4\xB8"),                           // cut short
                                           std::string("\xF4\x90\x80\x80"),                         // above U+10FFFF
                                           std::string("\x80SDSS_g")));                             // lone continuation

}  // namespace
}  // namespace cbfit
