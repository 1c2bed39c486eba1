#include "sampler/chain_store.h"

#include <hdf5.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "util/errors.h"

namespace cbfit {
namespace {

// Keeps the HDF5 library from printing its error stack on stderr while alive (the setting is
// per thread in a thread-safe HDF5 build); failures are reported through our exceptions instead.
class QuietHdf5Errors {
 public:
  QuietHdf5Errors() noexcept {
    H5Eget_auto2(H5E_DEFAULT, &func_, &data_);
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
  }
  QuietHdf5Errors(const QuietHdf5Errors&) = delete;
  QuietHdf5Errors& operator=(const QuietHdf5Errors&) = delete;
  ~QuietHdf5Errors() { H5Eset_auto2(H5E_DEFAULT, func_, data_); }

 private:
  H5E_auto2_t func_ = nullptr;
  void* data_ = nullptr;
};

// Owns one HDF5 identifier and closes it with `Close`.
template <herr_t (*Close)(hid_t)>
class Handle {
 public:
  Handle() = default;
  explicit Handle(hid_t id) noexcept : id_(id) {}
  Handle(Handle&& other) noexcept : id_(std::exchange(other.id_, H5I_INVALID_HID)) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      reset();
      id_ = std::exchange(other.id_, H5I_INVALID_HID);
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }

  [[nodiscard]] hid_t get() const noexcept { return id_; }
  void reset() noexcept {
    if (id_ >= 0) {
      // Closing flushes what is still cached; when that fails (a full disk) the failure has
      // already been reported by the write or flush that met it.
      const QuietHdf5Errors quiet;
      Close(id_);
    }
    id_ = H5I_INVALID_HID;
  }

 private:
  hid_t id_ = H5I_INVALID_HID;
};

using File = Handle<H5Fclose>;
using Group = Handle<H5Gclose>;
using Dataset = Handle<H5Dclose>;
using Dataspace = Handle<H5Sclose>;
using Attribute = Handle<H5Aclose>;
using PropList = Handle<H5Pclose>;
using Datatype = Handle<H5Tclose>;

// Rows (steps) per chunk of the growing datasets: chunks of about 256 KiB, well inside HDF5's
// default 1 MiB chunk cache, so appending a row never re-reads a chunk, while a whole chain
// reads back in few, large pieces (measured with bench_chain_store).
hsize_t rows_per_chunk(hsize_t row_bytes) {
  constexpr hsize_t kChunkBytes = hsize_t{256} * 1024;
  constexpr hsize_t kMaxRows = 128;
  return std::clamp<hsize_t>(kChunkBytes / row_bytes, 1, kMaxRows);
}

// The innermost message of the current HDF5 error stack (the most specific cause), if any. For a
// failed system call only the system's reason is kept ("No space left on device").
std::string hdf5_cause() {
  std::string cause;
  H5Ewalk2(
      H5E_DEFAULT, H5E_WALK_UPWARD,
      [](unsigned n, const H5E_error2_t* err, void* out) -> herr_t {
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

template <class Error>
[[noreturn]] void fail(const std::filesystem::path& path, const std::string& what) {
  const std::string cause = hdf5_cause();
  throw Error("chain store '" + path.string() + "': " + what + (cause.empty() ? "" : " (" + cause + ")"));
}

template <class Error>
hid_t check(hid_t id, const std::filesystem::path& path, const std::string& what) {
  if (id < 0) fail<Error>(path, what);
  return id;
}

template <class Error>
void check(herr_t status, const std::filesystem::path& path, const std::string& what) {
  if (status < 0) fail<Error>(path, what);
}

void write_int_attribute(hid_t group, const char* name, std::int64_t value,
                         const std::filesystem::path& path) {
  const Dataspace space(check<OutputError>(H5Screate(H5S_SCALAR), path, "cannot create dataspace"));
  const Attribute attr(check<OutputError>(
      H5Acreate2(group, name, H5T_STD_I64LE, space.get(), H5P_DEFAULT, H5P_DEFAULT), path,
      std::string("cannot create attribute ") + name));
  check<OutputError>(H5Awrite(attr.get(), H5T_NATIVE_INT64, &value), path,
                     std::string("cannot write attribute ") + name);
}

void write_text_attribute(hid_t group, const char* name, const std::string& value,
                          const std::filesystem::path& path) {
  const Datatype type(check<OutputError>(H5Tcopy(H5T_C_S1), path, "cannot create string type"));
  check<OutputError>(H5Tset_size(type.get(), value.size() + 1), path, "cannot size string type");
  check<OutputError>(H5Tset_strpad(type.get(), H5T_STR_NULLTERM), path, "cannot set string padding");
  const Dataspace space(check<OutputError>(H5Screate(H5S_SCALAR), path, "cannot create dataspace"));
  const Attribute attr(check<OutputError>(
      H5Acreate2(group, name, type.get(), space.get(), H5P_DEFAULT, H5P_DEFAULT), path,
      std::string("cannot create attribute ") + name));
  check<OutputError>(H5Awrite(attr.get(), type.get(), value.c_str()), path,
                     std::string("cannot write attribute ") + name);
}

// An empty float64 dataset of shape (0, rest...) growing without limit along the first axis.
template <std::size_t Rank>
Dataset create_growing(hid_t group, const char* name, const std::array<hsize_t, Rank>& shape,
                       const std::filesystem::path& path) {
  std::array<hsize_t, Rank> maxdims = shape;
  std::array<hsize_t, Rank> chunk = shape;
  std::array<hsize_t, Rank> dims = shape;
  maxdims[0] = H5S_UNLIMITED;
  hsize_t row_bytes = sizeof(double);
  for (std::size_t i = 1; i < Rank; ++i) row_bytes *= shape[i];
  chunk[0] = rows_per_chunk(row_bytes);
  dims[0] = 0;
  const Dataspace space(check<OutputError>(
      H5Screate_simple(static_cast<int>(Rank), dims.data(), maxdims.data()), path,
      "cannot create dataspace"));
  const PropList dcpl(check<OutputError>(H5Pcreate(H5P_DATASET_CREATE), path,
                                         "cannot create property list"));
  check<OutputError>(H5Pset_obj_track_times(dcpl.get(), false), path, "cannot set property list");
  check<OutputError>(H5Pset_chunk(dcpl.get(), static_cast<int>(Rank), chunk.data()), path,
                     "cannot set chunking");
  return Dataset(check<OutputError>(H5Dcreate2(group, name, H5T_IEEE_F64LE, space.get(),
                                               H5P_DEFAULT, dcpl.get(), H5P_DEFAULT),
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
  start[0] = rows - added;
  count[0] = added;
  const std::string what = std::string("cannot write step to dataset mcmc/") + name;
  check<OutputError>(H5Dset_extent(dataset, dims.data()), path, what);
  const Dataspace file_space(check<OutputError>(H5Dget_space(dataset), path, what));
  check<OutputError>(H5Sselect_hyperslab(file_space.get(), H5S_SELECT_SET, start.data(), nullptr,
                                         count.data(), nullptr),
                     path, what);
  // Memory laid out in the selection's own shape: HDF5 then copies the rows in one piece.
  const Dataspace mem_space(check<OutputError>(
      H5Screate_simple(static_cast<int>(Rank), count.data(), nullptr), path, what));
  check<OutputError>(H5Dwrite(dataset, H5T_NATIVE_DOUBLE, mem_space.get(), file_space.get(),
                              H5P_DEFAULT, values.data()),
                     path, what);
}

// Removes the entry `path` names (not what a link points to) so that a store can be created anew.
void remove_for_new_store(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return;  // nothing there (or unreachable: create says why)
  if (S_ISDIR(info.st_mode))
    throw OutputError("chain store '" + path.string() + "': cannot create file (it is a folder)");
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    throw OutputError("chain store '" + path.string() + "': cannot replace the existing file (" +
                      std::strerror(errno) + ")");
}

}  // namespace

struct ChainStore::Impl {
  std::filesystem::path path;
  std::size_t nwalkers = 0;
  std::size_t ndim = 0;
  std::size_t iteration = 0;
  // Member order: handles inside the file close before the file itself.
  File file;
  Group group;
  Dataset chain;
  Dataset log_prob;
  Dataset accepted;
  Dataset resume_state;  // open only when the store is continuable
  Attribute iteration_attr;
};

ChainStore::ChainStore(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ChainStore::ChainStore(ChainStore&&) noexcept = default;
ChainStore& ChainStore::operator=(ChainStore&&) noexcept = default;
ChainStore::~ChainStore() = default;

ChainStore ChainStore::reset(const std::filesystem::path& path, std::size_t nwalkers,
                             std::size_t ndim) {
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
  impl->file = File(check<OutputError>(
      H5Fcreate(path.c_str(), H5F_ACC_EXCL, H5P_DEFAULT, H5P_DEFAULT), path, "cannot create file"));
  // No modification times in the object headers: the same run gives the same bytes.
  const PropList untimed_group(check<OutputError>(H5Pcreate(H5P_GROUP_CREATE), path,
                                                  "cannot create property list"));
  check<OutputError>(H5Pset_obj_track_times(untimed_group.get(), false), path, "cannot set property list");
  const PropList untimed_dataset(check<OutputError>(H5Pcreate(H5P_DATASET_CREATE), path,
                                                    "cannot create property list"));
  check<OutputError>(H5Pset_obj_track_times(untimed_dataset.get(), false), path, "cannot set property list");
  impl->group = Group(check<OutputError>(
      H5Gcreate2(impl->file.get(), "mcmc", H5P_DEFAULT, untimed_group.get(), H5P_DEFAULT), path,
      "cannot create group mcmc"));
  const hid_t g = impl->group.get();
  write_text_attribute(g, "version", "cbfit", path);
  write_int_attribute(g, "nwalkers", static_cast<std::int64_t>(nwalkers), path);
  write_int_attribute(g, "ndim", static_cast<std::int64_t>(ndim), path);
  write_int_attribute(g, "iteration", 0, path);
  write_int_attribute(g, "has_blobs", 0, path);
  impl->iteration_attr = Attribute(
      check<OutputError>(H5Aopen(g, "iteration", H5P_DEFAULT), path, "cannot open attribute iteration"));

  const hsize_t w = nwalkers;
  const hsize_t d = ndim;
  impl->chain = create_growing<3>(g, "chain", {0, w, d}, path);
  impl->log_prob = create_growing<2>(g, "log_prob", {0, w}, path);
  {
    const Dataspace space(check<OutputError>(H5Screate_simple(1, &w, nullptr), path,
                                             "cannot create dataspace"));
    impl->accepted = Dataset(check<OutputError>(
        H5Dcreate2(g, "accepted", H5T_IEEE_F64LE, space.get(), H5P_DEFAULT, untimed_dataset.get(),
                   H5P_DEFAULT),
        path, "cannot create dataset mcmc/accepted"));
    const std::vector<double> zeros(nwalkers, 0.0);
    check<OutputError>(H5Dwrite(impl->accepted.get(), H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL,
                                H5P_DEFAULT, zeros.data()),
                       path, "cannot write dataset mcmc/accepted");
  }
  check<OutputError>(H5Fflush(impl->file.get(), H5F_SCOPE_LOCAL), path, "cannot flush file");
  return ChainStore(std::move(impl));
}

void ChainStore::append_step(std::span<const double> positions, std::span<const double> log_probs,
                             std::span<const double> accepted) {
  const Impl& s = *impl_;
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
  check<OutputError>(H5Dwrite(s.accepted.get(), H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT,
                              accepted.data()),
                     s.path, "cannot write dataset mcmc/accepted");
  // The steps' rows reach the file before "iteration" counts them: a write that fails (a full
  // disk) leaves the count at the steps already stored, also when the library flushes its cache
  // once more at closing. Readers take rows [0, iteration).
  check<OutputError>(H5Fflush(s.file.get(), H5F_SCOPE_LOCAL), s.path,
                     "cannot write step " + std::to_string(rows));
  const auto iteration = static_cast<std::int64_t>(rows);
  check<OutputError>(H5Awrite(s.iteration_attr.get(), H5T_NATIVE_INT64, &iteration), s.path,
                     "cannot write attribute iteration");
  check<OutputError>(H5Fflush(s.file.get(), H5F_SCOPE_LOCAL), s.path,
                     "cannot write step " + std::to_string(rows));
  s.iteration = rows;
}

void skip_hdf5_shutdown_at_exit() noexcept { (void)H5dont_atexit(); }

void ChainStore::set_seed(std::uint64_t seed) {
  Impl& s = *impl_;
  const QuietHdf5Errors quiet;
  const Dataspace space(check<OutputError>(H5Screate(H5S_SCALAR), s.path, "cannot create dataspace"));
  const Attribute attr(check<OutputError>(
      H5Acreate2(s.group.get(), "seed", H5T_STD_U64LE, space.get(), H5P_DEFAULT, H5P_DEFAULT), s.path,
      "cannot create attribute seed"));
  check<OutputError>(H5Awrite(attr.get(), H5T_NATIVE_UINT64, &seed), s.path, "cannot write attribute seed");
  check<OutputError>(H5Fflush(s.file.get(), H5F_SCOPE_LOCAL), s.path, "cannot flush file");
}

namespace {

constexpr const char* kResumeState = "resume_state";

// Replaces the whole of the 1-D uint8 dataset `dataset` by `bytes`.
void write_bytes(hid_t dataset, std::string_view bytes, const std::filesystem::path& path) {
  const std::string what = std::string("cannot write dataset mcmc/") + kResumeState;
  const hsize_t size = bytes.size();
  check<OutputError>(H5Dset_extent(dataset, &size), path, what);
  if (size == 0) return;
  const Dataspace file_space(check<OutputError>(H5Dget_space(dataset), path, what));
  const Dataspace mem_space(check<OutputError>(H5Screate_simple(1, &size, nullptr), path, what));
  check<OutputError>(H5Dwrite(dataset, H5T_NATIVE_UCHAR, mem_space.get(), file_space.get(), H5P_DEFAULT, bytes.data()),
                     path, what);
}

std::string resume_text(std::size_t iteration, std::span<const double> accepted, std::string_view generator) {
  std::string text = "cbfit-resume 1\niteration " + std::to_string(iteration) + "\naccepted";
  for (const double a : accepted) {
    char buffer[32];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, a).ptr;
    text.push_back(' ');
    text.append(buffer, end);
  }
  text.append("\ngenerator ").append(generator).append("\nend\n");
  return text;
}

}  // namespace

void ChainStore::enable_resume(std::string_view fingerprint) {
  Impl& s = *impl_;
  if (s.resume_state.get() >= 0) throw std::logic_error("chain store '" + s.path.string() + "': resume enabled twice");
  const QuietHdf5Errors quiet;
  write_text_attribute(s.group.get(), "resume_fingerprint", std::string(fingerprint), s.path);
  const hsize_t none = 0, unlimited = H5S_UNLIMITED, chunk = 4096;
  const Dataspace space(check<OutputError>(H5Screate_simple(1, &none, &unlimited), s.path, "cannot create dataspace"));
  const PropList dcpl(check<OutputError>(H5Pcreate(H5P_DATASET_CREATE), s.path, "cannot create property list"));
  check<OutputError>(H5Pset_obj_track_times(dcpl.get(), false), s.path, "cannot set property list");
  check<OutputError>(H5Pset_chunk(dcpl.get(), 1, &chunk), s.path, "cannot set chunking");
  s.resume_state = Dataset(check<OutputError>(
      H5Dcreate2(s.group.get(), kResumeState, H5T_STD_U8LE, space.get(), H5P_DEFAULT, dcpl.get(), H5P_DEFAULT), s.path,
      std::string("cannot create dataset mcmc/") + kResumeState));
  check<OutputError>(H5Fflush(s.file.get(), H5F_SCOPE_LOCAL), s.path, "cannot flush file");
}

bool ChainStore::resumable() const noexcept { return impl_->resume_state.get() >= 0; }

void ChainStore::set_resume_point(std::size_t iteration, std::span<const double> accepted, std::string_view generator) {
  Impl& s = *impl_;
  if (!resumable()) return;
  if (iteration > s.iteration || accepted.size() != s.nwalkers)
    throw std::invalid_argument("chain store '" + s.path.string() + "': a resume point needs stored steps and nwalkers counts");
  const QuietHdf5Errors quiet;
  write_bytes(s.resume_state.get(), resume_text(iteration, accepted, generator), s.path);
  check<OutputError>(H5Fflush(s.file.get(), H5F_SCOPE_LOCAL), s.path, "cannot flush file");
}

ChainStore ChainStore::reopen(const std::filesystem::path& path, const ResumePoint& point) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
    throw OutputError("chain store '" + path.string() + "': cannot continue it: it is not a regular file");
  const QuietHdf5Errors quiet;
  auto impl = std::make_unique<Impl>();
  impl->path = path;
  impl->nwalkers = point.chain.walkers;
  impl->ndim = point.chain.dim;
  impl->iteration = point.iteration;
  impl->file = File(check<OutputError>(H5Fopen(path.c_str(), H5F_ACC_RDWR, H5P_DEFAULT), path, "cannot open file"));
  impl->group = Group(check<OutputError>(H5Gopen2(impl->file.get(), "mcmc", H5P_DEFAULT), path, "no group mcmc"));
  const hid_t g = impl->group.get();
  impl->chain = Dataset(check<OutputError>(H5Dopen2(g, "chain", H5P_DEFAULT), path, "no dataset mcmc/chain"));
  impl->log_prob = Dataset(check<OutputError>(H5Dopen2(g, "log_prob", H5P_DEFAULT), path, "no dataset mcmc/log_prob"));
  impl->accepted = Dataset(check<OutputError>(H5Dopen2(g, "accepted", H5P_DEFAULT), path, "no dataset mcmc/accepted"));
  impl->resume_state = Dataset(check<OutputError>(H5Dopen2(g, kResumeState, H5P_DEFAULT), path,
                                                  std::string("no dataset mcmc/") + kResumeState));
  impl->iteration_attr = Attribute(
      check<OutputError>(H5Aopen(g, "iteration", H5P_DEFAULT), path, "cannot open attribute iteration"));
  // The steps after the resume point are dropped: the continued run writes them again.
  const auto iteration = static_cast<std::int64_t>(point.iteration);
  check<OutputError>(H5Awrite(impl->iteration_attr.get(), H5T_NATIVE_INT64, &iteration), path,
                     "cannot write attribute iteration");
  check<OutputError>(H5Dwrite(impl->accepted.get(), H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT,
                              point.accepted.data()),
                     path, "cannot write dataset mcmc/accepted");
  check<OutputError>(H5Fflush(impl->file.get(), H5F_SCOPE_LOCAL), path, "cannot flush file");
  return ChainStore(std::move(impl));
}

const std::filesystem::path& ChainStore::path() const noexcept { return impl_->path; }
std::size_t ChainStore::nwalkers() const noexcept { return impl_->nwalkers; }
std::size_t ChainStore::ndim() const noexcept { return impl_->ndim; }
std::size_t ChainStore::iteration() const noexcept { return impl_->iteration; }

namespace {

// Reads rows [0, iteration) of the float64 dataset mcmc/<name> of rank `rank`; returns the
// dataset's full-row shape with dims[0] set to iteration.
std::vector<double> read_rows(const std::filesystem::path& path, const char* name, int rank,
                              std::vector<hsize_t>& dims, std::optional<std::int64_t> rows = std::nullopt) {
  const QuietHdf5Errors quiet;
  const File file(check<OutputError>(H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT), path,
                                    "cannot open file"));
  const Group group(check<OutputError>(H5Gopen2(file.get(), "mcmc", H5P_DEFAULT), path,
                                      "no group mcmc"));
  std::int64_t iteration = 0;
  {
    const Attribute attr(check<OutputError>(H5Aopen(group.get(), "iteration", H5P_DEFAULT), path,
                                           "no attribute mcmc/iteration"));
    check<OutputError>(H5Aread(attr.get(), H5T_NATIVE_INT64, &iteration), path,
                      "cannot read attribute mcmc/iteration");
  }
  const std::string dataset_name = std::string("mcmc/") + name;
  const Dataset dataset(check<OutputError>(H5Dopen2(group.get(), name, H5P_DEFAULT), path,
                                          "no dataset " + dataset_name));
  const Dataspace file_space(check<OutputError>(H5Dget_space(dataset.get()), path,
                                               "cannot read dataset " + dataset_name));
  if (H5Sget_simple_extent_ndims(file_space.get()) != rank) {
    throw OutputError("chain store '" + path.string() + "': dataset " + dataset_name + " has " +
                     "the wrong number of dimensions (expected " + std::to_string(rank) + ")");
  }
  dims.assign(static_cast<std::size_t>(rank), 0);
  H5Sget_simple_extent_dims(file_space.get(), dims.data(), nullptr);
  if (rows) iteration = *rows;
  if (iteration < 0 || static_cast<hsize_t>(iteration) > dims[0]) {
    throw OutputError("chain store '" + path.string() + "': attribute mcmc/iteration (" +
                     std::to_string(iteration) + ") exceeds the rows of dataset " + dataset_name);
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
  if (total == 0) return values;
  const std::vector<hsize_t> start(dims.size(), 0);
  check<OutputError>(H5Sselect_hyperslab(file_space.get(), H5S_SELECT_SET, start.data(), nullptr,
                                        dims.data(), nullptr),
                    path, "cannot read dataset " + dataset_name);
  // A memory space of the selection's own shape lets HDF5 copy whole chunks at once.
  const Dataspace mem_space(check<OutputError>(H5Screate_simple(rank, dims.data(), nullptr), path,
                                              "cannot read dataset " + dataset_name));
  check<OutputError>(H5Dread(dataset.get(), H5T_NATIVE_DOUBLE, mem_space.get(), file_space.get(),
                            H5P_DEFAULT, values.data()),
                    path, "cannot read dataset " + dataset_name);
  return values;
}

}  // namespace

Chain read_chain(const std::filesystem::path& path) {
  std::vector<hsize_t> dims;
  Chain chain;
  chain.data = read_rows(path, "chain", 3, dims);
  chain.steps = dims[0];
  chain.walkers = dims[1];
  chain.dim = dims[2];
  return chain;
}

std::optional<std::uint64_t> read_seed(const std::filesystem::path& path) {
  const QuietHdf5Errors quiet;
  const File file(check<OutputError>(H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT), path,
                                    "cannot open file"));
  const Group group(check<OutputError>(H5Gopen2(file.get(), "mcmc", H5P_DEFAULT), path,
                                      "no group mcmc"));
  if (H5Aexists(group.get(), "seed") <= 0) return std::nullopt;
  const Attribute attr(check<OutputError>(H5Aopen(group.get(), "seed", H5P_DEFAULT), path,
                                         "cannot open attribute mcmc/seed"));
  std::uint64_t seed = 0;
  check<OutputError>(H5Aread(attr.get(), H5T_NATIVE_UINT64, &seed), path, "cannot read attribute mcmc/seed");
  return seed;
}

namespace {

std::string read_text_attribute(hid_t group, const char* name, const std::filesystem::path& path) {
  const std::string what = std::string("cannot read attribute mcmc/") + name;
  const Attribute attr(check<OutputError>(H5Aopen(group, name, H5P_DEFAULT), path, what));
  const Datatype type(check<OutputError>(H5Aget_type(attr.get()), path, what));
  if (H5Tget_class(type.get()) != H5T_STRING || H5Tis_variable_str(type.get()) != 0)
    throw OutputError("chain store '" + path.string() + "': attribute mcmc/" + name + " is not a fixed-size text");
  const std::size_t size = H5Tget_size(type.get());
  std::string text(size, '\0');
  check<OutputError>(H5Aread(attr.get(), type.get(), text.data()), path, what);
  text.resize(std::strlen(text.c_str()));
  return text;
}

std::string read_bytes(hid_t group, const char* name, const std::filesystem::path& path) {
  const std::string what = std::string("cannot read dataset mcmc/") + name;
  const Dataset dataset(check<OutputError>(H5Dopen2(group, name, H5P_DEFAULT), path, what));
  const Dataspace space(check<OutputError>(H5Dget_space(dataset.get()), path, what));
  if (H5Sget_simple_extent_ndims(space.get()) != 1) throw OutputError("chain store '" + path.string() + "': " + what);
  hsize_t size = 0;
  H5Sget_simple_extent_dims(space.get(), &size, nullptr);
  if (size > (hsize_t{1} << 26)) throw OutputError("chain store '" + path.string() + "': dataset mcmc/" + name + " is too large");
  std::string bytes(static_cast<std::size_t>(size), '\0');
  if (size > 0)
    check<OutputError>(H5Dread(dataset.get(), H5T_NATIVE_UCHAR, H5S_ALL, H5S_ALL, H5P_DEFAULT, bytes.data()), path, what);
  return bytes;
}

[[noreturn]] void bad_resume_state(const std::filesystem::path& path) {
  throw OutputError("chain store '" + path.string() + "': dataset mcmc/" + kResumeState +
                    " is damaged (the run that wrote it may have been stopped while writing it)");
}

// Parses the text of a resume state into `point` (iteration, accepted, generator).
void parse_resume_state(std::string_view text, std::size_t walkers, ResumePoint& point, const std::filesystem::path& path) {
  const auto take_line = [&text]() -> std::string_view {
    const auto end = text.find('\n');
    if (end == std::string_view::npos) return {};
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    return line;
  };
  const auto after = [](std::string_view line, std::string_view word) -> std::optional<std::string_view> {
    if (!line.starts_with(word)) return std::nullopt;
    line.remove_prefix(word.size());
    return line;
  };
  if (take_line() != "cbfit-resume 1") bad_resume_state(path);
  const auto iteration = after(take_line(), "iteration ");
  if (!iteration) bad_resume_state(path);
  std::size_t n = 0;
  if (std::from_chars(iteration->data(), iteration->data() + iteration->size(), n).ptr != iteration->data() + iteration->size())
    bad_resume_state(path);
  auto accepted = after(take_line(), "accepted");
  if (!accepted) bad_resume_state(path);
  std::vector<double> counts;
  while (!accepted->empty()) {
    if (accepted->front() != ' ') bad_resume_state(path);
    accepted->remove_prefix(1);
    double value = 0.0;
    const auto [end, ec] = std::from_chars(accepted->data(), accepted->data() + accepted->size(), value);
    if (ec != std::errc{}) bad_resume_state(path);
    counts.push_back(value);
    accepted->remove_prefix(static_cast<std::size_t>(end - accepted->data()));
  }
  const auto generator = after(take_line(), "generator ");
  if (!generator || take_line() != "end" || !text.empty() || counts.size() != walkers) bad_resume_state(path);
  point.iteration = n;
  point.accepted = std::move(counts);
  point.generator = std::string(*generator);
}

}  // namespace

std::optional<ResumePoint> read_resume_point(const std::filesystem::path& path) {
  ResumePoint point;
  std::string state;
  {
    const QuietHdf5Errors quiet;
    const File file(check<OutputError>(H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT), path, "cannot open file"));
    const Group group(check<OutputError>(H5Gopen2(file.get(), "mcmc", H5P_DEFAULT), path, "no group mcmc"));
    if (H5Aexists(group.get(), "resume_fingerprint") <= 0) return std::nullopt;
    point.fingerprint = read_text_attribute(group.get(), "resume_fingerprint", path);
    state = read_bytes(group.get(), kResumeState, path);
  }
  point.seed = read_seed(path);
  std::vector<hsize_t> dims;
  if (state.empty()) {  // no step recorded yet
    point.chain.data = read_rows(path, "chain", 3, dims, 0);
  } else {
    // The walker count is the chain's; the state's counts must match it.
    point.chain.data = read_rows(path, "chain", 3, dims, 0);
    parse_resume_state(state, static_cast<std::size_t>(dims[1]), point, path);
    point.chain.data = read_rows(path, "chain", 3, dims, static_cast<std::int64_t>(point.iteration));
  }
  point.chain.steps = dims[0];
  point.chain.walkers = dims[1];
  point.chain.dim = dims[2];
  if (point.accepted.empty()) point.accepted.assign(point.chain.walkers, 0.0);
  std::vector<hsize_t> lp_dims;
  point.log_prob.data = read_rows(path, "log_prob", 2, lp_dims, static_cast<std::int64_t>(point.iteration));
  point.log_prob.steps = lp_dims[0];
  point.log_prob.walkers = lp_dims[1];
  if (point.log_prob.walkers != point.chain.walkers) bad_resume_state(path);
  return point;
}

LogProbs read_log_prob(const std::filesystem::path& path) {
  std::vector<hsize_t> dims;
  LogProbs log_probs;
  log_probs.data = read_rows(path, "log_prob", 2, dims);
  log_probs.steps = dims[0];
  log_probs.walkers = dims[1];
  return log_probs;
}

namespace {

// Variable-length UTF-8 text, the type h5py reads as str.
Datatype utf8_text_type(const std::filesystem::path& path) {
  Datatype type(check<OutputError>(H5Tcopy(H5T_C_S1), path, "cannot create string type"));
  check<OutputError>(H5Tset_size(type.get(), H5T_VARIABLE), path, "cannot size string type");
  check<OutputError>(H5Tset_cset(type.get(), H5T_CSET_UTF8), path, "cannot set string character set");
  return type;
}

Attribute fresh_attribute(hid_t group, const char* name, hid_t type, hid_t space, const std::filesystem::path& path) {
  if (H5Aexists(group, name) > 0)
    check<OutputError>(H5Adelete(group, name), path, std::string("cannot replace attribute ") + name);
  return Attribute(check<OutputError>(H5Acreate2(group, name, type, space, H5P_DEFAULT, H5P_DEFAULT), path,
                                      std::string("cannot create attribute ") + name));
}

void write_texts(hid_t group, const char* name, const std::vector<std::string>& texts,
                 const std::filesystem::path& path) {
  const Datatype type = utf8_text_type(path);
  const hsize_t count = texts.size();
  const Dataspace space(check<OutputError>(H5Screate_simple(1, &count, nullptr), path, "cannot create dataspace"));
  const Attribute attr = fresh_attribute(group, name, type.get(), space.get(), path);
  std::vector<const char*> pointers;
  for (const std::string& t : texts) pointers.push_back(t.c_str());
  check<OutputError>(H5Awrite(attr.get(), type.get(), pointers.data()), path,
                     std::string("cannot write attribute ") + name);
}

void write_text(hid_t group, const char* name, const std::string& text, const std::filesystem::path& path) {
  const Datatype type = utf8_text_type(path);
  const Dataspace space(check<OutputError>(H5Screate(H5S_SCALAR), path, "cannot create dataspace"));
  const Attribute attr = fresh_attribute(group, name, type.get(), space.get(), path);
  const char* pointer = text.c_str();
  check<OutputError>(H5Awrite(attr.get(), type.get(), &pointer), path, std::string("cannot write attribute ") + name);
}

std::vector<std::string> read_texts(hid_t group, const char* name, const std::filesystem::path& path) {
  const Attribute attr(check<OutputError>(H5Aopen(group, name, H5P_DEFAULT), path,
                                          std::string("cannot open attribute mcmc/") + name));
  const Dataspace space(check<OutputError>(H5Aget_space(attr.get()), path, "cannot read dataspace"));
  const hssize_t count = H5Sget_simple_extent_npoints(space.get());
  std::vector<char*> pointers(static_cast<std::size_t>(std::max<hssize_t>(count, 0)), nullptr);
  const Datatype type = utf8_text_type(path);
  if (!pointers.empty())
    check<OutputError>(H5Aread(attr.get(), type.get(), pointers.data()), path,
                       std::string("cannot read attribute mcmc/") + name);
  std::vector<std::string> texts;
  for (char* p : pointers) texts.emplace_back(p ? p : "");
  if (!pointers.empty()) H5Dvlen_reclaim(type.get(), space.get(), H5P_DEFAULT, pointers.data());
  return texts;
}

}  // namespace

void describe_chain_store(const std::filesystem::path& path, const ChainDescription& d) {
  const QuietHdf5Errors quiet;
  const File file(check<OutputError>(H5Fopen(path.c_str(), H5F_ACC_RDWR, H5P_DEFAULT), path, "cannot open file"));
  const Group group(check<OutputError>(H5Gopen2(file.get(), "mcmc", H5P_DEFAULT), path, "no group mcmc"));
  write_texts(group.get(), "parameter_names", d.parameter_names, path);
  write_texts(group.get(), "bands", d.bands, path);
  {
    const Dataspace space(check<OutputError>(H5Screate(H5S_SCALAR), path, "cannot create dataspace"));
    const Attribute attr = fresh_attribute(group.get(), "burn_in", H5T_STD_U64LE, space.get(), path);
    check<OutputError>(H5Awrite(attr.get(), H5T_NATIVE_UINT64, &d.burn_in), path, "cannot write attribute burn_in");
  }
  write_text(group.get(), "stage", d.stage, path);
  write_text(group.get(), "mode", d.mode, path);
  check<OutputError>(H5Fflush(file.get(), H5F_SCOPE_LOCAL), path, "cannot flush file");
}

std::optional<ChainDescription> read_chain_description(const std::filesystem::path& path) {
  const QuietHdf5Errors quiet;
  const File file(check<OutputError>(H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT), path, "cannot open file"));
  const Group group(check<OutputError>(H5Gopen2(file.get(), "mcmc", H5P_DEFAULT), path, "no group mcmc"));
  for (const char* name : {"parameter_names", "bands", "burn_in", "stage", "mode"})
    if (H5Aexists(group.get(), name) <= 0) return std::nullopt;
  ChainDescription d;
  d.parameter_names = read_texts(group.get(), "parameter_names", path);
  d.bands = read_texts(group.get(), "bands", path);
  {
    const Attribute attr(check<OutputError>(H5Aopen(group.get(), "burn_in", H5P_DEFAULT), path,
                                            "cannot open attribute mcmc/burn_in"));
    check<OutputError>(H5Aread(attr.get(), H5T_NATIVE_UINT64, &d.burn_in), path, "cannot read attribute mcmc/burn_in");
  }
  d.stage = read_texts(group.get(), "stage", path).at(0);
  d.mode = read_texts(group.get(), "mode", path).at(0);
  return d;
}

}  // namespace cbfit
