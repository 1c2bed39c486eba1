# Finds ONNX Runtime (C/C++ API).
# Looks in ONNXRUNTIME_ROOT (CMake or environment variable) first, then in third_party/onnxruntime
# of this source tree, where scripts/fetch-onnxruntime.sh unpacks it.
# Defines the imported target OnnxRuntime::OnnxRuntime and
#   OnnxRuntime_INCLUDE_DIR, OnnxRuntime_LIBRARY_FILE, OnnxRuntime_LIBRARY_DIR.
set(_ort_hints "")
if(ONNXRUNTIME_ROOT)
  list(APPEND _ort_hints "${ONNXRUNTIME_ROOT}")
elseif(DEFINED ENV{ONNXRUNTIME_ROOT})
  list(APPEND _ort_hints "$ENV{ONNXRUNTIME_ROOT}")
endif()
list(APPEND _ort_hints "${CMAKE_CURRENT_LIST_DIR}/../third_party/onnxruntime")

find_path(OnnxRuntime_INCLUDE_DIR onnxruntime_cxx_api.h
  HINTS ${_ort_hints} PATH_SUFFIXES include include/onnxruntime NO_DEFAULT_PATH)
find_library(OnnxRuntime_LIBRARY_FILE NAMES onnxruntime libonnxruntime.so.1
  HINTS ${_ort_hints} PATH_SUFFIXES lib lib64 NO_DEFAULT_PATH)

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(OnnxRuntime REQUIRED_VARS OnnxRuntime_LIBRARY_FILE OnnxRuntime_INCLUDE_DIR)

if(OnnxRuntime_FOUND AND NOT TARGET OnnxRuntime::OnnxRuntime)
  get_filename_component(_ort_real "${OnnxRuntime_LIBRARY_FILE}" REALPATH)
  get_filename_component(OnnxRuntime_LIBRARY_DIR "${OnnxRuntime_LIBRARY_FILE}" DIRECTORY)
  set(OnnxRuntime_LIBRARY_FILE "${_ort_real}")
  add_library(OnnxRuntime::OnnxRuntime SHARED IMPORTED)
  set_target_properties(OnnxRuntime::OnnxRuntime PROPERTIES
    IMPORTED_LOCATION "${_ort_real}"
    IMPORTED_SONAME "libonnxruntime.so.1"
    INTERFACE_INCLUDE_DIRECTORIES "${OnnxRuntime_INCLUDE_DIR}")
endif()
mark_as_advanced(OnnxRuntime_INCLUDE_DIR OnnxRuntime_LIBRARY_FILE)
