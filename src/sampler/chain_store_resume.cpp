/*
 * Lets a chain store be continued by a later run. enable_resume adds a fingerprint attribute and
 * an empty byte dataset, and set_resume_point then replaces that dataset's text with the
 * iteration, the acceptance counts and the generator state. A later run calls read_resume_point,
 * which parses the text and loads the chain and log-probabilities up to that iteration, and hands
 * the result to reopen, which opens the file for writing and sets its counters back to that point.
 * The writer resume_text and the parser parse_resume_state must agree on the format, line by line.
 */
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

#include "sampler/chain_store.h"
#include "sampler/chain_store_detail.h"
#include "util/errors.h"

namespace cbfit {
using namespace chain_store_detail;

namespace {

constexpr const char* kResumeState = "resume_state";

// Replaces the whole of the 1-D uint8 dataset `dataset` by `bytes`.
void write_bytes(hid_t dataset, std::string_view bytes, const std::filesystem::path& path) {
  const std::string what = std::string("cannot write dataset mcmc/") + kResumeState;
  const hsize_t size = bytes.size();
  // Sets the size both ways: a shorter text than the last one leaves no old tail behind.
  check<OutputError>(H5Dset_extent(dataset, &size), path, what);
  // An empty dataset is a valid state, which read_resume_point takes as no step recorded yet.
  if (size == 0) return;
  // Taken after the resize, because a dataspace fetched earlier would still have the old extent
  // and not match mem_space.
  const Dataspace file_space(check<OutputError>(H5Dget_space(dataset), path, what));
  const Dataspace mem_space(check<OutputError>(H5Screate_simple(1, &size, nullptr), path, what));
  check<OutputError>(H5Dwrite(dataset, H5T_NATIVE_UCHAR, mem_space.get(), file_space.get(), H5P_DEFAULT, bytes.data()),
                     path, what);
}

// Builds five lines, for example "cbfit-resume 1", "iteration 20", "accepted 3 5", "generator ..."
// and "end". The generator text must not contain a newline, since the parser expects "end" on the
// line right after it. The last line lets the parser notice a text that was cut short.
std::string resume_text(std::size_t iteration, std::span<const double> accepted, std::string_view generator) {
  std::string text = "cbfit-resume 1\niteration " + std::to_string(iteration) + "\naccepted";
  for (const double a : accepted) {
    char buffer[32];
    // Without a precision, to_chars gives the shortest text that reads back as the same double, so
    // the counts survive exactly; that takes at most 24 characters, which fit the buffer.
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, a).ptr;
    text.push_back(' ');
    text.append(buffer, end);
  }
  text.append("\ngenerator ").append(generator).append("\nend\n");
  return text;
}

}  // namespace

// May be called once per store; an open resume_state handle is what marks the store as continuable
// from then on.
void ChainStore::enable_resume(std::string_view fingerprint) {
  Impl& s = *impl_;
  if (s.resume_state.get() >= 0) throw std::logic_error("chain store '" + s.path.string() + "': resume enabled twice");
  const QuietHdf5Errors quiet;
  // read_resume_point decides by the presence of this attribute whether the file can be continued.
  write_text_attribute(s.group.get(), "resume_fingerprint", std::string(fingerprint), s.path);
  // Starts with no bytes and no upper limit, so that write_bytes can resize it; HDF5 allows such a
  // dataset only with a chunked layout, here 4096 bytes a chunk.
  const hsize_t none = 0, unlimited = H5S_UNLIMITED, chunk = 4096;
  const Dataspace space(check<OutputError>(H5Screate_simple(1, &none, &unlimited), s.path, "cannot create dataspace"));
  const PropList dcpl(check<OutputError>(H5Pcreate(H5P_DATASET_CREATE), s.path, "cannot create property list"));
  // Without object times the dataset's header does not depend on when it was created.
  check<OutputError>(H5Pset_obj_track_times(dcpl.get(), false), s.path, "cannot set property list");
  check<OutputError>(H5Pset_chunk(dcpl.get(), 1, &chunk), s.path, "cannot set chunking");
  s.resume_state = Dataset(check<OutputError>(
      H5Dcreate2(s.group.get(), kResumeState, H5T_STD_U8LE, space.get(), H5P_DEFAULT, dcpl.get(), H5P_DEFAULT), s.path,
      std::string("cannot create dataset mcmc/") + kResumeState));
  check<OutputError>(H5Fflush(s.file.get(), H5F_SCOPE_LOCAL), s.path, "cannot flush file");
}

bool ChainStore::resumable() const noexcept { return impl_->resume_state.get() >= 0; }

// Does nothing on a store without resume, so a caller need not ask first. The iteration may lie at
// or before the last stored step but not after it, because the continued run reads that many rows
// back.
void ChainStore::set_resume_point(std::size_t iteration, std::span<const double> accepted, std::string_view generator) {
  Impl& s = *impl_;
  if (!resumable()) return;
  if (iteration > s.iteration || accepted.size() != s.nwalkers)
    throw std::invalid_argument("chain store '" + s.path.string() +
                                "': a resume point needs stored steps and nwalkers counts");
  const QuietHdf5Errors quiet;
  write_bytes(s.resume_state.get(), resume_text(iteration, accepted, generator), s.path);
  // Pushes the new state out of HDF5's cache now, instead of leaving it there until the file
  // closes.
  check<OutputError>(H5Fflush(s.file.get(), H5F_SCOPE_LOCAL), s.path, "cannot flush file");
}

// Expects the point that read_resume_point returned for this same path: the walker and parameter
// counts are taken from it, not from the file.
ChainStore ChainStore::reopen(const std::filesystem::path& path, const ResumePoint& point) {
  struct stat info {};
  // lstat does not follow a symbolic link, so a link is refused even when it points to a regular
  // file.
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
  impl->resume_state = Dataset(
      check<OutputError>(H5Dopen2(g, kResumeState, H5P_DEFAULT), path, std::string("no dataset mcmc/") + kResumeState));
  impl->iteration_attr =
      Attribute(check<OutputError>(H5Aopen(g, "iteration", H5P_DEFAULT), path, "cannot open attribute iteration"));
  // The steps after the resume point are dropped: the continued run writes them again.
  const auto iteration = static_cast<std::int64_t>(point.iteration);
  // The chain datasets keep their extent here; only the counter goes back. With 25 stored steps
  // and a resume point at 20, the attribute becomes 20.
  check<OutputError>(H5Awrite(impl->iteration_attr.get(), H5T_NATIVE_INT64, &iteration), path,
                     "cannot write attribute iteration");
  // H5S_ALL writes the whole dataset, so point.accepted must hold one count for each of its
  // elements.
  check<OutputError>(
      H5Dwrite(impl->accepted.get(), H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, point.accepted.data()), path,
      "cannot write dataset mcmc/accepted");
  check<OutputError>(H5Fflush(impl->file.get(), H5F_SCOPE_LOCAL), path, "cannot flush file");
  return ChainStore(std::move(impl));
}

namespace {

std::string read_text_attribute(hid_t group, const char* name, const std::filesystem::path& path) {
  const std::string what = std::string("cannot read attribute mcmc/") + name;
  const Attribute attr(check<OutputError>(H5Aopen(group, name, H5P_DEFAULT), path, what));
  const Datatype type(check<OutputError>(H5Aget_type(attr.get()), path, what));
  // For a variable-length string H5Aread would store a pointer in the buffer instead of
  // characters, so only fixed-size text is accepted.
  if (H5Tget_class(type.get()) != H5T_STRING || H5Tis_variable_str(type.get()) != 0)
    throw OutputError("chain store '" + path.string() + "': attribute mcmc/" + name + " is not a fixed-size text");
  const std::size_t size = H5Tget_size(type.get());
  std::string text(size, '\0');
  check<OutputError>(H5Aread(attr.get(), type.get(), text.data()), path, what);
  // Cuts the padding at the first zero byte. A text that fills its whole size is kept entire,
  // since std::string supplies the terminator.
  text.resize(std::strlen(text.c_str()));
  return text;
}

std::string read_bytes(hid_t group, const char* name, const std::filesystem::path& path) {
  const std::string what = std::string("cannot read dataset mcmc/") + name;
  const Dataset dataset(check<OutputError>(H5Dopen2(group, name, H5P_DEFAULT), path, what));
  const Dataspace space(check<OutputError>(H5Dget_space(dataset.get()), path, what));
  // The next call writes one value per dimension into the single variable `size`, so the rank must
  // be 1 before it runs.
  if (H5Sget_simple_extent_ndims(space.get()) != 1) throw OutputError("chain store '" + path.string() + "': " + what);
  hsize_t size = 0;
  H5Sget_simple_extent_dims(space.get(), &size, nullptr);
  // Limits the allocation below to 2^26 bytes (64 MiB), whatever size the file states.
  if (size > (hsize_t{1} << 26))
    throw OutputError("chain store '" + path.string() + "': dataset mcmc/" + name + " is too large");
  std::string bytes(static_cast<std::size_t>(size), '\0');
  if (size > 0)
    check<OutputError>(H5Dread(dataset.get(), H5T_NATIVE_UCHAR, H5S_ALL, H5S_ALL, H5P_DEFAULT, bytes.data()), path,
                       what);
  return bytes;
}

[[noreturn]] void bad_resume_state(const std::filesystem::path& path) {
  throw OutputError("chain store '" + path.string() + "': dataset mcmc/" + kResumeState +
                    " is damaged (the run that wrote it may have been stopped while writing it)");
}

// Parses the text of a resume state into `point` (iteration, accepted, generator).
void parse_resume_state(std::string_view text, std::size_t walkers, ResumePoint& point,
                        const std::filesystem::path& path) {
  // Returns the next line without its newline and drops it from `text`. When no newline is left it
  // returns an empty line, which matches none of the expected words, so a truncated text is
  // refused.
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
  if (std::from_chars(iteration->data(), iteration->data() + iteration->size(), n).ptr !=
      iteration->data() + iteration->size())
    bad_resume_state(path);
  auto accepted = after(take_line(), "accepted");
  if (!accepted) bad_resume_state(path);
  std::vector<double> counts;
  // Each count is a space followed by a number: " 3 5" gives 3, then 5. A trailing space fails,
  // because no number follows it.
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
  // Nothing may follow "end", and there must be one count per walker.
  if (!generator || take_line() != "end" || !text.empty() || counts.size() != walkers) bad_resume_state(path);
  // The point is filled only after every check has passed.
  point.iteration = n;
  point.accepted = std::move(counts);
  point.generator = std::string(*generator);
}

}  // namespace

// Returns no value for a store without resume; a store that has it but cannot be read throws
// instead.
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
  // The block above has closed its handles by now, so the calls that take the path do not meet the
  // file still open here.
  point.seed = read_seed(path);
  std::vector<hsize_t> dims;
  if (state.empty()) {  // no step recorded yet
    // Zero rows are asked for, which still fills `dims` with the walker and parameter counts.
    point.chain.data = read_rows(path, "chain", 3, dims, 0);
  } else {
    // The walker count is the chain's; the state's counts must match it.
    point.chain.data = read_rows(path, "chain", 3, dims, 0);
    // The parser needs the walker count from the first read, and the second read needs the
    // iteration from the parser, hence this order.
    parse_resume_state(state, static_cast<std::size_t>(dims[1]), point, path);
    point.chain.data = read_rows(path, "chain", 3, dims, static_cast<std::int64_t>(point.iteration));
  }
  point.chain.steps = dims[0];
  point.chain.walkers = dims[1];
  point.chain.dim = dims[2];
  // Without a recorded state there are no counts yet, so each walker starts from zero.
  if (point.accepted.empty()) point.accepted.assign(point.chain.walkers, 0.0);
  std::vector<hsize_t> lp_dims;
  point.log_prob.data = read_rows(path, "log_prob", 2, lp_dims, static_cast<std::int64_t>(point.iteration));
  point.log_prob.steps = lp_dims[0];
  point.log_prob.walkers = lp_dims[1];
  if (point.log_prob.walkers != point.chain.walkers) bad_resume_state(path);
  return point;
}

}  // namespace cbfit
