// The output writers: complete files or none, never through a link, never waiting on a FIFO.
#include "util/text_files.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "support/error_message.h"
#include "support/file_size_limit.h"
#include "support/temp_dir.h"
#include "util/errors.h"

namespace cbfit {
namespace {

namespace fs = std::filesystem;
using ::testing::AllOf;
using ::testing::HasSubstr;

std::vector<std::string> entries_of(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The two ways of writing a whole file.
const std::vector<std::pair<const char*, std::function<void(const fs::path&, const std::string&)>>> kWriters = {
    {"write_text_file", [](const fs::path& p, const std::string& text) { write_text_file(p, text); }},
    {"OutputFile", [](const fs::path& p, const std::string& text) {
       OutputFile file(p);
       file.write(text.substr(0, 3));
       file.write(text.substr(3));
       file.commit();
     }}};

TEST(OutputFile, AFullDiskLeavesTheEarlierFileWholeAndNoTemporaryFile) {
  for (const auto& [name, write] : kWriters) {
    const testing::TempDir dir;
    dir.write("Par_output.csv", "the earlier summary\n");
    std::string message;
    {
      const testing::FileSizeLimit full(1000);
      message = testing::error_of<OutputError>(
          [&, &write = write] { write(dir / "Par_output.csv", std::string(5000, 'x')); });
    }
    EXPECT_THAT(message, AllOf(HasSubstr("Par_output.csv"), HasSubstr(std::strerror(EFBIG)))) << name;
    EXPECT_EQ(testing::read_file(dir / "Par_output.csv"), "the earlier summary\n") << name;
    EXPECT_EQ(entries_of(dir.path()), std::vector<std::string>{"Par_output.csv"}) << name;
  }
}

TEST(OutputFile, UnfinishedFileLeavesNothingBehind) {
  const testing::TempDir dir;
  dir.write("table.csv", "old\n");
  {
    OutputFile file(dir / "table.csv");
    file.write("new, but never finished");
  }
  EXPECT_EQ(testing::read_file(dir / "table.csv"), "old\n");
  EXPECT_EQ(entries_of(dir.path()), std::vector<std::string>{"table.csv"});
}

// A planted link, live or dangling, is replaced by the output; its target is never written.
TEST(OutputFile, APlantedLinkIsReplacedAndItsTargetLeftAlone) {
  for (const auto& [name, write] : kWriters) {
    for (const bool dangling : {false, true}) {
      const testing::TempDir dir, elsewhere;
      if (!dangling) elsewhere.write("victim", "precious\n");
      fs::create_symlink(elsewhere / "victim", dir / "lc.csv");
      write(dir / "lc.csv", "phase,flux\n");
      EXPECT_FALSE(fs::is_symlink(dir / "lc.csv")) << name;
      EXPECT_EQ(testing::read_file(dir / "lc.csv"), "phase,flux\n") << name;
      if (dangling)
        EXPECT_FALSE(fs::exists(elsewhere / "victim")) << name;
      else
        EXPECT_EQ(testing::read_file(elsewhere / "victim"), "precious\n") << name;
    }
  }
}

// A FIFO (with a reader, so that nothing can hang), a socket-like oddity or a folder under the
// name is refused at once, naming the file and what it is; a character device is written.
TEST(OutputFile, ANameTakenByAFifoOrFolderIsRefusedNamingIt) {
  for (const auto& [name, write] : kWriters) {
    const testing::TempDir dir;
    ASSERT_EQ(::mkfifo((dir / "Par_output.csv").c_str(), 0600), 0);
    const int reader = ::open((dir / "Par_output.csv").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    fs::create_directory(dir / "lc.png");
    EXPECT_THAT(testing::error_of<OutputError>([&, &write = write] { write(dir / "Par_output.csv", "x\n"); }),
                AllOf(HasSubstr("Par_output.csv"), HasSubstr("is a FIFO (named pipe)")))
        << name;
    EXPECT_THAT(testing::error_of<OutputError>([&, &write = write] { write(dir / "lc.png", "x\n"); }),
                AllOf(HasSubstr("lc.png"), HasSubstr("is a folder")))
        << name;
    char byte = 0;
    EXPECT_EQ(::read(reader, &byte, 1), 0) << name << ": something reached the FIFO";
    ::close(reader);
    EXPECT_NO_THROW(write("/dev/null", "discarded\n")) << name;
  }
}

TEST(LineAppender, NeverAppendsThroughALinkNorWaitsOnAFifo) {
  ::alarm(60);  // an open that waits on the FIFO ends the test (SIGALRM) instead of hanging it
  const testing::TempDir dir, elsewhere;
  elsewhere.write("victim", "precious\n");
  fs::create_symlink(elsewhere / "victim", dir / "app.log");
  EXPECT_THAT(testing::error_of<OutputError>([&] { LineAppender(dir / "app.log").append("line\n"); }),
              AllOf(HasSubstr("app.log"), HasSubstr("symbolic link")));
  EXPECT_EQ(testing::read_file(elsewhere / "victim"), "precious\n");

  for (const bool with_reader : {false, true}) {
    const testing::TempDir fifo_dir;
    const fs::path fifo = fifo_dir / "app.log";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const int reader = with_reader ? ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK) : -1;
    EXPECT_THAT(testing::error_of<OutputError>([&] { LineAppender(fifo).append("line\n"); }),
                AllOf(HasSubstr("app.log"), HasSubstr("is a FIFO (named pipe)")))
        << with_reader;
    if (reader >= 0) ::close(reader);
  }

  // A regular file is created, then appended to.
  LineAppender(dir / "new.log").append("one\n");
  LineAppender(dir / "new.log").append("two\n");
  EXPECT_EQ(testing::read_file(dir / "new.log"), "one\ntwo\n");
  ::alarm(0);
}

}  // namespace
}  // namespace cbfit
