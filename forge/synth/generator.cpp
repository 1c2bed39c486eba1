/*
 * Draws a Latin-hypercube design from a seed, has worker threads synthesise its points, and writes
 * the results to an HDF5 file in index order. Workers claim indexes from a shared atomic counter
 * and leave finished rows in a mutex-guarded map. The calling thread alone touches the file: it
 * takes the rows that continue the written part without a gap, writes them, and then raises the
 * "completed" attribute. A resumed run recomputes the whole design from n, seed and box and starts
 * the counter at "completed", so row i must come out as the same point in both runs.
 */
#include "generator.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <map>
#include <mutex>
#include <numeric>
#include <ostream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "h5file.h"

namespace cbfit::synth {
namespace {

// Scrambles a 64-bit value so that neighbouring inputs give unrelated outputs; the arithmetic
// wraps modulo 2^64 by design. latin_hypercube seeds its engines through it, so changing a
// constant changes the points behind each seed, including those a resumed file still has to get.
std::uint64_t splitmix64(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// Sizes both the row buffers and the dataset shapes. compute_row indexes the synthesis result up
// to this number, so it must agree with the count of standard_bands().
constexpr std::size_t kBands = 19;

// One sample on its way from a worker to the file. In geometry-only mode a computed row leaves
// flux and lfrac empty.
struct Row {
  std::array<double, 10> input{};
  std::vector<double> flux;   // 19 * 100
  std::vector<double> lfrac;  // 19 * 2
  std::array<double, 3> rp{};
};

// Computes one sample in a worker thread. Exceptions pass through to start_workers, which stores a
// failed_row instead.
Row compute_row(const std::array<double, 10>& x, const SynthOptions& opt, bool geometry_only) {
  Row row;
  row.input = x;
  // The short path needs only q and f from the ten parameters and runs no synthesis.
  if (geometry_only) {
    const SynthParams p = from_array(x);
    const RadiusPot rp = radius_and_potential(p.q, p.f);
    row.rp = {rp.r1, rp.r2, rp.pot};
    return row;
  }
  // Starting from NaN means that a value the copies below do not reach reads as missing, not as a
  // plausible zero.
  row.flux.assign(kBands * kGridPhases, std::numeric_limits<double>::quiet_NaN());
  row.lfrac.assign(kBands * 2, std::numeric_limits<double>::quiet_NaN());
  row.rp.fill(std::numeric_limits<double>::quiet_NaN());
  const SynthResult r = synthesize(from_array(x), standard_bands(), opt);
  for (std::size_t b = 0; b < kBands; ++b) {
    // Flux is laid out band by band, as the (19, 100) dataset expects: band 2 fills elements 200
    // to 299. lfrac interleaves its pairs, so band 2 fills elements 4 and 5.
    std::copy(r.flux[b].begin(), r.flux[b].end(), row.flux.begin() + static_cast<long>(b * kGridPhases));
    row.lfrac[2 * b] = r.lfrac[b][0];
    row.lfrac[2 * b + 1] = r.lfrac[b][1];
  }
  row.rp = {r.r1, r.r2, r.pot};
  return row;
}

std::string format_duration(double seconds) {
  const auto s = static_cast<long long>(std::max(0.0, seconds));
  char buf[32];
  std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", s / 3600, (s / 60) % 60, s % 60);
  return buf;
}

// A row of NaN for a set whose synthesis failed.
Row failed_row(const std::array<double, 10>& x) {
  // The inputs are kept, so the file still shows which parameter set failed. Flux and lfrac are
  // filled in geometry-only mode too, where write_batch leaves them out.
  Row row;
  row.input = x;
  row.flux.assign(kBands * kGridPhases, std::numeric_limits<double>::quiet_NaN());
  row.lfrac.assign(kBands * 2, std::numeric_limits<double>::quiet_NaN());
  row.rp.fill(std::numeric_limits<double>::quiet_NaN());
  return row;
}

// The design box as the lists recorded in "box_lo" and "box_hi".
struct BoxBounds {
  std::vector<double> lo, hi;
};

// Keeps the dimension order of the box. The values are stored as 64-bit floats, so resume_design
// can compare them exactly.
BoxBounds box_bounds(const DesignBox& box) {
  BoxBounds bounds;
  for (const DesignRange& r : box) {
    bounds.lo.push_back(r.lo);
    bounds.hi.push_back(r.hi);
  }
  return bounds;
}

// The order here fixes the dataset numbers used in write_batch: "r1r2pot" is dataset 1 in a
// geometry-only file and dataset 3 in a full one.
h5::TrainingFile::Shapes file_shapes(bool geometry_only) {
  return geometry_only
             ? h5::TrainingFile::Shapes{{"inputs", {10}}, {"r1r2pot", {3}}}
             : h5::TrainingFile::Shapes{
                   {"inputs", {10}}, {"flux", {kBands, kGridPhases}}, {"lfrac", {kBands, 2}}, {"r1r2pot", {3}}};
}

// Checks that the existing file holds the same design, made the same way, and returns its number
// of completed sets. Throws std::runtime_error naming what differs.
std::size_t resume_design(h5::TrainingFile& file, const GenerateOptions& opt, const BoxBounds& bounds) {
  // Only the same design may be continued; files written before the box was recorded cover the
  // full box.
  // Full files name their bands; geometry-only files have none.
  const bool same =
      file.has_attribute("bands") != opt.geometry_only && file.int_attribute("n") == static_cast<long long>(opt.n) &&
      file.int_attribute("seed") == static_cast<long long>(opt.seed) &&
      (file.has_attribute("box_lo")
           ? file.double_list_attribute("box_lo") == bounds.lo && file.double_list_attribute("box_hi") == bounds.hi
           : opt.box == full_design_box());
  // The `!=` on "bands" pairs each kind of file with its mode: a file with bands needs
  // geometry_only false, one without needs it true. The checks down to the physics one only read,
  // so a refused file keeps its attributes as they were.
  if (!same)
    throw std::runtime_error(opt.out + ": holds another design (n, seed, box or contents differ); not resumed");
  // Files written before the outline treatment was recorded used cell_ramp.
  const long long outline = file.has_attribute("outline_cell_ramp") ? file.int_attribute("outline_cell_ramp") : 1;
  // A file without the attribute counts as 1 and can only be continued with cell_ramp. The test
  // applies to geometry-only files as well.
  if (outline != (opt.synth.outline == OutlineTreatment::cell_ramp ? 1 : 0))
    throw std::runtime_error(opt.out + ": was made with --outline " + (outline != 0 ? "cell_ramp" : "projected") +
                             ", not " + outline_treatment_name(opt.synth.outline) + "; not resumed");
  // Files written before the physics was recorded used the grey atmosphere; geometry-only files
  // have no intensities.
  const std::vector<std::string> physics =
      file.has_attribute("physics") ? file.string_list_attribute("physics") : physics_description(PhysicsOptions{});
  // The lists must match string for string and in the same order, so a reworded or reordered
  // physics_description makes existing files refuse to resume.
  if (!opt.geometry_only && physics != physics_description(synth_physics(opt.synth)))
    throw std::runtime_error(opt.out + ": was made with other physics (attribute \"physics\"); not resumed");
  // A negative count is taken as 0, because the cast to an unsigned type would turn it into a huge
  // one.
  const auto written = static_cast<std::size_t>(std::max(0LL, file.int_attribute("completed")));
  // Adds the box to a file that lacks it. This has to follow the checks above, which have by then
  // shown that the run's box is the full one.
  if (!file.has_attribute("box_lo")) {
    file.set_double_list_attribute("box_lo", bounds.lo);
    file.set_double_list_attribute("box_hi", bounds.hi);
  }
  return written;
}

// Records the design and how its sets are made in a new file, with no set completed.
void record_design(h5::TrainingFile& file, const GenerateOptions& opt, const BoxBounds& bounds) {
  // The presence of "bands" also marks the file as a full one: resume_design tells the two kinds
  // apart by it.
  if (!opt.geometry_only) {
    std::vector<std::string> names;
    for (const Band& b : standard_bands()) names.emplace_back(b.name);
    file.set_string_list_attribute("bands", names);
  }
  file.set_int_attribute("n", static_cast<long long>(opt.n));
  file.set_int_attribute("seed", static_cast<long long>(opt.seed));
  file.set_double_list_attribute("box_lo", bounds.lo);
  file.set_double_list_attribute("box_hi", bounds.hi);
  // Written before there is any row, so that a run stopped early can be resumed from set 0.
  file.set_int_attribute("completed", 0);
  file.set_int_attribute("outline_cell_ramp", opt.synth.outline == OutlineTreatment::cell_ramp ? 1 : 0);
  if (!opt.geometry_only) file.set_string_list_attribute("physics", physics_description(synth_physics(opt.synth)));
}

// The rows the workers have finished, by index, waiting to be written in order.
struct FinishedRows {
  // Guards `ready` and `failures` while workers run; `cv` is notified after each row is added.
  std::mutex mu;
  std::condition_variable cv;
  // An ordered map, so its first entry is the lowest waiting index and a gap shows at once in
  // take_next_rows. Rows that overtake a slow one wait here.
  std::map<std::size_t, Row> ready;
  // Counts the failures of this run only; NaN rows from a run before a resume are not included.
  std::size_t failures = 0;
};

// Workers that take the next index from `next` until it reaches opt.n, and hand each computed row
// (or a NaN row, when the synthesis throws) to `finished`.
std::vector<std::jthread> start_workers(int threads, const std::vector<std::array<double, 10>>& points,
                                        const GenerateOptions& opt, std::atomic<std::size_t>& next,
                                        FinishedRows& finished) {
  std::vector<std::jthread> pool;
  for (int t = 0; t < threads; ++t) {
    // The threads hold references, so the points, options, counter and finished rows must outlive
    // the returned pool. generate_training_set declares them before it.
    pool.emplace_back([&points, &opt, &next, &finished] {
      // The atomic increment gives each index to one thread. Every thread leaves on its first
      // index at or past opt.n, so the counter ends above it: with n = 100 and 4 threads it
      // reaches 104.
      for (std::size_t i = next++; i < opt.n; i = next++) {
        Row row;
        bool failed = false;
        // An exception that left the thread function would end the whole program, so a failed set
        // becomes a NaN row. The row must still be delivered, or the writer would wait for its
        // index for ever.
        try {
          row = compute_row(points[i], opt.synth, opt.geometry_only);
        } catch (const std::exception&) {
          failed = true;
          row = failed_row(points[i]);
        }
        {
          // The lock covers only the hand-over; the costly computation has already run outside it.
          const std::lock_guard lock(finished.mu);
          finished.failures += failed ? 1 : 0;
          finished.ready.emplace(i, std::move(row));
        }
        // Notifying after the lock is released keeps the writer from waking only to wait for the
        // mutex.
        finished.cv.notify_one();
      }
    });
  }
  return pool;
}

// Waits up to half a second for row `written`, then takes it and the rows that follow it without
// a gap (none when it is not ready yet).
std::vector<Row> take_next_rows(FinishedRows& finished, std::size_t written) {
  std::vector<Row> batch;
  std::unique_lock lock(finished.mu);
  // The predicate is tested before sleeping, so a row that arrived earlier is not missed. The time
  // limit lets the caller refresh its progress line while a slow set is running.
  finished.cv.wait_for(lock, std::chrono::milliseconds(500), [&] { return finished.ready.count(written) > 0; });
  // With written = 10 and rows 10, 11 and 13 ready, this takes 10 and 11 and leaves 13 until 12
  // arrives.
  while (!finished.ready.empty() && finished.ready.begin()->first == written + batch.size()) {
    batch.push_back(std::move(finished.ready.begin()->second));
    finished.ready.erase(finished.ready.begin());
  }
  return batch;
}

// Writes the rows as rows [first, first + batch.size()) of each dataset.
void write_batch(h5::TrainingFile& file, const std::vector<Row>& batch, std::size_t first, bool geometry_only) {
  // Joins the rows into one contiguous block per dataset, since write_rows takes a single
  // row-major buffer. One write then covers the whole batch.
  const std::size_t k = batch.size();
  std::vector<double> in, fl, lf, rp;
  for (const Row& r : batch) {
    in.insert(in.end(), r.input.begin(), r.input.end());
    fl.insert(fl.end(), r.flux.begin(), r.flux.end());
    lf.insert(lf.end(), r.lfrac.begin(), r.lfrac.end());
    rp.insert(rp.end(), r.rp.begin(), r.rp.end());
  }
  file.write_rows(0, first, k, in.data());
  // The dataset numbers follow the order in file_shapes and must change together with it.
  if (geometry_only) {
    file.write_rows(1, first, k, rp.data());
  } else {
    file.write_rows(1, first, k, fl.data());
    file.write_rows(2, first, k, lf.data());
    file.write_rows(3, first, k, rp.data());
  }
}

// The progress line: on a terminal one line updated at most every 200 ms (and at the end),
// otherwise one line per percent.
class ProgressLine {
 public:
  // `first` is the number of sets already in the file at the start, so the rate counts only the
  // work of this run.
  ProgressLine(std::ostream& out, bool tty, std::size_t n, std::size_t first)
      : out_(out), tty_(tty), n_(n), first_(first), t0_(std::chrono::steady_clock::now()), last_print_(t0_) {}

  void report(std::size_t written) {
    const auto now = std::chrono::steady_clock::now();
    const double el = std::chrono::duration<double>(now - t0_).count();
    const int percent = static_cast<int>(100 * written / n_);
    // Example: n = 1000, first = 400 and written = 500 after 50 s give 2 sets/s and 250 s to go,
    // shown as 0:04:10. The floor on the elapsed time avoids dividing by zero, and until the first
    // row is written the rate and the eta are both 0.
    const double rate = static_cast<double>(written - first_) / std::max(el, 1e-9);
    const double eta = rate > 0 ? static_cast<double>(n_ - written) / rate : 0.0;
    char line[160];
    std::snprintf(line, sizeof line, "generate: %zu/%zu sets (%d%%), %.1f sets/s, elapsed %s, eta %s", written, n_,
                  percent, rate, format_duration(el).c_str(), format_duration(eta).c_str());
    if (tty_) {
      // The carriage return overwrites the previous line. The final count is printed regardless of
      // the interval, so the display does not stop short of 100%.
      if (now - last_print_ > std::chrono::milliseconds(200) || written == n_) {
        out_ << '\r' << line << std::flush;
        last_print_ = now;
      }
    } else if (percent != last_percent_) {
      out_ << line << '\n' << std::flush;
      last_percent_ = percent;
    }
  }

 private:
  std::ostream& out_;
  bool tty_;
  std::size_t n_, first_;
  std::chrono::steady_clock::time_point t0_, last_print_;
  // No real percentage equals -1, so the first report is printed even at 0%.
  int last_percent_ = -1;
};

}  // namespace

DesignBox full_design_box() {
  DesignBox box;
  for (std::size_t d = 0; d < box.size(); ++d) box[d] = {validity_box()[d].lo, validity_box()[d].hi};
  return box;
}

// Starts from the full box and narrows the dimensions that are named. If a name is repeated, the
// last range stands.
DesignBox parse_design_box(const std::string& text) {
  DesignBox box = full_design_box();
  std::size_t start = 0;
  // A missing comma is read as the end of the text, which pushes `start` past the size and ends
  // the loop. For "q=0.1:0.5," the second pass starts at 10, equal to the size, and finds an empty
  // item.
  while (start <= text.size()) {
    const std::size_t comma = std::min(text.find(',', start), text.size());
    const std::string item = text.substr(start, comma - start);
    start = comma + 1;
    // Empty items are skipped, so empty text or a trailing comma is accepted.
    if (item.empty()) continue;
    const auto eq = item.find('='), colon = item.find(':');
    if (eq == std::string::npos || colon == std::string::npos || colon < eq) {
      throw std::invalid_argument("box item '" + item + "': expected name=lo:hi");
    }
    const std::string name = item.substr(0, eq);
    std::size_t d = 0;
    while (d < 10 && name != validity_box()[d].name) ++d;
    if (d == 10) throw std::invalid_argument("box item '" + item + "': unknown parameter '" + name + "'");
    double lo = 0.0, hi = 0.0;
    try {
      std::size_t used_lo = 0, used_hi = 0;
      const std::string lo_text = item.substr(eq + 1, colon - eq - 1), hi_text = item.substr(colon + 1);
      lo = std::stod(lo_text, &used_lo);
      hi = std::stod(hi_text, &used_hi);
      // std::stod stops at the first character it cannot use, so "0.5x" would pass without this
      // test. The exception is caught just below and replaced by a message that names the item.
      if (used_lo != lo_text.size() || used_hi != hi_text.size()) throw std::invalid_argument("trailing text");
    } catch (const std::exception&) {
      throw std::invalid_argument("box item '" + item + "': lo and hi must be numbers");
    }
    const BoxRange& v = validity_box()[d];
    // Written as !(lo <= hi) so that NaN, which std::stod accepts, is refused too. Equal bounds
    // are allowed and fix the parameter.
    if (!(lo <= hi) || lo < v.lo || hi > v.hi) {
      std::ostringstream os;
      os << "box item '" << item << "': need lo <= hi inside the validity range [" << v.lo << ", " << v.hi << "]";
      throw std::invalid_argument(os.str());
    }
    box[d] = {lo, hi};
  }
  return box;
}

std::vector<std::array<double, 10>> latin_hypercube(std::size_t n, std::uint64_t seed) {
  return latin_hypercube(n, seed, full_design_box());
}

std::vector<std::array<double, 10>> latin_hypercube(std::size_t n, std::uint64_t seed, const DesignBox& box) {
  std::vector<std::array<double, 10>> pts(n);
  for (std::size_t d = 0; d < 10; ++d) {
    // Each dimension has its own engine, seeded from the seed and d + 1, so its draws do not
    // depend on the other dimensions. The offset of 1 keeps the factor from being 0 for the first
    // dimension.
    std::mt19937_64 rng(splitmix64(splitmix64(seed) ^ (0x51ed27a3ULL * (d + 1))));
    std::vector<std::size_t> perm(n);
    std::iota(perm.begin(), perm.end(), 0);
    std::shuffle(perm.begin(), perm.end(), rng);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    for (std::size_t i = 0; i < n; ++i) {
      // perm[i] picks the stratum and u(rng) the place inside it. With n = 4, stratum 2 and offset
      // 0.5, t is 0.625, which a range of 10 to 20 maps to 16.25.
      const double t = (static_cast<double>(perm[i]) + u(rng)) / static_cast<double>(n);
      pts[i][d] = box[d].lo + (box[d].hi - box[d].lo) * t;
    }
  }
  return pts;
}

void generate_training_set(const GenerateOptions& opt, std::ostream& progress, bool tty) {
  // Both checks come before the file is opened, since creating it would truncate whatever is
  // there.
  if (opt.n == 0) throw std::runtime_error("generate: --n must be at least 1");
  if (opt.out.empty()) throw std::runtime_error("generate: --out FILE is required");
  // With no worker at all, the loop below would never receive a row.
  const int threads = std::max(1, opt.threads);
  const auto points = latin_hypercube(opt.n, opt.seed, opt.box);
  const BoxBounds bounds = box_bounds(opt.box);
  const h5::TrainingFile::Shapes shapes = file_shapes(opt.geometry_only);

  std::size_t written = 0;
  // Asking to resume a file that does not exist starts a new one. Without `resume`, an existing
  // file is truncated.
  const bool resuming = opt.resume && std::filesystem::exists(opt.out);
  h5::TrainingFile file =
      resuming ? h5::TrainingFile::open_existing(opt.out, opt.n, shapes) : h5::TrainingFile(opt.out, opt.n, shapes);
  if (resuming) {
    written = resume_design(file, opt, bounds);
    progress << "generate: resuming " << opt.out << " after " << written << " completed sets\n" << std::flush;
  } else {
    record_design(file, opt, bounds);
  }
  // Puts the design on disk before the first set is computed, so an early stop still leaves a file
  // that can be resumed.
  file.flush();
  if (!opt.geometry_only) (void)IntensityTable::instance();  // build the tables before the threads start

  const std::size_t first = written;
  std::atomic<std::size_t> next{written};
  FinishedRows finished;
  std::vector<std::jthread> pool = start_workers(threads, points, opt, next, finished);

  // If writing fails, stop handing out work so the workers finish their current set and join.
  struct StopWorkers {
    // `stop` is declared after `pool` and so destroyed before it: the counter jumps to n first,
    // and then the jthread destructors join. In the other order the joins would wait for all the
    // remaining sets.
    std::atomic<std::size_t>& next;
    std::size_t n;
    ~StopWorkers() { next = n; }
  } stop{next, opt.n};
  ProgressLine line(progress, tty, opt.n, first);
  while (written < opt.n) {
    const std::vector<Row> batch = take_next_rows(finished, written);
    if (!batch.empty()) {
      // The rows go in before "completed" is raised, so the count covers only rows already handed
      // to HDF5. The flush then pushes both out.
      write_batch(file, batch, written, opt.geometry_only);
      written += batch.size();
      file.set_int_attribute("completed", static_cast<long long>(written));
      file.flush();
    }
    line.report(written);
  }
  // Joins the workers, after which `failures` can be read without the mutex.
  pool.clear();
  if (tty) progress << '\n';
  // Failed sets count as completed, so resuming the file does not try them again.
  if (finished.failures > 0) progress << "generate: " << finished.failures << " sets failed and were left as NaN\n";
  progress << "generate: wrote " << opt.n << " sets to " << opt.out << '\n' << std::flush;
}

}  // namespace cbfit::synth
