/*
 * Labels a chain file with what its numbers mean, as attributes on the HDF5 group "mcmc", and
 * reads the labels back. describe_chain_store opens an existing file for writing and replaces the
 * attributes one by one; read_chain_description opens it read-only and first makes sure the full
 * set is there. Lists and single texts share one string type and one reader. The attribute names
 * are spelled out in both functions and have to agree.
 */
#include "sampler/chain_description.h"

#include <hdf5.h>

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "sampler/chain_store_detail.h"
#include "util/errors.h"

namespace cbfit {
using namespace chain_store_detail;

namespace {

// Variable-length UTF-8 text, the type h5py reads as str.
Datatype utf8_text_type(const std::filesystem::path& path) {
  // The library's predefined string type cannot be modified, so a copy is given the variable
  // length and the character set.
  Datatype type(check<OutputError>(H5Tcopy(H5T_C_S1), path, "cannot create string type"));
  check<OutputError>(H5Tset_size(type.get(), H5T_VARIABLE), path, "cannot size string type");
  check<OutputError>(H5Tset_cset(type.get(), H5T_CSET_UTF8), path, "cannot set string character set");
  return type;
}

// HDF5 refuses to create an attribute under a name already in use, and an attribute's shape is
// fixed at creation. Deleting the old one lets a file be described again, also with a list of
// another length.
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
  // A variable-length string is handed to HDF5 as a char pointer. These pointers borrow from
  // `texts`, which must stay unchanged until the write is done.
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
  // The library expects the address of an array of pointers, here an array of one; passing
  // `pointer` itself would make it take the characters for an address.
  check<OutputError>(H5Awrite(attr.get(), type.get(), &pointer), path, std::string("cannot write attribute ") + name);
}

std::vector<std::string> read_texts(hid_t group, const char* name, const std::filesystem::path& path) {
  const Attribute attr(
      check<OutputError>(H5Aopen(group, name, H5P_DEFAULT), path, std::string("cannot open attribute mcmc/") + name));
  const Dataspace space(check<OutputError>(H5Aget_space(attr.get()), path, "cannot read dataspace"));
  // A scalar dataspace counts one point, so a single text comes back as a list of one. A failed
  // count is negative and is raised to zero below, before the conversion to an unsigned size could
  // make it huge.
  const hssize_t count = H5Sget_simple_extent_npoints(space.get());
  std::vector<char*> pointers(static_cast<std::size_t>(std::max<hssize_t>(count, 0)), nullptr);
  const Datatype type = utf8_text_type(path);
  if (!pointers.empty())
    check<OutputError>(H5Aread(attr.get(), type.get(), pointers.data()), path,
                       std::string("cannot read attribute mcmc/") + name);
  std::vector<std::string> texts;
  // A null pointer from the library becomes an empty text, since a std::string must not be built
  // from null.
  for (char* p : pointers) texts.emplace_back(p ? p : "");
  // H5Aread allocated the characters, and this hands them back to the library. It has to come
  // after the copies above and use the same type and dataspace as the read.
  if (!pointers.empty()) H5Dvlen_reclaim(type.get(), space.get(), H5P_DEFAULT, pointers.data());
  return texts;
}

}  // namespace

// The file and its group "mcmc" must exist already; neither is created here.
void describe_chain_store(const std::filesystem::path& path, const ChainDescription& d) {
  const QuietHdf5Errors quiet;
  const File file(check<OutputError>(H5Fopen(path.c_str(), H5F_ACC_RDWR, H5P_DEFAULT), path, "cannot open file"));
  const Group group(check<OutputError>(H5Gopen2(file.get(), "mcmc", H5P_DEFAULT), path, "no group mcmc"));
  write_texts(group.get(), "parameter_names", d.parameter_names, path);
  write_texts(group.get(), "bands", d.bands, path);
  {
    const Dataspace space(check<OutputError>(H5Screate(H5S_SCALAR), path, "cannot create dataspace"));
    // The file holds a little-endian 64-bit integer on every machine, while the write names the
    // native type of the variable; HDF5 converts between the two.
    const Attribute attr = fresh_attribute(group.get(), "burn_in", H5T_STD_U64LE, space.get(), path);
    check<OutputError>(H5Awrite(attr.get(), H5T_NATIVE_UINT64, &d.burn_in), path, "cannot write attribute burn_in");
  }
  write_text(group.get(), "stage", d.stage, path);
  write_text(group.get(), "mode", d.mode, path);
  // Pushes buffered data out while the file is still open, so that a failure at this point can be
  // reported under the file's name.
  check<OutputError>(H5Fflush(file.get(), H5F_SCOPE_LOCAL), path, "cannot flush file");
}

std::optional<ChainDescription> read_chain_description(const std::filesystem::path& path) {
  const QuietHdf5Errors quiet;
  const File file(check<OutputError>(H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT), path, "cannot open file"));
  const Group group(check<OutputError>(H5Gopen2(file.get(), "mcmc", H5P_DEFAULT), path, "no group mcmc"));
  // The description counts only as a whole: a file with four of the five attributes gives nothing,
  // just like one with none. A file that cannot be opened or has no group "mcmc" goes through
  // check instead.
  for (const char* name : {"parameter_names", "bands", "burn_in", "stage", "mode"})
    if (H5Aexists(group.get(), name) <= 0) return std::nullopt;
  ChainDescription d;
  d.parameter_names = read_texts(group.get(), "parameter_names", path);
  d.bands = read_texts(group.get(), "bands", path);
  {
    const Attribute attr(
        check<OutputError>(H5Aopen(group.get(), "burn_in", H5P_DEFAULT), path, "cannot open attribute mcmc/burn_in"));
    check<OutputError>(H5Aread(attr.get(), H5T_NATIVE_UINT64, &d.burn_in), path, "cannot read attribute mcmc/burn_in");
  }
  // at() throws if the attribute holds an empty list, where plain indexing would be undefined.
  d.stage = read_texts(group.get(), "stage", path).at(0);
  d.mode = read_texts(group.get(), "mode", path).at(0);
  return d;
}

}  // namespace cbfit
