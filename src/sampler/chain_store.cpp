/*
 * Creates an HDF5 chain file, appends blocks of steps to it and reads them back. ChainStore::reset
 * builds the layout and keeps the handles open in Impl; append_steps then grows the two step
 * datasets, replaces the accepted counts and raises the stored step count last. That count ties
 * both sides together: the writer places new rows by its own copy of it, and read_rows, which
 * serves read_chain and read_log_prob, uses the count in the file to decide how many rows are
 * valid. Readers open the file by path and need no ChainStore.
 */
#include "sampler/chain_store.h"

#include <hdf5.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "sampler/chain_store_detail.h"
#include "util/errors.h"

namespace cbfit {
using namespace chain_store_detail;

namespace chain_store_detail {

// Returns the reason for the latest HDF5 failure, or an empty text when the error stack holds
// none. It must run before another HDF5 call replaces that stack. For a system error the library's
// description is long, so only the quoted part is kept: "... error message = 'No space left on
// device', ..." becomes "No space left on device". A description without that pattern is returned
// whole.
std::string hdf5_cause() {
  std::string cause;
  H5Ewalk2(
      H5E_DEFAULT, H5E_WALK_UPWARD,
      [](unsigned n, const H5E_error2_t* err, void* out) -> herr_t {
        // Walking upward starts at the innermost error, so entry 0 is the root cause and the later
        // entries are only the calls around it. The text is copied because the library owns it.
        if (n == 0 && err->desc != nullptr) *static_cast<std::string*>(out) = err->desc;
        return 0;
      },
      &cause);
  constexpr std::string_view kSystemReason = "error message = '";
  if (const auto at = cause.find(kSystemReason); at != std::string::npos) {
    const auto begin = at + kSystemReason.size();
    const auto end = cause.find('\'', begin);
    if (end != std::string::npos) cause = cause.substr(begin, end - begin);
  }
  return cause;
}

// Stores the value as a fixed-length string. Creating an attribute fails when the name is already
// taken, so this writes new attributes and cannot replace one.
void write_text_attribute(hid_t group, const char* name, const std::string& value, const std::filesystem::path& path) {
  const Datatype type(check<OutputError>(H5Tcopy(H5T_C_S1), path, "cannot create string type"));
  // The extra byte holds the terminating null: "cbfit" takes 6 bytes. It also keeps the size above
  // zero for an empty value, as HDF5 refuses strings of size zero.
  check<OutputError>(H5Tset_size(type.get(), value.size() + 1), path, "cannot size string type");
  check<OutputError>(H5Tset_strpad(type.get(), H5T_STR_NULLTERM), path, "cannot set string padding");
  const Dataspace space(check<OutputError>(H5Screate(H5S_SCALAR), path, "cannot create dataspace"));
  const Attribute attr(check<OutputError>(H5Acreate2(group, name, type.get(), space.get(), H5P_DEFAULT, H5P_DEFAULT),
                                          path, std::string("cannot create attribute ") + name));
  check<OutputError>(H5Awrite(attr.get(), type.get(), value.c_str()), path,
                     std::string("cannot write attribute ") + name);
}

// Reads rows [0, iteration) of the float64 dataset mcmc/<name> of rank `rank`; returns the
// dataset's full-row shape with dims[0] set to iteration.
std::vector<double> read_rows(const std::filesystem::path& path, const char* name, int rank, std::vector<hsize_t>& dims,
                              std::optional<std::int64_t> rows) {
  const QuietHdf5Errors quiet;
  const File file(check<OutputError>(H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT), path, "cannot open file"));
  const Group group(check<OutputError>(H5Gopen2(file.get(), "mcmc", H5P_DEFAULT), path, "no group mcmc"));
  std::int64_t iteration = 0;
  {
    const Attribute attr(
        check<OutputError>(H5Aopen(group.get(), "iteration", H5P_DEFAULT), path, "no attribute mcmc/iteration"));
    check<OutputError>(H5Aread(attr.get(), H5T_NATIVE_INT64, &iteration), path, "cannot read attribute mcmc/iteration");
  }
  const std::string dataset_name = std::string("mcmc/") + name;
  const Dataset dataset(
      check<OutputError>(H5Dopen2(group.get(), name, H5P_DEFAULT), path, "no dataset " + dataset_name));
  const Dataspace file_space(
      check<OutputError>(H5Dget_space(dataset.get()), path, "cannot read dataset " + dataset_name));
  // Must come before the extents are fetched: HDF5 writes one extent per dimension of the file's
  // dataset, which would overrun dims if the file had more dimensions than expected.
  if (H5Sget_simple_extent_ndims(file_space.get()) != rank) {
    throw OutputError("chain store '" + path.string() + "': dataset " + dataset_name + " has " +
                      "the wrong number of dimensions (expected " + std::to_string(rank) + ")");
  }
  dims.assign(static_cast<std::size_t>(rank), 0);
  H5Sget_simple_extent_dims(file_space.get(), dims.data(), nullptr);
  // A row count from the caller takes the place of the attribute's, but is held to the same bounds
  // below.
  if (rows) iteration = *rows;
  // Having more rows than the count is normal, since an append that stopped part-way may have
  // grown the dataset already; the surplus is left out. Fewer rows than the count is an error.
  if (iteration < 0 || static_cast<hsize_t>(iteration) > dims[0]) {
    throw OutputError("chain store '" + path.string() + "': attribute mcmc/iteration (" + std::to_string(iteration) +
                      ") exceeds the rows of dataset " + dataset_name);
  }
  dims[0] = static_cast<hsize_t>(iteration);
  hsize_t total = 1;
  for (const hsize_t extent : dims) {
    // A store's counts come from its file: their product must not wrap round.
    if (extent != 0 && total > std::numeric_limits<std::size_t>::max() / sizeof(double) / extent)
      throw OutputError("chain store '" + path.string() + "': dataset " + dataset_name + " is too large to read");
    total *= extent;
  }
  std::vector<double> values(total);
  // A store without steps is a valid result: the values are empty, while dims still gives the
  // caller the walker and parameter counts.
  if (total == 0) return values;
  const std::vector<hsize_t> start(dims.size(), 0);
  check<OutputError>(H5Sselect_hyperslab(file_space.get(), H5S_SELECT_SET, start.data(), nullptr, dims.data(), nullptr),
                     path, "cannot read dataset " + dataset_name);
  // A memory space of the selection's own shape lets HDF5 copy whole chunks at once.
  const Dataspace mem_space(
      check<OutputError>(H5Screate_simple(rank, dims.data(), nullptr), path, "cannot read dataset " + dataset_name));
  check<OutputError>(
      H5Dread(dataset.get(), H5T_NATIVE_DOUBLE, mem_space.get(), file_space.get(), H5P_DEFAULT, values.data()), path,
      "cannot read dataset " + dataset_name);
  return values;
}

}  // namespace chain_store_detail

namespace {

// Rows (steps) per chunk of the growing datasets: chunks of about 256 KiB, well inside HDF5's
// default 1 MiB chunk cache, so appending a row never re-reads a chunk, while a whole chain
// reads back in few, large pieces (measured with bench_chain_store).
hsize_t rows_per_chunk(hsize_t row_bytes) {
  constexpr hsize_t kChunkBytes = hsize_t{256} * 1024;
  constexpr hsize_t kMaxRows = 128;
  // With 100 walkers and 10 parameters a row has 8000 bytes, giving 32 rows per chunk. With 32
  // walkers and 5 parameters it has 1280 bytes, and 204 rows are cut to 128. A row larger than the
  // target divides to 0 and is raised to 1, as a chunk cannot have a zero extent. row_bytes must
  // not be zero, which reset ensures by refusing zero counts.
  return std::clamp<hsize_t>(kChunkBytes / row_bytes, 1, kMaxRows);
}

void write_int_attribute(hid_t group, const char* name, std::int64_t value, const std::filesystem::path& path) {
  const Dataspace space(check<OutputError>(H5Screate(H5S_SCALAR), path, "cannot create dataspace"));
  // The file type is fixed as little-endian 64-bit, whatever the machine; the write below passes
  // the native type and the library converts.
  const Attribute attr(check<OutputError>(H5Acreate2(group, name, H5T_STD_I64LE, space.get(), H5P_DEFAULT, H5P_DEFAULT),
                                          path, std::string("cannot create attribute ") + name));
  check<OutputError>(H5Awrite(attr.get(), H5T_NATIVE_INT64, &value), path,
                     std::string("cannot write attribute ") + name);
}

// An empty float64 dataset of shape (0, rest...) growing without limit along the first axis.
template <std::size_t Rank>
Dataset create_growing(hid_t group, const char* name, const std::array<hsize_t, Rank>& shape,
                       const std::filesystem::path& path) {
  // The first entry of shape is only a placeholder: it is replaced in all three arrays, by no
  // limit, the chunk's row count and zero rows.
  std::array<hsize_t, Rank> maxdims = shape;
  std::array<hsize_t, Rank> chunk = shape;
  std::array<hsize_t, Rank> dims = shape;
  maxdims[0] = H5S_UNLIMITED;
  hsize_t row_bytes = sizeof(double);
  for (std::size_t i = 1; i < Rank; ++i) row_bytes *= shape[i];
  chunk[0] = rows_per_chunk(row_bytes);
  dims[0] = 0;
  const Dataspace space(check<OutputError>(H5Screate_simple(static_cast<int>(Rank), dims.data(), maxdims.data()), path,
                                           "cannot create dataspace"));
  const PropList dcpl(check<OutputError>(H5Pcreate(H5P_DATASET_CREATE), path, "cannot create property list"));
  check<OutputError>(H5Pset_obj_track_times(dcpl.get(), false), path, "cannot set property list");
  // HDF5 allows an unlimited dimension only in a chunked dataset, so creation would fail without
  // this.
  check<OutputError>(H5Pset_chunk(dcpl.get(), static_cast<int>(Rank), chunk.data()), path, "cannot set chunking");
  return Dataset(
      check<OutputError>(H5Dcreate2(group, name, H5T_IEEE_F64LE, space.get(), H5P_DEFAULT, dcpl.get(), H5P_DEFAULT),
                         path, std::string("cannot create dataset mcmc/") + name));
}

// Grows `dataset` to `rows` rows and writes `values` into its last `added` rows.
template <std::size_t Rank>
void append_rows(hid_t dataset, const std::array<hsize_t, Rank>& shape, hsize_t rows, hsize_t added,
                 std::span<const double> values, const std::filesystem::path& path, const char* name) {
  std::array<hsize_t, Rank> dims = shape;
  std::array<hsize_t, Rank> start{};
  std::array<hsize_t, Rank> count = shape;
  dims[0] = rows;
  // With rows 100 and added 36, writing starts at row 64 and covers rows 64 to 99. The caller
  // derives rows from its count of completed steps, not from the dataset's present size, so
  // repeating a failed append covers the same rows again.
  start[0] = rows - added;
  count[0] = added;
  const std::string what = std::string("cannot write step to dataset mcmc/") + name;
  check<OutputError>(H5Dset_extent(dataset, dims.data()), path, what);
  // Fetched after the dataset has grown: a dataspace taken earlier would keep the old extent, and
  // the new rows would lie outside it.
  const Dataspace file_space(check<OutputError>(H5Dget_space(dataset), path, what));
  check<OutputError>(
      H5Sselect_hyperslab(file_space.get(), H5S_SELECT_SET, start.data(), nullptr, count.data(), nullptr), path, what);
  // Memory laid out in the selection's own shape: HDF5 then copies the rows in one piece.
  const Dataspace mem_space(
      check<OutputError>(H5Screate_simple(static_cast<int>(Rank), count.data(), nullptr), path, what));
  check<OutputError>(
      H5Dwrite(dataset, H5T_NATIVE_DOUBLE, mem_space.get(), file_space.get(), H5P_DEFAULT, values.data()), path, what);
}

// Removes the entry `path` names (not what a link points to) so that a store can be created anew.
void remove_for_new_store(const std::filesystem::path& path) {
  struct stat info {};
  // lstat looks at the link itself, so a link whose target is gone is still found and removed.
  if (::lstat(path.c_str(), &info) != 0) return;  // nothing there (or unreachable: create says why)
  if (S_ISDIR(info.st_mode))
    throw OutputError("chain store '" + path.string() + "': cannot create file (it is a folder)");
  // ENOENT means that the entry vanished after the lstat, which leaves the name free just as
  // wanted.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    throw OutputError("chain store '" + path.string() + "': cannot replace the existing file (" + std::strerror(errno) +
                      ")");
}

}  // namespace

// The special members are defined here because unique_ptr needs the complete Impl to destroy it,
// and the header only declares that type. After a move the source holds a null impl_, so it may
// only be destroyed or assigned to; its other methods would dereference null.
ChainStore::ChainStore(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ChainStore::ChainStore(ChainStore&&) noexcept = default;
ChainStore& ChainStore::operator=(ChainStore&&) noexcept = default;
ChainStore::~ChainStore() = default;

ChainStore ChainStore::reset(const std::filesystem::path& path, std::size_t nwalkers, std::size_t ndim) {
  // Checked before the file system is touched, so a bad call leaves an existing file in place.
  if (nwalkers == 0 || ndim == 0) {
    throw std::invalid_argument("chain store '" + path.string() +
                                "': the walker and parameter counts must be positive");
  }
  const QuietHdf5Errors quiet;
  auto impl = std::make_unique<Impl>();
  impl->path = path;
  impl->nwalkers = nwalkers;
  impl->ndim = ndim;
  // Created anew, never through a link: whatever has the name (a link, a FIFO, an old store) is
  // removed first, and the exclusive create refuses anything that appears in between.
  remove_for_new_store(path);
  impl->file = File(
      check<OutputError>(H5Fcreate(path.c_str(), H5F_ACC_EXCL, H5P_DEFAULT, H5P_DEFAULT), path, "cannot create file"));
  // No modification times in the object headers: the same run gives the same bytes.
  const PropList untimed_group(check<OutputError>(H5Pcreate(H5P_GROUP_CREATE), path, "cannot create property list"));
  check<OutputError>(H5Pset_obj_track_times(untimed_group.get(), false), path, "cannot set property list");
  const PropList untimed_dataset(
      check<OutputError>(H5Pcreate(H5P_DATASET_CREATE), path, "cannot create property list"));
  check<OutputError>(H5Pset_obj_track_times(untimed_dataset.get(), false), path, "cannot set property list");
  impl->group =
      Group(check<OutputError>(H5Gcreate2(impl->file.get(), "mcmc", H5P_DEFAULT, untimed_group.get(), H5P_DEFAULT),
                               path, "cannot create group mcmc"));
  const hid_t g = impl->group.get();
  write_text_attribute(g, "version", "cbfit", path);
  write_int_attribute(g, "nwalkers", static_cast<std::int64_t>(nwalkers), path);
  write_int_attribute(g, "ndim", static_cast<std::int64_t>(ndim), path);
  write_int_attribute(g, "iteration", 0, path);
  write_int_attribute(g, "has_blobs", 0, path);
  // Kept open for the store's lifetime, because each append rewrites this attribute.
  impl->iteration_attr =
      Attribute(check<OutputError>(H5Aopen(g, "iteration", H5P_DEFAULT), path, "cannot open attribute iteration"));

  const hsize_t w = nwalkers;
  const hsize_t d = ndim;
  // Both datasets start with zero rows, in agreement with the iteration attribute of 0 written
  // above.
  impl->chain = create_growing<3>(g, "chain", {0, w, d}, path);
  impl->log_prob = create_growing<2>(g, "log_prob", {0, w}, path);
  {
    // One value per walker and never grown, so this dataset needs neither chunks nor an unlimited
    // dimension.
    const Dataspace space(check<OutputError>(H5Screate_simple(1, &w, nullptr), path, "cannot create dataspace"));
    impl->accepted = Dataset(check<OutputError>(
        H5Dcreate2(g, "accepted", H5T_IEEE_F64LE, space.get(), H5P_DEFAULT, untimed_dataset.get(), H5P_DEFAULT), path,
        "cannot create dataset mcmc/accepted"));
    const std::vector<double> zeros(nwalkers, 0.0);
    check<OutputError>(H5Dwrite(impl->accepted.get(), H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, zeros.data()),
                       path, "cannot write dataset mcmc/accepted");
  }
  // Puts the complete empty layout into the file, so that it can be read before the first append.
  check<OutputError>(H5Fflush(impl->file.get(), H5F_SCOPE_LOCAL), path, "cannot flush file");
  return ChainStore(std::move(impl));
}

void ChainStore::append_step(std::span<const double> positions, std::span<const double> log_probs,
                             std::span<const double> accepted) {
  const Impl& s = *impl_;
  // append_steps would accept several steps here: with 32 walkers, 64 log-probabilities count as
  // two. This test holds the call to exactly one; the accepted counts are checked there.
  if (positions.size() != s.nwalkers * s.ndim || log_probs.size() != s.nwalkers) {
    throw std::invalid_argument("chain store '" + s.path.string() +
                                "': a step needs nwalkers*ndim positions and nwalkers "
                                "log-probabilities and accepted counts");
  }
  append_steps(positions, log_probs, accepted);
}

void ChainStore::append_steps(std::span<const double> positions, std::span<const double> log_probs,
                              std::span<const double> accepted) {
  Impl& s = *impl_;
  // The step count follows from the log-probabilities. With 32 walkers, 96 values are 3 steps; 100
  // values also divide to 3, but the multiplication below gives 96 and the call is refused. An
  // empty block is refused as well, so callers must skip it, as ChainRecord does.
  const std::size_t steps = log_probs.size() / s.nwalkers;
  if (steps == 0 || log_probs.size() != steps * s.nwalkers || positions.size() != steps * s.nwalkers * s.ndim ||
      accepted.size() != s.nwalkers) {
    throw std::invalid_argument("chain store '" + s.path.string() +
                                "': steps need nwalkers*ndim positions and nwalkers "
                                "log-probabilities each, and nwalkers accepted counts");
  }
  const QuietHdf5Errors quiet;
  const hsize_t added = steps;
  const hsize_t rows = s.iteration + added;
  const hsize_t w = s.nwalkers;
  const hsize_t d = s.ndim;
  append_rows<3>(s.chain.get(), {rows, w, d}, rows, added, positions, s.path, "chain");
  append_rows<2>(s.log_prob.get(), {rows, w}, rows, added, log_probs, s.path, "log_prob");
  // The counts are running totals, so the whole dataset is overwritten at each append, however
  // many steps the block has.
  check<OutputError>(H5Dwrite(s.accepted.get(), H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, accepted.data()),
                     s.path, "cannot write dataset mcmc/accepted");
  // The steps' rows reach the file before "iteration" counts them: a write that fails (a full
  // disk) leaves the count at the steps already stored, also when the library flushes its cache
  // once more at closing. Readers take rows [0, iteration).
  check<OutputError>(H5Fflush(s.file.get(), H5F_SCOPE_LOCAL), s.path, "cannot write step " + std::to_string(rows));
  const auto iteration = static_cast<std::int64_t>(rows);
  check<OutputError>(H5Awrite(s.iteration_attr.get(), H5T_NATIVE_INT64, &iteration), s.path,
                     "cannot write attribute iteration");
  check<OutputError>(H5Fflush(s.file.get(), H5F_SCOPE_LOCAL), s.path, "cannot write step " + std::to_string(rows));
  // Raised last, so an exception anywhere above leaves the count in memory unchanged and the next
  // append starts at the same row.
  s.iteration = rows;
}

// The result is dropped because a repeated call reports failure although the setting already
// holds.
void skip_hdf5_shutdown_at_exit() noexcept { (void)H5dont_atexit(); }

// A second call ends in OutputError, since the attribute then exists. The seed is stored unsigned,
// unlike the signed counts, so that the upper half of the 64-bit range is kept as it is.
void ChainStore::set_seed(std::uint64_t seed) {
  Impl& s = *impl_;
  const QuietHdf5Errors quiet;
  const Dataspace space(check<OutputError>(H5Screate(H5S_SCALAR), s.path, "cannot create dataspace"));
  const Attribute attr(
      check<OutputError>(H5Acreate2(s.group.get(), "seed", H5T_STD_U64LE, space.get(), H5P_DEFAULT, H5P_DEFAULT),
                         s.path, "cannot create attribute seed"));
  check<OutputError>(H5Awrite(attr.get(), H5T_NATIVE_UINT64, &seed), s.path, "cannot write attribute seed");
  check<OutputError>(H5Fflush(s.file.get(), H5F_SCOPE_LOCAL), s.path, "cannot flush file");
}

const std::filesystem::path& ChainStore::path() const noexcept { return impl_->path; }
std::size_t ChainStore::nwalkers() const noexcept { return impl_->nwalkers; }
std::size_t ChainStore::ndim() const noexcept { return impl_->ndim; }
// Counts the steps whose append has fully succeeded, including its last flush.
std::size_t ChainStore::iteration() const noexcept { return impl_->iteration; }

Chain read_chain(const std::filesystem::path& path) {
  std::vector<hsize_t> dims;
  Chain chain;
  // read_rows fills dims, so the sizes below can only be taken after it returns. dims[0] is then
  // the number of rows read, not the dataset's full length.
  chain.data = read_rows(path, "chain", 3, dims);
  chain.steps = dims[0];
  chain.walkers = dims[1];
  chain.dim = dims[2];
  return chain;
}

std::optional<std::uint64_t> read_seed(const std::filesystem::path& path) {
  const QuietHdf5Errors quiet;
  const File file(check<OutputError>(H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT), path, "cannot open file"));
  const Group group(check<OutputError>(H5Gopen2(file.get(), "mcmc", H5P_DEFAULT), path, "no group mcmc"));
  // Asking first keeps a store without a seed from becoming an OutputError, which a failed open
  // would raise. A negative answer, meaning that the lookup failed, also gives nothing.
  if (H5Aexists(group.get(), "seed") <= 0) return std::nullopt;
  const Attribute attr(
      check<OutputError>(H5Aopen(group.get(), "seed", H5P_DEFAULT), path, "cannot open attribute mcmc/seed"));
  std::uint64_t seed = 0;
  check<OutputError>(H5Aread(attr.get(), H5T_NATIVE_UINT64, &seed), path, "cannot read attribute mcmc/seed");
  return seed;
}

LogProbs read_log_prob(const std::filesystem::path& path) {
  std::vector<hsize_t> dims;
  LogProbs log_probs;
  // The same path as read_chain with one dimension fewer: the result holds steps times walkers
  // values, one step after the other.
  log_probs.data = read_rows(path, "log_prob", 2, dims);
  log_probs.steps = dims[0];
  log_probs.walkers = dims[1];
  return log_probs;
}

}  // namespace cbfit
