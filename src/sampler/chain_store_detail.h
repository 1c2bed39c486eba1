#pragma once
// Internal to the chain store's sources (chain_store.cpp, chain_store_resume.cpp,
// chain_description.cpp): owned HDF5 handles, the checked-call helpers that turn a failed HDF5
// call into one exception naming the store, and the open store's state.
//
// Ownership: each Handle owns one HDF5 identifier and closes it on destruction.
// Threads: as the chain store, one thread at a time per file; QuietHdf5Errors acts on its thread.
// Errors: fail/check throw `Error` ("chain store '<path>': <what> (<HDF5's innermost cause>)").
#include <hdf5.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sampler/chain_store.h"

namespace cbfit {
namespace chain_store_detail {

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

// The innermost message of the current HDF5 error stack (the most specific cause), if any. For a
// failed system call only the system's reason is kept ("No space left on device").
std::string hdf5_cause();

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

void write_text_attribute(hid_t group, const char* name, const std::string& value, const std::filesystem::path& path);

// Reads rows [0, iteration) of the float64 dataset mcmc/<name> of rank `rank`; returns the
// dataset's full-row shape with dims[0] set to iteration.
std::vector<double> read_rows(const std::filesystem::path& path, const char* name, int rank, std::vector<hsize_t>& dims,
                              std::optional<std::int64_t> rows = std::nullopt);

}  // namespace chain_store_detail

struct ChainStore::Impl {
  std::filesystem::path path;
  std::size_t nwalkers = 0;
  std::size_t ndim = 0;
  std::size_t iteration = 0;
  // Member order: handles inside the file close before the file itself.
  chain_store_detail::File file;
  chain_store_detail::Group group;
  chain_store_detail::Dataset chain;
  chain_store_detail::Dataset log_prob;
  chain_store_detail::Dataset accepted;
  chain_store_detail::Dataset resume_state;  // open only when the store is continuable
  chain_store_detail::Attribute iteration_attr;
};

}  // namespace cbfit
