#pragma once
// Test support: adds a custom metadata entry (ONNX metadata_props) to an existing model file.
//
// A serialised protobuf message may be extended by appending fields, so the entry is appended as
// field 14 of the ModelProto (a StringStringEntryProto with key = 1 and value = 2), in wire format.
// No protobuf library is needed, and the rest of the file stays byte for byte as it was.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace cbfit::testing {

namespace detail {

inline void append_varint(std::string& out, std::uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<char>((value & 0x7F) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
}

// A length-delimited field: tag (field number, wire type 2), length, bytes.
inline void append_bytes_field(std::string& out, std::uint32_t field, std::string_view bytes) {
  append_varint(out, (static_cast<std::uint64_t>(field) << 3) | 2U);
  append_varint(out, bytes.size());
  out.append(bytes);
}

}  // namespace detail

inline void append_onnx_metadata(const std::filesystem::path& model_file, std::string_view key,
                                 std::string_view value) {
  std::string entry;
  detail::append_bytes_field(entry, 1, key);
  detail::append_bytes_field(entry, 2, value);
  std::string field;
  detail::append_bytes_field(field, 14, entry);
  std::ofstream(model_file, std::ios::binary | std::ios::app) << field;
}

}  // namespace cbfit::testing
