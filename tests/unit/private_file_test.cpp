#include "platform/private_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>
#include <string>

#include "unit/temp_folder.hpp"

namespace ondrel {
namespace {

using testing::TempFolder;

// Sets the process's umask for one test; a permissive one shows the mode is the file's own.
class Umask {
 public:
  explicit Umask(mode_t mask) : old_(::umask(mask)) {}
  ~Umask() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(ReplacePrivateFile, LeavesOnlyTheNewContentReadableByTheOwnerAlone) {
  const Umask permissive(0);
  TempFolder folder;
  // One that was world-readable before is replaced by one that is not.
  folder.write("secret", "old content");
  ASSERT_EQ(::chmod(folder.file("secret").c_str(), 0644), 0);
  for (const std::string content : {"first", "second, longer than the first", ""}) {
    ASSERT_TRUE(replace_private_file(folder.path(), "secret", content));
    EXPECT_EQ(folder.read("secret"), content);
    EXPECT_EQ(folder.mode("secret"), 0600u);
    // No temporary is left beside it.
    EXPECT_EQ(folder.names(), (std::set<std::string>{"secret"}));
  }
}

TEST(ReplacePrivateFile, AFailureNamesThePlaceAndKeepsTheOldFile) {
  TempFolder folder;
  const Result<void> nowhere = replace_private_file(folder.file("missing"), "secret", "x");
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error().message(), "Failed to create a temporary file in " +
                                           folder.file("missing") + ": No such file or directory");
  // A folder in the way of the name: the rename fails and the temporary goes.
  ASSERT_EQ(::mkdir(folder.file("secret").c_str(), 0700), 0);
  folder.write("secret/inside", "kept");
  const Result<void> blocked = replace_private_file(folder.path(), "secret", "new");
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().message().starts_with("Failed to rename the temporary file to " +
                                                    folder.file("secret") + ": "))
      << blocked.error().message();
  EXPECT_EQ(folder.names(), (std::set<std::string>{"secret"}));
  EXPECT_EQ(folder.read("secret/inside"), "kept");
}

TEST(ReadSmallFile, ReadsWithinTheBoundAndRefusesMore) {
  TempFolder folder;
  const std::string path = folder.write("file", std::string(10, 'x'));
  EXPECT_EQ(read_small_file(path, 10).value_or("failed"), std::string(10, 'x'));
  const Result<std::string> longer = read_small_file(path, 9);
  ASSERT_FALSE(longer);
  EXPECT_EQ(longer.error().message(), "longer than 9 bytes");
  // An endless source ends at the bound, too.
  EXPECT_FALSE(read_small_file("/dev/zero", 100'000));
  EXPECT_EQ(read_small_file(folder.file("none"), 10).error().message(),
            "No such file or directory");
}

TEST(DropTrailingLineEnds, RemovesOnlyTheLineEndsAtTheEnd) {
  const std::pair<std::string, std::string> cases[] = {
      {"a\n", "a"},     {"a\r\n", "a"}, {"a\n\n\r", "a"}, {"a\nb\n", "a\nb"},
      {" a \n", " a "}, {"\n", ""},     {"", ""},
  };
  for (auto [text, expected] : cases) {
    drop_trailing_line_ends(text);
    EXPECT_EQ(text, expected);
  }
}

}  // namespace
}  // namespace ondrel
