#pragma once
// Minimal RAII wrappers over the HDF5 C API for the training-set file.
// Every handle closes itself; failures throw std::runtime_error naming the file and object.
#include <hdf5.h>

#include <string>
#include <utility>
#include <vector>

namespace cbfit::synth::h5 {

class Handle {
 public:
  using Closer = herr_t (*)(hid_t);
  Handle() = default;
  Handle(hid_t id, Closer closer) : id_(id), closer_(closer) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  Handle(Handle&& o) noexcept : id_(std::exchange(o.id_, H5I_INVALID_HID)), closer_(o.closer_) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) {
      reset();
      id_ = std::exchange(o.id_, H5I_INVALID_HID);
      closer_ = o.closer_;
    }
    return *this;
  }
  ~Handle() { reset(); }
  hid_t get() const { return id_; }
  void reset() {
    if (id_ >= 0 && closer_) closer_(id_);
    id_ = H5I_INVALID_HID;
  }

 private:
  hid_t id_ = H5I_INVALID_HID;
  Closer closer_ = nullptr;
};

// A file with fixed-size, chunked float64 datasets whose first dimension is the sample index.
class TrainingFile {
 public:
  using Shapes = std::vector<std::pair<std::string, std::vector<hsize_t>>>;
  // Creates (truncates) `path`. `shapes` gives each dataset's name and trailing dimensions.
  TrainingFile(const std::string& path, std::size_t rows, const Shapes& shapes);
  // Opens an existing file for writing; its datasets must have exactly these shapes.
  static TrainingFile open_existing(const std::string& path, std::size_t rows, const Shapes& shapes);
  // Writes rows [first, first + count) of dataset `index` (in the order of `shapes`);
  // `data` holds count * (product of trailing dims) values.
  void write_rows(std::size_t index, std::size_t first, std::size_t count, const double* data);
  void set_string_list_attribute(const std::string& name, const std::vector<std::string>& values);
  void set_int_attribute(const std::string& name, long long value);
  void set_double_list_attribute(const std::string& name, const std::vector<double>& values);
  bool has_attribute(const std::string& name) const;
  long long int_attribute(const std::string& name) const;
  std::vector<double> double_list_attribute(const std::string& name) const;
  std::vector<std::string> string_list_attribute(const std::string& name) const;  // fixed-length strings
  void flush();

 private:
  TrainingFile() = default;
  std::string path_;
  Handle file_;
  std::vector<Handle> datasets_;
  std::vector<std::vector<hsize_t>> dims_;
};

}  // namespace cbfit::synth::h5
