#pragma once
// Training-set generator: Latin-hypercube draws over the validity box, every set computed for
// all 19 bands at once, written incrementally to an HDF5 file.
//
// Design: n points in a box, the validity box or a slice of it (corner designs). A file records
// its design (attributes "n", "seed", "box_lo", "box_hi"), so that a stopped run can be resumed:
// with `resume`, an existing file of the same design keeps its completed rows and the generator
// computes only the rest; a file of another design is refused, never overwritten.
//
// File layout: datasets "inputs" (N, 10) raw parameters in the order q, t1, incl, t2_t1, f,
// colat, long, radius, relteff, l3; "flux" (N, 19, 100) normalised light curves including l3;
// "lfrac" (N, 19, 2) l1, l2; "r1r2pot" (N, 3); root attributes "bands" (the band names in the
// order used), "completed" (rows 0..completed-1 are final; the rest are NaN until written), "n",
// "seed", "outline_cell_ramp" (1 when made with OutlineTreatment::cell_ramp; files without it
// were; a file is resumed only with the same treatment), "physics" (the physics choices as
// "key=value" strings, atmosphere.h physics_description; files without it were made with the
// grey physics; a file is resumed only with the same physics). Rows are written in index order.
//
// A geometry-only file (`geometry_only`) holds just "inputs" and "r1r2pot" and has no "bands": the
// radius-and-potential model depends on q and f alone, and such a row costs about 2 ms instead of
// a full synthesis.
#include <array>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "synth.h"

namespace cbfit::synth {

// n Latin-hypercube points in the validity box: each dimension is split into n equal strata, each
// used once, in an order and with offsets drawn from a generator seeded by `seed` (different
// seeds give independent designs).
std::vector<std::array<double, 10>> latin_hypercube(std::size_t n, std::uint64_t seed);

// One dimension of a design box.
struct DesignRange {
  double lo = 0.0, hi = 0.0;
  bool operator==(const DesignRange&) const = default;
};
using DesignBox = std::array<DesignRange, 10>;
DesignBox full_design_box();  // the validity box
// The same draws in `box`: each dimension's strata are mapped onto its range instead (a range with
// lo == hi fixes the parameter). The full box gives exactly latin_hypercube(n, seed).
std::vector<std::array<double, 10>> latin_hypercube(std::size_t n, std::uint64_t seed, const DesignBox& box);

// Parses "name=lo:hi,name=lo:hi" (names as in the validity box) into a slice of the validity box;
// the other dimensions keep their full range. Throws std::invalid_argument naming the bad item,
// e.g. a range outside the validity box.
DesignBox parse_design_box(const std::string& text);

struct GenerateOptions {
  std::size_t n = 0;
  std::uint64_t seed = 1;
  std::string out;
  int threads = 2;
  DesignBox box = full_design_box();
  bool resume = false;
  bool geometry_only = false;  // r1, r2, pot only
  SynthOptions synth;
};

// Runs the whole generation; progress goes to `progress` (a single updating line when it is a
// terminal, otherwise one line per percent). Throws std::runtime_error on file errors.
void generate_training_set(const GenerateOptions& opt, std::ostream& progress, bool progress_is_tty);

}  // namespace cbfit::synth
