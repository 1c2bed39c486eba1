// Whole runs of the program, in a scratch working directory, on the affine fixture models that lie
// beside this test executable.
#include "app/entry.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <new>
#include <sstream>
#include <stdexcept>

#include "app/whole_run.h"
#include "fitting/stats.h"
#include "inputs/csv_table.h"
#include "sampler/chain_store.h"
#include "support/temp_dir.h"
#include "util/errors.h"

namespace cbfit {
namespace {

namespace fs = std::filesystem;
using ::testing::AllOf;
using ::testing::HasSubstr;
using testing::light_curve_table;
using testing::run_in;
using testing::RunOutcome;
using ::testing::StartsWith;

constexpr const char* kSettings =
    R"({"phase_shift": false, "l3": [0, 0.5], "q": [0.1, 1.0], "incl": [40, 90],
        "MCMC1_nwalkers": 6, "MCMC1_run_times": 510, "MCMC2_nwalkers": 6, "MCMC2_run_times": 12})";

// A complete run folder: q, incl and the l3 of band1 free; band3's l3 fixed at 0.05.
void lay_out_run(const testing::TempDir& dir, const std::vector<std::string>& bands) {
  dir.write("data.json", kSettings);
  for (std::size_t b = 0; b < bands.size(); ++b)
    dir.write("Input_Data/" + bands[b] + ".csv", light_curve_table(0.97 - 0.01 * static_cast<double>(b)));
  dir.write("Par_input.csv",
            "q,t1,incl,t2_t1,f,colat,long,radius,relteff,l3,band3_l3\n"
            "-1,6100,-1,0.98,0.3,90,45,12,0.92,-1,0.05\n");
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(Entry, ACompleteRunWritesEveryOutputAndPrintsTheClosingLines) {
  testing::TempDir dir;
  lay_out_run(dir, {"band1", "band3"});
  dir.write("step1.h5", "stale");
  const RunOutcome run = run_in(dir);
  ASSERT_EQ(run.status, 0) << run.err;

  for (const char* f : {"step1.h5", "step2.h5", "lc.png", "LC_theoretical_band1.csv", "Residual_band3.csv",
                        "MCMC_result.csv", "step2_corner.png", "Par_output.csv"})
    EXPECT_TRUE(fs::exists(dir / f)) << f;
  const auto log = lines_of(testing::read_file(dir / "app.log"));
  ASSERT_EQ(log.size(), 2u);
  EXPECT_THAT(log[0], HasSubstr(" - Program Start"));
  EXPECT_THAT(log[1], HasSubstr(" - Program Finish"));

  // Console: the missing-bandpass warning first, the three closing lines last.
  const auto out = lines_of(run.out);
  ASSERT_GE(out.size(), 10u);
  EXPECT_EQ(out.front(), "警告: bandpass.txt文件未找到，将使用默认字母顺序");
  EXPECT_EQ(out[out.size() - 3],
            "Par_output.csv has been automatically generated, containing information on parameter values and "
            "boundary values.");
  EXPECT_THAT(out[out.size() - 2], StartsWith("Final calculation result: ["));
  EXPECT_THAT(out.back(), StartsWith("Goodness-of-fit r\u00b2 = "));

  // The final list: 3N + 13 values; fixed values exactly; free ones the stage-2 chain medians.
  std::string list = out[out.size() - 2];
  list = list.substr(list.find('[') + 1);
  list.pop_back();
  std::vector<double> values;
  std::istringstream items(list);
  for (std::string item; std::getline(items, item, ',');) values.push_back(std::stod(item));
  ASSERT_EQ(values.size(), 3u * 2u + 13u);
  EXPECT_EQ(values[1], 6100.0);
  EXPECT_EQ(values[3], 0.98);
  EXPECT_EQ(values[10], 0.05);
  const Chain chain = read_chain(dir / "step2.h5");
  ASSERT_EQ(chain.dim, 3u);
  const auto medians = column_medians(chain.data, chain.steps * chain.walkers, chain.dim);
  EXPECT_EQ(values[0], medians[0]);
  EXPECT_EQ(values[2], medians[1]);
  EXPECT_EQ(values[9], medians[2]);

  // The sample table holds every stored stage-2 sample, and its medians stand in the summary.
  const CsvTable table = CsvTable::read(dir / "MCMC_result.csv");
  EXPECT_EQ(table.header().size(), 12u + 3u * 2u);
  EXPECT_EQ(table.rows().size(), 12u * 6u);
  const std::string summary = testing::read_file(dir / "Par_output.csv");
  EXPECT_THAT(summary, StartsWith("\xEF\xBB\xBF,q,t1,incl,"));
  EXPECT_THAT(summary, HasSubstr("Value,"));
}

TEST(Entry, AMissingModelEndsTheRunBeforeAnyChainStoreExists) {
  struct Case {
    std::vector<std::string> bands;
    const char* missing;
  };
  // band4 has a light-curve model but no passband-luminosity model; band5 has neither, and its
  // light-curve model is the one reported, since it is opened first.
  for (const Case& c : {Case{{"band1", "band4"}, "band4_pblum.onnx"}, Case{{"band1", "band5"}, "band5_lc.onnx"}}) {
    testing::TempDir dir;
    lay_out_run(dir, c.bands);
    dir.write("step2.h5", "stale");
    const RunOutcome run = run_in(dir);
    EXPECT_EQ(run.status, 1);
    EXPECT_THAT(run.err, HasSubstr(c.missing));
    EXPECT_FALSE(fs::exists(dir / "step1.h5"));
    EXPECT_FALSE(fs::exists(dir / "step2.h5"));  // the stale store was removed all the same
    EXPECT_EQ(lines_of(testing::read_file(dir / "app.log")).size(), 1u);
    EXPECT_THAT(run.out, ::testing::Not(HasSubstr("Final calculation result")));
  }
}

TEST(Entry, BadInputIsNamedAndLogsOnlyTheStart) {
  struct Case {
    const char* name;
    std::function<void(const testing::TempDir&)> spoil;
    std::vector<const char*> fragments;
  };
  const std::vector<Case> cases = {
      {"no data.json", [](const testing::TempDir& d) { fs::remove(d / "data.json"); }, {"data.json"}},
      {"not JSON", [](const testing::TempDir& d) { d.write("data.json", "{oops"); }, {"data.json", "JSON"}},
      {"not an object", [](const testing::TempDir& d) { d.write("data.json", "[1,2]"); }, {"data.json", "object"}},
      {"no phase_shift", [](const testing::TempDir& d) { d.write("data.json", R"({"l3":[0,1]})"); }, {"phase_shift"}},
      {"no Input_Data", [](const testing::TempDir& d) { fs::remove_all(d / "Input_Data"); }, {"Input_Data"}},
      {"no Par_input.csv", [](const testing::TempDir& d) { fs::remove(d / "Par_input.csv"); }, {"Par_input.csv"}},
      {"bad flux cell",
       [](const testing::TempDir& d) { d.write("Input_Data/band1.csv", "Phase,Flux\n0.1,1.0\n0.2,abc\n"); },
       {"band1.csv", "line 3", "Flux"}},
      {"no Flux column",
       [](const testing::TempDir& d) { d.write("Input_Data/band1.csv", "Phase,flux\n0.1,1\n"); },
       {"band1.csv", "Flux"}},
      {"empty used cell",
       [](const testing::TempDir& d) {
         d.write("Par_input.csv", "q,t1,incl,t2_t1,f,colat,long,radius,relteff\n-1,,-1,1,0.3,90,45,12,0.9\n");
       },
       {"Par_input.csv", "line 2", "t1"}},
  };
  for (const Case& c : cases) {
    testing::TempDir dir;
    lay_out_run(dir, {"band1", "band3"});
    c.spoil(dir);
    const RunOutcome run = run_in(dir);
    EXPECT_EQ(run.status, 1) << c.name;
    for (const char* f : c.fragments) EXPECT_THAT(run.err, HasSubstr(f)) << c.name;
    EXPECT_EQ(lines_of(testing::read_file(dir / "app.log")).size(), 1u) << c.name;
    EXPECT_FALSE(fs::exists(dir / "step1.h5")) << c.name;
  }
}

// A second process holds the folder's lock (as a run in progress does): this run must fail at
// once, say why, and leave every file as it was, the stale chain store included.
TEST(Entry, ASecondRunInALockedFolderFailsAtOnceAndTouchesNothing) {
  testing::TempDir dir;
  lay_out_run(dir, {"band1"});
  dir.write("step1.h5", "first run's store");
  dir.write("MCMC_result.csv", "first run's rows\n");
  dir.write("app.log", "first run's log\n");

  int ready[2], release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    // Only async-signal-safe calls in the child: lock the folder, report, wait for the parent to
    // close its end of `release`, end.
    ::close(release[1]);
    ::close(ready[0]);
    const int fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
    const char ok = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 'y' : 'n';
    (void)!::write(ready[1], &ok, 1);
    char ignored;
    (void)!::read(release[0], &ignored, 1);
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(release[0]);
  char locked = 'n';
  ASSERT_EQ(::read(ready[0], &locked, 1), 1);
  ASSERT_EQ(locked, 'y');

  const RunOutcome run = run_in(dir);
  ::close(release[1]);
  ::waitpid(holder, nullptr, 0);
  ::close(ready[0]);

  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.err, AllOf(HasSubstr("another cbfit run"), HasSubstr(dir.path().string())));
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(testing::read_file(dir / "step1.h5"), "first run's store");
  EXPECT_EQ(testing::read_file(dir / "MCMC_result.csv"), "first run's rows\n");
  EXPECT_EQ(testing::read_file(dir / "app.log"), "first run's log\n");
  EXPECT_FALSE(fs::exists(dir / "step2.h5"));
}

TEST(Entry, UnexpectedFailuresAreInternalErrorsSayingWhatWasBeingDone) {
  const auto message = [](auto exception) {
    return failure_message(std::make_exception_ptr(exception), "reading the light curves");
  };
  EXPECT_EQ(message(std::bad_alloc()), "internal error: out of memory while reading the light curves");
  EXPECT_EQ(message(std::out_of_range("vector::at")), "internal error: vector::at while reading the light curves");
  EXPECT_EQ(message(42), "internal error: an unknown failure while reading the light curves");
  // Our own errors already name their file, line or key.
  EXPECT_EQ(message(InputError("data.json: key \"q\" is missing")), "data.json: key \"q\" is missing");
  EXPECT_EQ(message(OutputError("cannot write lc.png: No space left on device")),
            "cannot write lc.png: No space left on device");
}

}  // namespace
}  // namespace cbfit
