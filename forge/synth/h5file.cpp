/*
 * Creates or opens the training-set file and moves rows and attributes through the HDF5 C API. The
 * constructor and open_existing both fill datasets_ and dims_ in the order of the given shapes,
 * and write_rows relies on that order when it is passed a dataset number. Ids are checked before a
 * Handle takes them, so an error part of the way through closes what was already open. The
 * attributes belong to the file's root group and carry the design and the progress count.
 */
#include "h5file.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace cbfit::synth::h5 {
namespace {

// HDF5 calls report failure by a negative status, which becomes an exception naming the file and
// the step.
void check(herr_t status, const std::string& what, const std::string& path) {
  if (status < 0) throw std::runtime_error(path + ": HDF5 failed to " + what);
}
// Returns the id so that the call can sit directly inside a Handle constructor. On failure it
// throws before a Handle exists, so there is nothing to close.
hid_t check_id(hid_t id, const std::string& what, const std::string& path) {
  if (id < 0) throw std::runtime_error(path + ": HDF5 failed to " + what);
  return id;
}

}  // namespace

// Builds the object through the private default constructor, because the public one would truncate
// the file. Datasets in the file that `shapes` does not name are not looked at.
TrainingFile TrainingFile::open_existing(const std::string& path, std::size_t rows, const Shapes& shapes) {
  TrainingFile f;
  f.path_ = path;
  f.file_ =
      Handle(check_id(H5Fopen(path.c_str(), H5F_ACC_RDWR, H5P_DEFAULT), "open the file for writing", path), H5Fclose);
  for (const auto& [name, tail] : shapes) {
    // The full shape is the row count followed by the trailing dimensions: 1000 rows of {19, 100}
    // give {1000, 19, 100}.
    std::vector<hsize_t> dims{static_cast<hsize_t>(rows)};
    dims.insert(dims.end(), tail.begin(), tail.end());
    Handle set(check_id(H5Dopen2(f.file_.get(), name.c_str(), H5P_DEFAULT), "open dataset " + name, path), H5Dclose);
    const Handle space(check_id(H5Dget_space(set.get()), "get the dataspace of " + name, path), H5Sclose);
    std::vector<hsize_t> found(dims.size() + 1, 0);
    const int rank = H5Sget_simple_extent_ndims(space.get());
    // The rank is tested first, and the || stops there on a mismatch, so HDF5 does not write more
    // dimensions than `found` can hold.
    if (rank != static_cast<int>(dims.size()) ||
        H5Sget_simple_extent_dims(space.get(), found.data(), nullptr) != rank ||
        !std::equal(dims.begin(), dims.end(), found.begin())) {
      throw std::runtime_error(path + ": dataset " + name + " does not have the shape of this design");
    }
    // Handles can only be moved. Pushing in the order of `shapes` is what gives each dataset its
    // number.
    f.datasets_.push_back(std::move(set));
    f.dims_.push_back(dims);
  }
  return f;
}

// H5F_ACC_TRUNC discards an existing file at this path, so a caller that wants to keep its rows
// must use open_existing.
TrainingFile::TrainingFile(const std::string& path, std::size_t rows, const Shapes& shapes) : path_(path) {
  file_ = Handle(check_id(H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT), "create the file", path),
                 H5Fclose);
  for (const auto& [name, tail] : shapes) {
    std::vector<hsize_t> dims{static_cast<hsize_t>(rows)};
    dims.insert(dims.end(), tail.begin(), tail.end());
    std::vector<hsize_t> chunk = dims;
    // A chunk holds up to 64 whole rows. HDF5 accepts neither a zero chunk dimension nor one
    // larger than a fixed-size dataset, hence the clamp: 10 rows give chunks of 10, 1000 rows give
    // chunks of 64.
    chunk[0] = std::clamp<hsize_t>(static_cast<hsize_t>(rows), 1, 64);
    const Handle space(check_id(H5Screate_simple(static_cast<int>(dims.size()), dims.data(), nullptr),
                                "create a dataspace for " + name, path),
                       H5Sclose);
    const Handle plist(check_id(H5Pcreate(H5P_DATASET_CREATE), "create a property list", path), H5Pclose);
    check(H5Pset_chunk(plist.get(), static_cast<int>(chunk.size()), chunk.data()), "set chunking of " + name, path);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Rows not yet written read back as NaN, so the unfinished part of a file cannot be taken for
    // data.
    check(H5Pset_fill_value(plist.get(), H5T_NATIVE_DOUBLE, &nan), "set the fill value of " + name, path);
    // Values are stored as little-endian 64-bit floats on every machine; HDF5 converts from the
    // native type when write_rows hands them over.
    datasets_.emplace_back(check_id(H5Dcreate2(file_.get(), name.c_str(), H5T_IEEE_F64LE, space.get(), H5P_DEFAULT,
                                               plist.get(), H5P_DEFAULT),
                                    "create dataset " + name, path),
                           H5Dclose);
    dims_.push_back(dims);
  }
}

void TrainingFile::write_rows(std::size_t index, std::size_t first, std::size_t count, const double* data) {
  // at() throws for a number outside the list. datasets_ has the same length, so the plain
  // indexing below is then in range.
  const std::vector<hsize_t>& dims = dims_.at(index);
  // Only the first dimension is narrowed. For a {1000, 19, 100} dataset with first = 64 and count
  // = 10, the start is {64, 0, 0} and the extent {10, 19, 100}, which reads 19000 doubles from
  // `data`.
  std::vector<hsize_t> start(dims.size(), 0), extent = dims;
  start[0] = first;
  extent[0] = count;
  const Handle fspace(check_id(H5Dget_space(datasets_[index].get()), "get a dataspace", path_), H5Sclose);
  check(H5Sselect_hyperslab(fspace.get(), H5S_SELECT_SET, start.data(), nullptr, extent.data(), nullptr), "select rows",
        path_);
  // The memory space has the shape of the selection, because HDF5 requires both sides of a write
  // to hold the same number of elements.
  const Handle mspace(check_id(H5Screate_simple(static_cast<int>(extent.size()), extent.data(), nullptr),
                               "create a memory dataspace", path_),
                      H5Sclose);
  check(H5Dwrite(datasets_[index].get(), H5T_NATIVE_DOUBLE, mspace.get(), fspace.get(), H5P_DEFAULT, data),
        "write rows", path_);
}

// Stores the strings as fixed-length, null-terminated slots. Unlike the other setters it does not
// handle an attribute that already exists: HDF5 then refuses to create it and this throws.
void TrainingFile::set_string_list_attribute(const std::string& name, const std::vector<std::string>& values) {
  // Each slot fits the longest string and its terminator; the starting 1 keeps the type size above
  // zero. "ab" and "c" give slots of 3 bytes and a buffer of 6, with the zero fill serving as
  // padding.
  std::size_t width = 1;
  for (const auto& v : values) width = std::max(width, v.size() + 1);
  std::vector<char> buf(width * values.size(), '\0');
  for (std::size_t i = 0; i < values.size(); ++i)
    std::copy(values[i].begin(), values[i].end(), buf.begin() + static_cast<long>(i * width));
  const Handle type(check_id(H5Tcopy(H5T_C_S1), "copy a string type", path_), H5Tclose);
  check(H5Tset_size(type.get(), width), "size a string type", path_);
  check(H5Tset_strpad(type.get(), H5T_STR_NULLTERM), "pad a string type", path_);
  const hsize_t n = values.size();
  const Handle space(check_id(H5Screate_simple(1, &n, nullptr), "create an attribute space", path_), H5Sclose);
  const Handle attr(check_id(H5Acreate2(file_.get(), name.c_str(), type.get(), space.get(), H5P_DEFAULT, H5P_DEFAULT),
                             "create attribute " + name, path_),
                    H5Aclose);
  check(H5Awrite(attr.get(), type.get(), buf.data()), "write attribute " + name, path_);
}

// Overwrites the value in place when the attribute exists, since "completed" is updated after each
// batch.
void TrainingFile::set_int_attribute(const std::string& name, long long value) {
  Handle attr;
  if (H5Aexists(file_.get(), name.c_str()) > 0) {
    attr = Handle(check_id(H5Aopen(file_.get(), name.c_str(), H5P_DEFAULT), "open attribute " + name, path_), H5Aclose);
  } else {
    const Handle space(check_id(H5Screate(H5S_SCALAR), "create a scalar space", path_), H5Sclose);
    attr = Handle(check_id(H5Acreate2(file_.get(), name.c_str(), H5T_STD_I64LE, space.get(), H5P_DEFAULT, H5P_DEFAULT),
                           "create attribute " + name, path_),
                  H5Aclose);
  }
  check(H5Awrite(attr.get(), H5T_NATIVE_LLONG, &value), "write attribute " + name, path_);
}

void TrainingFile::set_double_list_attribute(const std::string& name, const std::vector<double>& values) {
  // The length of an attribute is fixed when it is created, so a list that may differ in length
  // needs a new attribute.
  if (has_attribute(name)) check(H5Adelete(file_.get(), name.c_str()), "replace attribute " + name, path_);
  const hsize_t n = values.size();
  const Handle space(check_id(H5Screate_simple(1, &n, nullptr), "create an attribute space", path_), H5Sclose);
  const Handle attr(
      check_id(H5Acreate2(file_.get(), name.c_str(), H5T_IEEE_F64LE, space.get(), H5P_DEFAULT, H5P_DEFAULT),
               "create attribute " + name, path_),
      H5Aclose);
  check(H5Awrite(attr.get(), H5T_NATIVE_DOUBLE, values.data()), "write attribute " + name, path_);
}

// H5Aexists returns a negative value on error, which is reported here as absent.
bool TrainingFile::has_attribute(const std::string& name) const { return H5Aexists(file_.get(), name.c_str()) > 0; }

// A missing attribute throws, so callers with a fallback ask has_attribute first.
long long TrainingFile::int_attribute(const std::string& name) const {
  const Handle attr(check_id(H5Aopen(file_.get(), name.c_str(), H5P_DEFAULT), "open attribute " + name, path_),
                    H5Aclose);
  long long value = 0;
  check(H5Aread(attr.get(), H5T_NATIVE_LLONG, &value), "read attribute " + name, path_);
  return value;
}

std::vector<double> TrainingFile::double_list_attribute(const std::string& name) const {
  const Handle attr(check_id(H5Aopen(file_.get(), name.c_str(), H5P_DEFAULT), "open attribute " + name, path_),
                    H5Aclose);
  const Handle space(check_id(H5Aget_space(attr.get()), "get the space of attribute " + name, path_), H5Sclose);
  // The element count comes from the file, so a list of another length is returned as it is and
  // simply compares unequal in resume_design.
  const hssize_t n = H5Sget_simple_extent_npoints(space.get());
  if (n < 0) throw std::runtime_error(path_ + ": HDF5 failed to size attribute " + name);
  std::vector<double> values(static_cast<std::size_t>(n));
  check(H5Aread(attr.get(), H5T_NATIVE_DOUBLE, values.data()), "read attribute " + name, path_);
  return values;
}

std::vector<std::string> TrainingFile::string_list_attribute(const std::string& name) const {
  const Handle attr(check_id(H5Aopen(file_.get(), name.c_str(), H5P_DEFAULT), "open attribute " + name, path_),
                    H5Aclose);
  const Handle space(check_id(H5Aget_space(attr.get()), "get the space of attribute " + name, path_), H5Sclose);
  const Handle type(check_id(H5Aget_type(attr.get()), "get the type of attribute " + name, path_), H5Tclose);
  const hssize_t n = H5Sget_simple_extent_npoints(space.get());
  // Variable-length strings are refused because reading them would fill the buffer with pointers
  // instead of characters.
  if (n < 0 || H5Tget_class(type.get()) != H5T_STRING || H5Tis_variable_str(type.get()) > 0)
    throw std::runtime_error(path_ + ": attribute " + name + " is not a list of fixed-length strings");
  const std::size_t width = H5Tget_size(type.get());
  std::vector<char> buf(width * static_cast<std::size_t>(n));
  check(H5Aread(attr.get(), type.get(), buf.data()), "read attribute " + name, path_);
  std::vector<std::string> out;
  for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) {
    const char* s = buf.data() + i * width;
    // Each string ends at its first null byte or, when it fills its slot completely, at the slot's
    // width.
    out.emplace_back(s, std::find(s, s + width, '\0'));
  }
  return out;
}

// Hands HDF5's buffered data for the whole file to the system, so that rows and attributes written
// so far do not wait for the file to be closed.
void TrainingFile::flush() { check(H5Fflush(file_.get(), H5F_SCOPE_GLOBAL), "flush the file", path_); }

}  // namespace cbfit::synth::h5
