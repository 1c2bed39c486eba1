// Continuing a sampler run from a continuable store: the generator state goes with each stored
// block, and a run continued from the last resume point gives the chain of one that never stopped.
#include "sampler/chain_record.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "sampler/chain_store.h"
#include "sampler/ensemble_sampler.h"
#include "support/temp_dir.h"

namespace cbfit {
namespace {

constexpr std::size_t kWalkers = 6;
constexpr std::size_t kDim = 2;
constexpr std::size_t kSteps = 200;

double gaussian(std::span<const double> x, std::size_t) { return -0.5 * (x[0] * x[0] + 4.0 * x[1] * x[1]); }

std::vector<double> starts() {
  std::vector<double> s;
  for (std::size_t i = 0; i < kWalkers * kDim; ++i) s.push_back(0.1 * static_cast<double>(i % 7) - 0.3);
  return s;
}

// Samples `steps` steps into a fresh continuable store at `path`, failing at evaluation
// `fail_at` when given (as a model or a full disk would).
void sample(const std::filesystem::path& path, std::size_t steps, std::optional<std::size_t> fail_at = std::nullopt) {
  ChainStore store = ChainStore::reset(path, kWalkers, kDim);
  store.enable_resume("run");
  std::size_t calls = 0;
  EnsembleSampler sampler(kWalkers, kDim, LogProbFn([&](std::span<const double> x, std::size_t w) {
                            if (fail_at && calls++ == *fail_at) throw std::runtime_error("model run failed");
                            return gaussian(x, w);
                          }),
                          &store);
  std::mt19937_64 rng(42);
  sampler.keep_generator_state(&rng);
  try {
    sampler.run_mcmc(starts(), steps, rng, false);
  } catch (const std::runtime_error&) {
  }
}

// Continues the store at `path` from its resume point to kSteps steps.
void continue_to_the_end(const std::filesystem::path& path) {
  const std::optional<ResumePoint> point = read_resume_point(path);
  ASSERT_TRUE(point.has_value());
  ChainStore store = ChainStore::reopen(path, *point);
  EnsembleSampler sampler(kWalkers, kDim, LogProbFn(gaussian), &store);
  std::mt19937_64 rng;
  std::istringstream(point->generator) >> rng;
  sampler.keep_generator_state(&rng);
  sampler.restore(*point);
  const std::vector<double> last(point->chain.data.end() - static_cast<std::ptrdiff_t>(kWalkers * kDim),
                                 point->chain.data.end());
  sampler.run_mcmc(last, kSteps - point->iteration, rng, false);
  EXPECT_EQ(sampler.iteration(), kSteps);
}

TEST(ChainRecordResume, AContinuedRunGivesTheChainOfAnUninterruptedOne) {
  const testing::TempDir dir;
  sample(dir / "whole.h5", kSteps);
  const Chain whole = read_chain(dir / "whole.h5");
  ASSERT_EQ(whole.steps, kSteps);

  // A run that ends after 130 steps records its end as the resume point.
  sample(dir / "stopped.h5", 130);
  EXPECT_EQ(read_resume_point(dir / "stopped.h5")->iteration, 130u);
  // Failed in step 101: the steps up to 100 are stored, but the generator was part-way through
  // step 101, so the resume point stays at the block of 64 steps.
  sample(dir / "failed.h5", kSteps, kWalkers + 100 * kWalkers + 2);
  EXPECT_EQ(read_chain(dir / "failed.h5").steps, 100u);
  EXPECT_EQ(read_resume_point(dir / "failed.h5")->iteration, ChainRecord::kStoreBlockSteps);

  for (const char* name : {"stopped.h5", "failed.h5"}) {
    continue_to_the_end(dir / name);
    const Chain continued = read_chain(dir / name);
    EXPECT_EQ(continued.steps, kSteps) << name;
    EXPECT_TRUE(continued.data == whole.data) << name;
    EXPECT_TRUE(read_log_prob(dir / name).data == read_log_prob(dir / "whole.h5").data) << name;
  }
}

}  // namespace
}  // namespace cbfit
