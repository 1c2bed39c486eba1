#include "sampler/chain_store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <hdf5.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/error_message.h"
#include "support/temp_dir.h"
#include "util/errors.h"

namespace cbfit {
namespace {

constexpr std::size_t kW = 4;
constexpr std::size_t kD = 3;

// Distinct values for every element of step s, so misplaced rows or walkers show.
struct Step {
  std::vector<double> positions;
  std::vector<double> log_probs;
  std::vector<double> accepted;
};

Step make_step(std::size_t s) {
  Step step;
  for (std::size_t w = 0; w < kW; ++w) {
    for (std::size_t k = 0; k < kD; ++k) {
      step.positions.push_back(static_cast<double>(s * 100 + w * 10 + k) + 0.25);
    }
    step.log_probs.push_back(-static_cast<double>(s) - 0.5 * static_cast<double>(w));
    step.accepted.push_back(static_cast<double>((s + 1) * (w % 2)));
  }
  return step;
}

void append(ChainStore& store, std::size_t s) {
  const Step step = make_step(s);
  store.append_step(step.positions, step.log_probs, step.accepted);
}

void expect_steps(const std::filesystem::path& path, std::size_t steps) {
  const Chain chain = read_chain(path);
  ASSERT_EQ(chain.steps, steps);
  ASSERT_EQ(chain.walkers, kW);
  ASSERT_EQ(chain.dim, kD);
  const LogProbs lnp = read_log_prob(path);
  ASSERT_EQ(lnp.steps, steps);
  ASSERT_EQ(lnp.walkers, kW);
  for (std::size_t s = 0; s < steps; ++s) {
    const Step step = make_step(s);
    for (std::size_t w = 0; w < kW; ++w) {
      EXPECT_EQ(lnp.at(s, w), step.log_probs[w]);
      for (std::size_t k = 0; k < kD; ++k) EXPECT_EQ(chain.at(s, w, k), step.positions[w * kD + k]);
    }
  }
}

// Reads an attribute as a 64-bit integer, or -1 when missing.
std::int64_t int_attribute(hid_t group, const char* name) {
  if (H5Aexists(group, name) <= 0) return -1;
  const hid_t attr = H5Aopen(group, name, H5P_DEFAULT);
  std::int64_t value = -1;
  H5Aread(attr, H5T_NATIVE_INT64, &value);
  H5Aclose(attr);
  return value;
}

TEST(ChainStore, RoundTripInTheSharedLayout) {
  const testing::TempDir dir;
  const auto path = dir / "store.h5";
  {
    ChainStore store = ChainStore::reset(path, kW, kD);
    for (std::size_t s = 0; s < 5; ++s) append(store, s);
    EXPECT_EQ(store.iteration(), 5u);
  }
  expect_steps(path, 5);

  const hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
  ASSERT_GE(file, 0);
  const hid_t group = H5Gopen2(file, "mcmc", H5P_DEFAULT);
  ASSERT_GE(group, 0);
  EXPECT_EQ(int_attribute(group, "nwalkers"), 4);
  EXPECT_EQ(int_attribute(group, "ndim"), 3);
  EXPECT_EQ(int_attribute(group, "iteration"), 5);
  EXPECT_EQ(int_attribute(group, "has_blobs"), 0);
  EXPECT_GT(H5Aexists(group, "version"), 0);

  // The step datasets grow without limit along the first axis.
  const hid_t chain = H5Dopen2(group, "chain", H5P_DEFAULT);
  const hid_t space = H5Dget_space(chain);
  hsize_t dims[3] = {};
  hsize_t maxdims[3] = {};
  ASSERT_EQ(H5Sget_simple_extent_dims(space, dims, maxdims), 3);
  EXPECT_EQ(maxdims[0], H5S_UNLIMITED);
  EXPECT_EQ(dims[1], kW);
  EXPECT_EQ(dims[2], kD);
  H5Sclose(space);
  H5Dclose(chain);

  const hid_t accepted = H5Dopen2(group, "accepted", H5P_DEFAULT);
  std::vector<double> counts(kW);
  ASSERT_GE(H5Dread(accepted, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, counts.data()), 0);
  EXPECT_EQ(counts, make_step(4).accepted);
  H5Dclose(accepted);
  H5Gclose(group);
  H5Fclose(file);
}

TEST(ChainStore, ReadableWhileTheWriterHoldsItOpen) {
  const testing::TempDir dir;
  const auto path = dir / "store.h5";
  ChainStore store = ChainStore::reset(path, kW, kD);
  expect_steps(path, 0);
  for (std::size_t s = 0; s < 3; ++s) append(store, s);
  expect_steps(path, 3);
  append(store, 3);
  expect_steps(path, 4);
}

TEST(ChainStore, ResetReplacesAnOldStore) {
  const testing::TempDir dir;
  const auto path = dir / "store.h5";
  {
    ChainStore old = ChainStore::reset(path, 7, 2);
    old.append_step(std::vector<double>(14, 1.0), std::vector<double>(7, 0.0), std::vector<double>(7, 0.0));
  }
  { const ChainStore fresh = ChainStore::reset(path, kW, kD); }
  expect_steps(path, 0);
}

// A link planted under the store's name is replaced, never followed: its target stays as it was.
TEST(ChainStore, ResetNeverWritesThroughALink) {
  const testing::TempDir dir, elsewhere;
  elsewhere.write("victim", "precious");
  std::filesystem::create_symlink(elsewhere / "victim", dir / "step1.h5");
  std::filesystem::create_symlink(elsewhere / "absent", dir / "step2.h5");
  for (const char* name : {"step1.h5", "step2.h5"}) {
    ChainStore store = ChainStore::reset(dir / name, kW, kD);
    append(store, 0);
  }
  EXPECT_EQ(testing::read_file(elsewhere / "victim"), "precious");
  EXPECT_FALSE(std::filesystem::exists(elsewhere / "absent"));
  for (const char* name : {"step1.h5", "step2.h5"}) {
    EXPECT_FALSE(std::filesystem::is_symlink(dir / name)) << name;
    expect_steps(dir / name, 1);
  }
}

// A continuable store gives back its resume point, and reopened there it continues after the
// point's steps (the steps stored after the point are written again).
TEST(ChainStore, AContinuableStoreReopensAtItsResumePoint) {
  const testing::TempDir dir;
  const auto path = dir / "store.h5";
  {
    ChainStore plain = ChainStore::reset(path, kW, kD);
    append(plain, 0);
  }
  EXPECT_EQ(read_resume_point(path), std::nullopt);
  const std::vector<double> accepted{1, 2, 3, 4};
  {
    ChainStore store = ChainStore::reset(path, kW, kD);
    store.set_seed(99);
    store.enable_resume("fingerprint-1");
    const auto empty = read_resume_point(path);
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(empty->iteration, 0u);
    EXPECT_EQ(empty->fingerprint, "fingerprint-1");
    for (std::size_t s = 0; s < 5; ++s) append(store, s);
    store.set_resume_point(5, accepted, "1 2 3 state");
    for (std::size_t s = 5; s < 7; ++s) append(store, s);
  }
  const auto point = read_resume_point(path);
  ASSERT_TRUE(point.has_value());
  EXPECT_EQ(point->fingerprint, "fingerprint-1");
  EXPECT_EQ(point->seed, 99u);
  EXPECT_EQ(point->iteration, 5u);
  EXPECT_EQ(point->accepted, accepted);
  EXPECT_EQ(point->generator, "1 2 3 state");
  ASSERT_EQ(point->chain.steps, 5u);
  EXPECT_EQ(point->chain.at(4, 3, 2), make_step(4).positions[3 * kD + 2]);
  ASSERT_EQ(point->log_prob.steps, 5u);
  {
    ChainStore store = ChainStore::reopen(path, *point);
    EXPECT_TRUE(store.resumable());
    EXPECT_EQ(store.iteration(), 5u);
    expect_steps(path, 5);
    append(store, 5);
  }
  expect_steps(path, 6);
}

TEST(ChainStore, ADamagedResumeStateIsAnErrorNamingTheStore) {
  const testing::TempDir dir;
  const auto path = dir / "store.h5";
  {
    ChainStore store = ChainStore::reset(path, kW, kD);
    store.enable_resume("f");
    append(store, 0);
    store.set_resume_point(1, std::vector<double>(kW, 0.0), "state");
  }
  {
    const hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDWR, H5P_DEFAULT);
    const hid_t dataset = H5Dopen2(file, "mcmc/resume_state", H5P_DEFAULT);
    const std::string garbage = "cbfit-resume 1\niteration x";
    const hsize_t size = garbage.size();
    H5Dset_extent(dataset, &size);
    H5Dwrite(dataset, H5T_NATIVE_UCHAR, H5S_ALL, H5S_ALL, H5P_DEFAULT, garbage.data());
    H5Dclose(dataset);
    H5Fclose(file);
  }
  const std::string message = testing::error_of<OutputError>([&] { (void)read_resume_point(path); });
  EXPECT_NE(message.find(path.string()), std::string::npos) << message;
  EXPECT_NE(message.find("damaged"), std::string::npos) << message;
}

// A writer that dies without closing its file (as in a crash) must leave the completed steps.
TEST(ChainStore, AbandonedWriterLeavesCompletedStepsReadable) {
  const testing::TempDir dir;
  const auto path = dir / "store.h5";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int code = 1;
    try {
      ChainStore store = ChainStore::reset(path, kW, kD);
      for (std::size_t s = 0; s < 7; ++s) append(store, s);
      code = 0;
      ::_exit(code);  // no destructor runs: the file is never closed
    } catch (...) {
    }
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  expect_steps(path, 7);
}

TEST(ChainStore, RejectsStepsOfTheWrongSize) {
  const testing::TempDir dir;
  ChainStore store = ChainStore::reset(dir / "store.h5", kW, kD);
  const std::vector<double> lnp(kW, 0.0);
  EXPECT_THROW(store.append_step(std::vector<double>(kW * kD - 1, 0.0), lnp, lnp), std::invalid_argument);
  EXPECT_THROW(store.append_step(std::vector<double>(kW * kD, 0.0), std::vector<double>(kW + 1), lnp),
               std::invalid_argument);
  EXPECT_EQ(store.iteration(), 0u);
  EXPECT_THROW((void)ChainStore::reset(dir / "other.h5", 0, 3), std::invalid_argument);
}

// Every failure names the file.
TEST(ChainStore, FailuresNameTheFile) {
  const testing::TempDir dir;
  const auto unwritable = dir / "no_such_folder" / "store.h5";
  try {
    (void)ChainStore::reset(unwritable, kW, kD);
    ADD_FAILURE() << "no OutputError";
  } catch (const OutputError& e) {
    EXPECT_NE(std::string(e.what()).find(unwritable.string()), std::string::npos) << e.what();
  }

  const auto missing = dir / "missing.h5";
  const auto text = dir / "text.h5";
  std::ofstream(text) << "phase,flux,err\n";
  const auto empty_hdf5 = dir / "empty.h5";
  H5Fclose(H5Fcreate(empty_hdf5.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT));
  for (const auto& path : {missing, text, empty_hdf5}) {
    const std::string message = testing::error_of<OutputError>([&] { (void)read_chain(path); });
    EXPECT_NE(message.find(path.string()), std::string::npos) << message;
  }
  EXPECT_THROW((void)read_log_prob(empty_hdf5), OutputError);
}

// Makes every write beyond `bytes` of a file fail with EFBIG, as a full disk makes them fail with
// ENOSPC (the signal that would end the process is ignored meanwhile); both restored at the end.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    previous_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &previous_);
    rlimit limit = previous_;
    limit.rlim_cur = bytes;
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &previous_);
    std::signal(SIGXFSZ, previous_handler_);
  }

 private:
  rlimit previous_{};
  void (*previous_handler_)(int) = SIG_DFL;
};

// A write that fails part-way through the run (injected through the file size limit): one clear
// error naming the file and the system's reason, no HDF5 diagnostics, and the stored count never
// includes a step whose rows did not reach the file, also after the store is closed.
// The writer runs in a child process that ends without the library's shutdown, as the program
// does (skip_hdf5_shutdown_at_exit): HDF5 1.10 crashes when it shuts down with a file it could not
// close.
TEST(ChainStore, AFailingWriteIsReportedOnceAndItsStepIsNeverCounted) {
  const testing::TempDir dir;
  const auto path = dir / "store.h5";
  const auto report = dir / "report.txt";
  const auto diagnostics = dir / "stderr.txt";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int err = ::open(diagnostics.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(err, 2);
    std::size_t appended = 0;
    std::string message;
    {
      std::optional<ChainStore> store = ChainStore::reset(path, kW, kD);
      const FileSizeLimit limit(static_cast<rlim_t>(std::filesystem::file_size(path)) + 40 * 1024);
      try {
        for (std::size_t s = 0; s < 5000; ++s) {
          append(*store, s);
          ++appended;
        }
      } catch (const OutputError& e) {
        message = e.what();
      }
      if (store->iteration() != appended) message = "iteration differs from the steps appended";
      store.reset();  // closing flushes the library's cache once more, still against the limit
    }
    std::ofstream(report) << appended << '\n' << message;
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  std::ifstream in(report);
  std::size_t appended = 0;
  std::string message;
  in >> appended;
  in.ignore();
  std::getline(in, message);
  ASSERT_FALSE(message.empty()) << "no write failed";
  EXPECT_NE(message.find(path.string()), std::string::npos) << message;
  EXPECT_NE(message.find("File too large"), std::string::npos) << message;
  EXPECT_EQ(testing::read_file(diagnostics), "");
  ASSERT_GT(appended, 0u);
  // On a full disk the library's closing truncate still extends the file to its recorded end
  // (sparsely, with zeros); under the size limit it cannot, so the test extends it likewise.
  std::filesystem::resize_file(path, std::filesystem::file_size(path) + (1u << 20));
  // The last flush to succeed may have been the data of the failed step's predecessor only.
  const Chain chain = read_chain(path);
  EXPECT_GE(chain.steps, appended);
  EXPECT_LE(chain.steps, appended + 1);
  expect_steps(path, chain.steps);
}

}  // namespace
}  // namespace cbfit
