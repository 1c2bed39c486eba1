#pragma once
// The one record of an ensemble run: every step's positions and log-probabilities and the accepted
// proposals per walker, kept in memory and, when a chain store is given, appended to it in blocks
// of kStoreBlockSteps completed steps (a store append flushes the file: for every step that took a
// fifth of a step's time on the example); flush() appends the steps not yet stored, and
// the sampler calls it when a run ends, also by an error. The sampler writes it; its readers ask it.
// Threads: one thread at a time. Ownership: the store is borrowed and must outlive the record.
#include <cstddef>
#include <random>
#include <span>
#include <vector>

#include "sampler/chain_store.h"
#include "util/huge_page_allocator.h"

namespace cbfit {

class ChainRecord {
 public:
  static constexpr std::size_t kStoreBlockSteps = 64;

  ChainRecord(std::size_t nwalkers, std::size_t ndim, ChainStore* store);

  // Room for `more` further steps.
  void reserve(std::size_t more);
  // One more accepted proposal of walker `w`, counted into the step being made.
  void count_accepted(std::size_t w) { step_accepted_[w] += 1.0; }
  // Records a completed step (nwalkers * ndim positions, nwalkers log-probabilities) with the
  // proposals accepted in it; a completed block goes to the store.
  void append_step(std::span<const double> positions, std::span<const double> log_probs);
  // Appends the recorded steps not yet in the store (if any) to it. Call it between steps: with a
  // generator given (keep_generator_state), a continuable store then also records the resume
  // point after the last step.
  void flush();
  // flush() on the way out of a failed run: an error of the store is dropped (the run's own error
  // is the one to report), and a store that has failed once is left alone.
  void flush_after_error() noexcept;

  // The generator whose state a continuable store records with each block (chain_store.h); it
  // must outlive the record's flushes. Null: none.
  void keep_generator_state(const std::mt19937_64* generator) noexcept { generator_ = generator; }
  // Takes the steps of a store's resume point as the steps recorded so far (they are already in
  // the store). Only before the first step; the sizes must be the record's.
  void restore(const ResumePoint& point);

  [[nodiscard]] std::size_t iteration() const noexcept { return iteration_; }  // steps recorded
  // Recorded steps after the first `discard` (fewer than `discard` recorded gives none).
  [[nodiscard]] Chain chain(std::size_t discard = 0) const;
  [[nodiscard]] LogProbs log_prob(std::size_t discard = 0) const;
  // Accepted proposals per walker divided by the steps recorded (zeros before the first step).
  [[nodiscard]] std::vector<double> acceptance_fraction() const;

 private:
  std::size_t nwalkers_;
  std::size_t ndim_;
  ChainStore* store_;
  std::size_t iteration_ = 0;
  // On huge pages where the system allows: a step's rows would otherwise fault in a fresh 4 KiB
  // page at almost every step.
  std::vector<double, HugePageAllocator<double>> chain_;     // iteration * nwalkers * ndim
  std::vector<double, HugePageAllocator<double>> log_prob_;  // iteration * nwalkers
  std::vector<double> accepted_;                             // per walker, over all recorded steps
  std::vector<double> step_accepted_;                        // the same, with the step being made
  std::size_t stored_ = 0;                                   // steps appended to the store
  bool store_failed_ = false;
  const std::mt19937_64* generator_ = nullptr;

  void store_block(bool between_steps);
};

}  // namespace cbfit
