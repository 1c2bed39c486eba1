/*
 * Moves training sets between HDF5 files and the flat row-major arrays of `TrainingSet`, and
 * scales single parameter rows for the models. Reading takes the row count from "completed", loads
 * that many leading rows of each dataset after checking its shape, and finally drops the rows with
 * non-finite values from all arrays at once. Writing produces the same layout, so its output can
 * be read back. The arrays share one row index, and a set without bands stands for a geometry-only
 * file in both directions. HDF5 identifiers are held in `H5Handle` together with their closing
 * function and an error text.
 */
#include "training_set.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>

#include "atmosphere.h"
#include "h5_handle.h"

namespace cbfit::train {
namespace {

namespace fs = std::filesystem;

H5Handle open_file_ro(const fs::path& file) {
  // Tested first so that a mistyped path is reported as a missing file and not as one that is not
  // HDF5.
  if (!fs::exists(file)) throw std::runtime_error(file.string() + ": no such training-set file");
  return {H5Fopen(file.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT), H5Fclose, file.string() + ": cannot open as HDF5"};
}

std::size_t read_completed(hid_t f, const fs::path& file) {
  const H5Handle attr(H5Aopen(f, "completed", H5P_DEFAULT), H5Aclose,
                      file.string() + ": missing root attribute \"completed\"");
  long long n = 0;
  // A negative count is refused before the cast below, which would turn -1 into an enormous row
  // count.
  if (H5Aread(attr.get(), H5T_NATIVE_LLONG, &n) < 0 || n < 0) {
    throw std::runtime_error(file.string() + ": cannot read attribute \"completed\"");
  }
  return static_cast<std::size_t>(n);
}

// Reads a list of strings stored in either HDF5 form, variable-length or fixed-length, since both
// occur in training-set files. An absent, non-text or empty attribute is an error, so callers get
// at least one string.
std::vector<std::string> read_string_list(hid_t f, const fs::path& file, const char* name) {
  const std::string where = file.string() + ": attribute \"" + name + "\"";
  const H5Handle attr(H5Aopen(f, name, H5P_DEFAULT), H5Aclose, where + " is missing");
  const H5Handle space(H5Aget_space(attr.get()), H5Sclose, where + ": no dataspace");
  const H5Handle type(H5Aget_type(attr.get()), H5Tclose, where + ": no type");
  if (H5Tget_class(type.get()) != H5T_STRING) throw std::runtime_error(where + " is not text");
  const hssize_t n = H5Sget_simple_extent_npoints(space.get());
  // HDF5 returns a negative number on failure and 0 for an empty dataspace; both end here, before
  // `n` is used as a size.
  if (n <= 0) throw std::runtime_error(where + " is empty");
  std::vector<std::string> bands;
  if (H5Tis_variable_str(type.get()) > 0) {
    const H5Handle mem(H5Tcopy(H5T_C_S1), H5Tclose, where + ": type copy failed");
    H5Tset_size(mem.get(), H5T_VARIABLE);
    std::vector<char*> ptrs(static_cast<std::size_t>(n), nullptr);
    if (H5Aread(attr.get(), mem.get(), ptrs.data()) < 0) throw std::runtime_error(where + " unreadable");
    for (char* p : ptrs) bands.emplace_back(p != nullptr ? p : "");
    // HDF5 allocated the strings during the read. They are copied into `bands` first and released
    // afterwards; the other order would leave `ptrs` dangling.
    H5Dvlen_reclaim(mem.get(), space.get(), H5P_DEFAULT, ptrs.data());
  } else {
    const std::size_t len = H5Tget_size(type.get());
    std::vector<char> buf(len * static_cast<std::size_t>(n));
    if (H5Aread(attr.get(), type.get(), buf.data()) < 0) throw std::runtime_error(where + " unreadable");
    for (hssize_t i = 0; i < n; ++i) {
      // The values lie in one block, `len` bytes apart, and need no terminator when they fill
      // their slot, so the search for the null is bounded by `len`. With `len` 3, the bytes
      // "V\0\0Rc\0" give "V" and "Rc".
      const char* s = buf.data() + static_cast<std::size_t>(i) * len;
      bands.emplace_back(s, std::find(s, s + len, '\0'));
    }
  }
  return bands;
}

// Reads the leading `rows` rows of dataset `name`, whose trailing dimensions must be `tail`.
std::vector<double> read_rows(hid_t f, const fs::path& file, const char* name, std::size_t rows,
                              const std::vector<hsize_t>& tail) {
  const std::string where = file.string() + ": dataset \"" + name + "\"";
  const H5Handle ds(H5Dopen2(f, name, H5P_DEFAULT), H5Dclose, where + " is missing");
  const H5Handle space(H5Dget_space(ds.get()), H5Sclose, where + ": no dataspace");
  const int rank = H5Sget_simple_extent_ndims(space.get());
  // Dimension 0 counts the rows and `tail` describes the others, hence the one extra and the `i +
  // 1` below. Checking the rank first keeps the indexing of `dims` within bounds.
  if (rank != static_cast<int>(tail.size()) + 1) throw std::runtime_error(where + " has the wrong rank");
  std::vector<hsize_t> dims(static_cast<std::size_t>(rank));
  H5Sget_simple_extent_dims(space.get(), dims.data(), nullptr);
  for (std::size_t i = 0; i < tail.size(); ++i) {
    if (dims[i + 1] != tail[i]) {
      throw std::runtime_error(where + " has extent " + std::to_string(dims[i + 1]) + " in dimension " +
                               std::to_string(i + 1) + ", expected " + std::to_string(tail[i]));
    }
  }
  // More rows than asked for are fine, as a file may hold space for rows not yet completed or
  // `max_rows` may cut the set short. Only too few are an error.
  if (dims[0] < rows) throw std::runtime_error(where + " has fewer rows than \"completed\" says");
  std::vector<hsize_t> start(dims.size(), 0), count = dims;
  // Select the full extent of every dimension except the first, which is cut to `rows`. For 5 rows
  // and a tail of {2, 100} that makes 1000 values.
  count[0] = rows;
  std::size_t total = rows;
  for (const hsize_t t : tail) total *= t;
  std::vector<double> out(total);
  // With no rows there is nothing to select or read, but the dataset's presence and shape have
  // been checked by now.
  if (rows == 0) return out;
  H5Sselect_hyperslab(space.get(), H5S_SELECT_SET, start.data(), nullptr, count.data(), nullptr);
  // The memory space has the shape of the selection, not of the whole dataset, so the values land
  // in `out` without gaps. HDF5 converts the stored number type to double.
  const H5Handle mem(H5Screate_simple(rank, count.data(), nullptr), H5Sclose, where + ": memory space");
  if (H5Dread(ds.get(), H5T_NATIVE_DOUBLE, mem.get(), space.get(), H5P_DEFAULT, out.data()) < 0) {
    throw std::runtime_error(where + " cannot be read");
  }
  return out;
}

// Creates one dataset and fills it. `values` must hold exactly the product of `dims`, because the
// write takes that many numbers from its pointer without looking at the vector's size. The file
// type is little-endian float64 on every host; HDF5 converts from the native type.
void write_dataset(hid_t f, const fs::path& file, const char* name, const std::vector<hsize_t>& dims,
                   const std::vector<double>& values) {
  const std::string where = file.string() + ": dataset \"" + name + "\"";
  const H5Handle space(H5Screate_simple(static_cast<int>(dims.size()), dims.data(), nullptr), H5Sclose,
                       where + ": dataspace");
  const H5Handle ds(H5Dcreate2(f, name, H5T_IEEE_F64LE, space.get(), H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT), H5Dclose,
                    where + " cannot be created");
  // A set of no rows still gets its dataset, with the right trailing dimensions, and the write is
  // skipped.
  if (!values.empty() && H5Dwrite(ds.get(), H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, values.data()) < 0) {
    throw std::runtime_error(where + " cannot be written");
  }
}

void write_completed(hid_t f, const fs::path& file, std::size_t rows) {
  const H5Handle cspace(H5Screate(H5S_SCALAR), H5Sclose, "scalar space");
  const H5Handle cattr(H5Acreate2(f, "completed", H5T_STD_I64LE, cspace.get(), H5P_DEFAULT, H5P_DEFAULT), H5Aclose,
                       file.string() + ": cannot create attribute \"completed\"");
  // Copied into a `long long` because HDF5 reads the value through a pointer and the memory type
  // named below must match it.
  const auto completed = static_cast<long long>(rows);
  H5Awrite(cattr.get(), H5T_NATIVE_LLONG, &completed);
}

// Removes rows holding any non-finite value (sets the synthesiser could not compute).
void drop_unfinished_rows(TrainingSet& set) {
  const std::size_t nb = set.bands.size();
  const auto finite = [](const double* p, std::size_t n) {
    return std::all_of(p, p + n, [](double v) { return std::isfinite(v); });
  };
  // Compacts in place: `kept` is the slot for the next good row and never passes `r`, so no unread
  // row is overwritten. If row 1 of 4 is bad, row 2 moves to slot 1, row 3 to slot 2, and `kept`
  // ends at 3.
  std::size_t kept = 0;
  for (std::size_t r = 0; r < set.rows; ++r) {
    // One bad value in any array drops the row from all of them, so that index `r` keeps meaning
    // the same parameter set everywhere.
    const bool ok = finite(&set.inputs[r * kParams], kParams) && finite(&set.flux[r * nb * kPhases], nb * kPhases) &&
                    finite(&set.lfrac[r * nb * 2], nb * 2) && finite(&set.r1r2pot[r * 3], 3);
    if (!ok) continue;
    if (kept != r) {
      std::copy_n(&set.inputs[r * kParams], kParams, &set.inputs[kept * kParams]);
      std::copy_n(&set.flux[r * nb * kPhases], nb * kPhases, &set.flux[kept * nb * kPhases]);
      std::copy_n(&set.lfrac[r * nb * 2], nb * 2, &set.lfrac[kept * nb * 2]);
      std::copy_n(&set.r1r2pot[r * 3], 3, &set.r1r2pot[kept * 3]);
    }
    ++kept;
  }
  set.rows = kept;
  set.inputs.resize(kept * kParams);
  set.flux.resize(kept * nb * kPhases);
  set.lfrac.resize(kept * nb * 2);
  set.r1r2pot.resize(kept * 3);
}

}  // namespace

// The count includes rows with non-finite values, so `read_training_set` may return fewer rows
// than this.
std::size_t completed_rows(const fs::path& file) {
  const H5Handle f = open_file_ro(file);
  return read_completed(f.get(), file);
}

TrainingSet read_training_set(const fs::path& file, std::size_t max_rows) {
  const H5Handle f = open_file_ro(file);
  TrainingSet set;
  // A geometry-only file has no bands, and no fluxes or light fractions.
  const bool geometry_only = H5Aexists(f.get(), "bands") == 0 && H5Lexists(f.get(), "flux", H5P_DEFAULT) == 0;
  // A file that lacks only one of "bands" and "flux" is not taken as geometry-only; it goes
  // through these reads and fails there with the name of the missing part.
  if (!geometry_only) {
    set.bands = read_string_list(f.get(), file, "bands");
    // A file without "physics" gets the description of default-constructed `PhysicsOptions`, so a
    // change to those defaults would also change how such files are described.
    set.physics = H5Aexists(f.get(), "physics") > 0 ? read_string_list(f.get(), file, "physics")
                                                    : synth::physics_description(synth::PhysicsOptions{});
  }
  set.rows = read_completed(f.get(), file);
  // The limit applies before bad rows are dropped: with `max_rows` 100 and 3 bad rows among the
  // first 100, the set has 97 rows, and no later ones replace them.
  if (max_rows > 0) set.rows = std::min(set.rows, max_rows);
  const auto nb = static_cast<hsize_t>(set.bands.size());
  set.inputs = read_rows(f.get(), file, "inputs", set.rows, {kParams});
  if (!geometry_only) {
    set.flux = read_rows(f.get(), file, "flux", set.rows, {nb, kPhases});
    set.lfrac = read_rows(f.get(), file, "lfrac", set.rows, {nb, 2});
  }
  set.r1r2pot = read_rows(f.get(), file, "r1r2pot", set.rows, {3});
  // Comes last because it tests and shortens all the arrays together.
  drop_unfinished_rows(set);
  return set;
}

void write_training_set(const TrainingSet& set, const fs::path& file) {
  // An existing file of this name is emptied and replaced.
  const H5Handle f(H5Fcreate(file.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT), H5Fclose,
                   file.string() + ": cannot create");
  const auto n = static_cast<hsize_t>(set.rows);
  const auto nb = static_cast<hsize_t>(set.bands.size());
  write_dataset(f.get(), file, "inputs", {n, kParams}, set.inputs);
  // Without bands neither "flux" nor "bands" is written, and the absence of both is how
  // `read_training_set` recognises a geometry-only file.
  if (nb > 0) {
    write_dataset(f.get(), file, "flux", {n, nb, kPhases}, set.flux);
    write_dataset(f.get(), file, "lfrac", {n, nb, 2}, set.lfrac);
  }
  write_dataset(f.get(), file, "r1r2pot", {n, 3}, set.r1r2pot);
  write_completed(f.get(), file, set.rows);
  if (nb == 0) return;  // a geometry-only file

  const auto write_strings = [&](const char* name, const std::vector<std::string>& values) {
    // Every string gets a slot of the longest length plus one for the terminator, and the
    // zero-filled buffer pads the shorter ones. "V" and "Rc" give a slot of 3 bytes, starting at
    // bytes 0 and 3.
    std::size_t len = 1;
    for (const auto& b : values) len = std::max(len, b.size() + 1);
    std::vector<char> buf(len * values.size(), '\0');
    for (std::size_t i = 0; i < values.size(); ++i)
      std::copy(values[i].begin(), values[i].end(), buf.begin() + static_cast<std::ptrdiff_t>(i * len));
    const H5Handle stype(H5Tcopy(H5T_C_S1), H5Tclose, "string type");
    H5Tset_size(stype.get(), len);
    const hsize_t count = values.size();
    const H5Handle bspace(H5Screate_simple(1, &count, nullptr), H5Sclose, std::string(name) + " space");
    const H5Handle battr(H5Acreate2(f.get(), name, stype.get(), bspace.get(), H5P_DEFAULT, H5P_DEFAULT), H5Aclose,
                         file.string() + ": cannot create attribute \"" + name + "\"");
    H5Awrite(battr.get(), stype.get(), buf.data());
  };
  write_strings("bands", set.bands);
  // An empty attribute would be refused on reading, so it is left out. Such a set, if it has
  // bands, comes back with the default physics description instead of an empty list.
  if (!set.physics.empty()) write_strings("physics", set.physics);
}

// Gives the `kParams` scaled values only, with no further model inputs appended. `r` must be below
// `set.rows`; it is not checked.
std::vector<double> model_input_row(const TrainingSet& set, std::size_t r) {
  std::vector<double> row(kParams);
  for (std::size_t j = 0; j < kParams; ++j) row[j] = set.input(r, j) / kModelRowDivisors[j];
  return row;
}

}  // namespace cbfit::train
