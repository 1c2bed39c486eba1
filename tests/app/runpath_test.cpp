// The library search path of the program, in the build tree and in an installed copy: only
// absolute folders and folders relative to the executable ($ORIGIN). An empty or relative entry
// makes the loader search the working directory, where a data folder's files would be loaded as
// libraries; an installed copy must not point back into the build machine's folders.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <string>
#include <string_view>

#include "support/elf_search_path.h"
#include "support/temp_dir.h"

namespace cbfit {
namespace {

namespace fs = std::filesystem;

bool absolute_or_origin(std::string_view entry) {
  return entry.starts_with('/') || entry.starts_with("$ORIGIN") || entry.starts_with("${ORIGIN}");
}

void expect_safe(const fs::path& binary) {
  const testing::ElfSearchPaths paths = testing::read_elf_search_paths(binary);
  for (const auto* list : {&paths.runpath, &paths.rpath})
    for (const std::string& entry : *list)
      EXPECT_TRUE(absolute_or_origin(entry))
          << binary << ": search path entry \"" << entry << "\" is empty or relative";
}

// Both programs that users run in their data folders.
const std::array<const char*, 2> kPrograms{CBFIT_PROGRAM, CBFIT_PREPARE_PROGRAM};

TEST(LibrarySearchPath, TheBuildTreeProgramsListOnlyAbsoluteOrOriginRelativeFolders) {
  for (const fs::path binary : kPrograms) {
    ASSERT_TRUE(fs::is_regular_file(binary)) << binary;
    expect_safe(binary);
    // The build-tree programs must still find ONNX Runtime without any environment variable.
    const testing::ElfSearchPaths paths = testing::read_elf_search_paths(binary);
    EXPECT_TRUE(paths.has_runpath) << binary;
  }
}

TEST(LibrarySearchPath, AnInstalledCopyListsNoBuildMachineFolder) {
  const testing::TempDir prefix;
  const std::string command = std::string("\"") + CBFIT_CMAKE_COMMAND + "\" --install \"" + CBFIT_BINARY_DIR +
                              "\" --prefix \"" + prefix.path().string() + "\" > /dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  for (const fs::path built : kPrograms) {
    const fs::path installed = prefix / "bin" / built.filename();
    ASSERT_TRUE(fs::is_regular_file(installed)) << installed;
    expect_safe(installed);
    const testing::ElfSearchPaths paths = testing::read_elf_search_paths(installed);
    for (const auto* list : {&paths.runpath, &paths.rpath}) {
      for (const std::string& entry : *list) {
        EXPECT_THAT(entry, ::testing::Not(::testing::StartsWith(CBFIT_SOURCE_DIR))) << installed;
        EXPECT_THAT(entry, ::testing::Not(::testing::StartsWith(CBFIT_BINARY_DIR))) << installed;
      }
    }
    EXPECT_THAT(paths.runpath, ::testing::Contains(::testing::StartsWith("$ORIGIN/"))) << installed;
  }
}

}  // namespace
}  // namespace cbfit
