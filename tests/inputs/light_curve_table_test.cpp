// One light-curve table: columns, uncertainties, the half-cycle shift, sorting and bad cells.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "inputs/light_curve_loader.h"
#include "support/error_message.h"
#include "support/temp_dir.h"
#include "util/errors.h"

namespace cbfit {
namespace {

using ::testing::AllOf;
using ::testing::DoubleEq;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Pointwise;

// Entry i of phase, flux and err together forms one row of the expected curve, given after the
// shift and the sort, not in file order.
struct TableCase {
  const char* name;
  std::string content;
  bool phase_shift;
  double default_sigma;
  std::vector<double> phase, flux, err;
};
void PrintTo(const TableCase& c, std::ostream* os) { *os << c.name; }

class LightCurveTable : public ::testing::TestWithParam<TableCase> {};

TEST_P(LightCurveTable, ReadsShiftsAndSorts) {
  const TableCase& c = GetParam();
  testing::TempDir dir;
  dir.write("band.csv", c.content);
  const LightCurve lc = read_light_curve(dir / "band.csv", c.phase_shift, c.default_sigma);
  // Phases may carry rounding from the shift, so they are compared within a few units in the last
  // place; Pointwise also requires equal lengths. Flux and err are passed on as parsed and must
  // match exactly.
  EXPECT_THAT(lc.phase, Pointwise(DoubleEq(), c.phase));
  EXPECT_THAT(lc.flux, ElementsAreArray(c.flux));
  EXPECT_THAT(lc.err, ElementsAreArray(c.err));
}

// Columns are found by exact name, so "phase" is an extra column beside "Phase". At equal phase
// the rows go by flux and then err: (2, 0.1), (1, 0.3), (1, 0.2) at 0.5 become (1, 0.2), (1, 0.3),
// (2, 0.1). 0 and -0.0 count as equal phases, so flux 2 comes before 3. With the shift, phases
// outside the cycle are folded in: 1.25 gives 0.75 and -0.25 gives 0.25. A table with only a
// header is an empty curve, not an error.
INSTANTIATE_TEST_SUITE_P(
    Tables, LightCurveTable,
    ::testing::Values(TableCase{"AnyColumnOrderExtraColumnsIgnored",
                                "err,Flux,note,Phase,phase\n0.01,1.5,x,0.3,9\n0.02,1.2,y,0.1,9\n",
                                false,
                                0.001,
                                {0.1, 0.3},
                                {1.2, 1.5},
                                {0.02, 0.01}},
                      TableCase{"NoErrColumnGivesDefaultSigma",
                                "Phase,Flux\n0.1,1\n0.2,2\n",
                                false,
                                0.001,
                                {0.1, 0.2},
                                {1, 2},
                                {0.001, 0.001}},
                      TableCase{"NoErrColumnGivesConfiguredSigma",
                                "Phase,Flux\n0.1,1\n0.2,2\n",
                                false,
                                0.05,
                                {0.1, 0.2},
                                {1, 2},
                                {0.05, 0.05}},
                      TableCase{"ErrColumnWinsOverDefaultSigma",
                                "Phase,Flux,err\n0.1,1,0.3\n0.2,2,0.4\n",
                                false,
                                0.05,
                                {0.1, 0.2},
                                {1, 2},
                                {0.3, 0.4}},
                      TableCase{"QuotedFieldsAndCrLf",
                                "\"Phase\",Flux,\"err\"\r\n\"0.5\",\"1.5\",0.1\r\n0.25,2,\"0.2\"\r\n",
                                false,
                                0.001,
                                {0.25, 0.5},
                                {2, 1.5},
                                {0.2, 0.1}},
                      TableCase{"EmptyLinesSkipped",
                                "\nPhase,Flux\n\n0.1,1\n\n\n0.2,2\n\n",
                                false,
                                0.001,
                                {0.1, 0.2},
                                {1, 2},
                                {0.001, 0.001}},
                      TableCase{"NoFinalLineBreakAndExponents",
                                "Phase,Flux\n2.5e-1,-1E2\n1e-1,+3",
                                false,
                                0.001,
                                {0.1, 0.25},
                                {3, -100},
                                {0.001, 0.001}},
                      TableCase{"EqualPhasesByFluxThenErr",
                                "Phase,Flux,err\n0.5,2,0.1\n0.5,1,0.3\n0.1,9,1\n0.5,1,0.2\n",
                                false,
                                0.001,
                                {0.1, 0.5, 0.5, 0.5},
                                {9, 1, 1, 2},
                                {1, 0.2, 0.3, 0.1}},
                      // 0.2, 0.5, 0.9, 1.0 become 0.7, 0, 0.4, 0.5; the sort comes after the shift.
                      TableCase{"HalfCycleShiftThenSort",
                                "Phase,Flux\n0.2,1\n0.5,2\n0.9,3\n1.0,4\n",
                                true,
                                0.001,
                                {0.0, 0.4, 0.5, 0.7},
                                {2, 3, 4, 1},
                                {0.001, 0.001, 0.001, 0.001}},
                      TableCase{"PhasesAtTheEndsOfTheCycleStay",
                                "Phase,Flux\n1,1\n0,2\n-0.0,3\n",
                                false,
                                0.001,
                                {0.0, -0.0, 1.0},
                                {2, 3, 1},
                                {0.001, 0.001, 0.001}},
                      TableCase{"ShiftFoldsPhasesOutsideTheCycle",
                                "Phase,Flux\n1.25,1\n-0.25,2\n",
                                true,
                                0.001,
                                {0.25, 0.75},
                                {2, 1},
                                {0.001, 0.001}},
                      TableCase{"HeaderOnly", "Phase,Flux\n", false, 0.001, {}, {}, {}}),
    [](const auto& test) { return std::string(test.param.name); });

struct BadTableCase {
  const char* name;
  std::string content;
  // May be empty, as for the empty file; then only the refusal and the path in its message are
  // checked.
  std::vector<std::string> message_parts;  // besides the file's path
};
void PrintTo(const BadTableCase& c, std::ostream* os) { *os << c.name; }

class BadLightCurveTable : public ::testing::TestWithParam<BadTableCase> {};

TEST_P(BadLightCurveTable, IsRejectedNamingFileAndPlace) {
  const BadTableCase& c = GetParam();
  testing::TempDir dir;
  dir.write("SDSS_g.csv", c.content);
  // Only InputError is caught. An exception of another type leaves the test body, and googletest
  // reports it as a failure.
  try {
    (void)read_light_curve(dir / "SDSS_g.csv", false, 0.001);
    ADD_FAILURE() << "accepted:\n" << c.content;
  } catch (const InputError& e) {
    const std::string what = e.what();
    EXPECT_THAT(what, HasSubstr((dir / "SDSS_g.csv").string()));
    for (const std::string& part : c.message_parts) EXPECT_THAT(what, HasSubstr(part));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Tables, BadLightCurveTable,
    ::testing::Values(BadTableCase{"MissingPhase", "Flux,err\n1,0.1\n", {"\"Phase\""}},
                      BadTableCase{"LowerCasePhaseIsNotPhase", "phase,Flux\n0.1,1\n", {"\"Phase\""}},
                      BadTableCase{"MissingFlux", "Phase,err\n0.1,0.1\n", {"\"Flux\""}},
                      BadTableCase{"FluxWithSpaceIsNotFlux", "Phase, Flux\n0.1,1\n", {"\"Flux\""}},
                      BadTableCase{"EmptyCell", "Phase,Flux\n0.1,1\n0.2,\n", {"line 3", "\"Flux\""}},
                      BadTableCase{"MissingCell", "Phase,Flux\n0.1\n", {"line 2", "\"Flux\""}},
                      BadTableCase{"NonNumericCell", "Phase,Flux\nabc,1\n", {"line 2", "\"Phase\""}},
                      BadTableCase{"NonNumericErr", "Phase,Flux,err\n0.1,1,0.1\n0.2,1,n/a\n", {"line 3", "\"err\""}},
                      BadTableCase{"LineCountsEmptyLines", "Phase,Flux\n\n0.1,1\n\n0.2,x\n", {"line 5", "\"Flux\""}},
                      BadTableCase{"LineCountsWithCrLf", "Phase,Flux\r\n0.1,1\r\n0.2,x\r\n", {"line 3", "\"Flux\""}},
                      BadTableCase{"ZeroErr", "Phase,Flux,err\n0.1,1,0.1\n0.2,1,0\n", {"line 3", "err"}},
                      BadTableCase{"NegativeZeroErr", "Phase,Flux,err\n0.2,1,-0.0\n", {"line 2", "err"}},
                      BadTableCase{"EmptyFile", "", {}},
                      BadTableCase{
                          "NegativeErr", "Phase,Flux,err\n0.1,1,0.1\n0.2,1,-0.01\n", {"line 3", "\"err\"", "-0.01"}},
                      // Without the shift, phases must already lie in [0, 1].
                      BadTableCase{"PhaseAboveOne", "Phase,Flux\n0.5,1\n1.25,1\n", {"line 3", "\"Phase\"", "1.25"}},
                      BadTableCase{"NegativePhase", "Phase,Flux\n-0.25,2\n", {"line 2", "\"Phase\"", "-0.25"}},
                      BadTableCase{"HugePhase", "Phase,Flux\n1e308,2\n", {"line 2", "\"Phase\""}},
                      // A cell is exactly one number: one sign at most, nothing after it.
                      BadTableCase{"PlusMinus", "Phase,Flux\n0.1,+-1\n", {"line 2", "\"Flux\"", "+-1"}},
                      BadTableCase{"MinusPlus", "Phase,Flux\n0.1,-+1\n", {"line 2", "\"Flux\""}},
                      BadTableCase{"TwoPluses", "Phase,Flux\n0.1,++1\n", {"line 2", "\"Flux\""}},
                      BadTableCase{"TwoNumbers", "Phase,Flux\n0.1,1 2\n", {"line 2", "\"Flux\""}},
                      BadTableCase{"HexNumber", "Phase,Flux\n0.1,0x10\n", {"line 2", "\"Flux\""}},
                      BadTableCase{"Infinity", "Phase,Flux\n0.1,inf\n", {"line 2", "\"Flux\""}},
                      BadTableCase{"QuoteNeverClosed", "Phase,Flux\n0.1,\"1\n", {"line 2", "never closed"}}),
    [](const auto& test) { return std::string(test.param.name); });

// A plain TEST that takes no parameter. It runs as LightCurveTable, while the cases above run as
// Tables/LightCurveTable, which matters when filtering tests by name.
TEST(LightCurveTable, MissingFileIsReportedByName) {
  testing::TempDir dir;
  EXPECT_THAT(testing::error_of<InputError>([&] { (void)read_light_curve(dir / "absent.csv", false, 0.001); }),
              HasSubstr((dir / "absent.csv").string()));
}

struct ShiftCase {
  double in, out;
};
// Prints the input phase, since these cases have no name.
void PrintTo(const ShiftCase& c, std::ostream* os) { *os << c.in; }

class ShiftPhase : public ::testing::TestWithParam<ShiftCase> {};

// The result is x - 0.5 less its floor. For 0.2 that is -0.3 - (-1) = 0.7, whereas std::fmod keeps
// the sign and would give -0.3.
TEST_P(ShiftPhase, IsTheFlooredRemainderOfHalfACycleEarlier) {
  // The tolerance is a few units in the last place, which is next to nothing around an expected 0.
  // The inputs that give 0 are all exact in binary, so no rounding error arises there.
  EXPECT_DOUBLE_EQ(shift_phase(GetParam().in), GetParam().out) << GetParam().in;
}

// Results lie in [0, 1): 0.5 gives 0 and not 1, and both ends of the cycle, 0.0 and 1.0, land on
// 0.5. Whole cycles drop out in either direction: 2.5 - 0.5 = 2 and -1.5 - 0.5 = -2 both leave 0.
INSTANTIATE_TEST_SUITE_P(Phases, ShiftPhase,
                         ::testing::Values(ShiftCase{0.2, 0.7}, ShiftCase{0.5, 0.0}, ShiftCase{0.9, 0.4},
                                           ShiftCase{1.0, 0.5}, ShiftCase{0.0, 0.5}, ShiftCase{0.75, 0.25},
                                           ShiftCase{1.25, 0.75}, ShiftCase{-0.25, 0.25}, ShiftCase{2.5, 0.0},
                                           ShiftCase{-1.5, 0.0}));

}  // namespace
}  // namespace cbfit
