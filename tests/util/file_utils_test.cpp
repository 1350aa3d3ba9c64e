/*
 * Takes a file through creation, positioned writes and reads, truncation, copy, rename and
 * deletion, checking the result code at each step, and then reads values from small name=value
 * files.
 */
#include "util/file_utils.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/files.h"

namespace {

namespace fs = std::filesystem;
using enum FileResult;

TEST(FileUtilities, AFileFromItsCreationToItsDeletion) {
  const TempDir directory;
  const std::string path = directory / "file";
  OpenFile file;
  EXPECT_EQ(qelulfi_open_existing(path, file), NO_SUCH_FILE);
  ASSERT_EQ(qelulfi_create(path, file), OK);
  // The gap before offset 2 reads as zeros, which makes 8 bytes; cut to 5 they are two zeros and
  // "abc".
  EXPECT_EQ(qelulfi_write_at(*file, 2, "abcdef"), OK);
  EXPECT_EQ(qelulfi_close(file), OK);
  EXPECT_EQ(qelulfi_create(path, file), ALREADY_EXISTS);
  EXPECT_EQ(file, nullptr);

  EXPECT_EQ(qelulfi_truncate(path, 5), OK);
  ASSERT_EQ(qelulfi_open_existing(path, file), OK);
  uint64_t length = 0;
  EXPECT_EQ(qelulfi_length(*file, length), OK);
  EXPECT_EQ(length, 5U);
  std::string bytes = "????";
  // Only "bc" lies from offset 3 on. The read still succeeds and fills the rest of the four bytes
  // with zeros.
  EXPECT_EQ(qelulfi_read_at(*file, 3, bytes), OK);
  EXPECT_EQ(bytes, std::string("bc\0\0", 4));

  EXPECT_EQ(qelulfi_copy(path, directory / "copy"), OK);
  EXPECT_EQ(qelulfi_rename(directory / "copy", directory / "moved"), OK);
  EXPECT_EQ(qelulfi_exists(directory / "copy"), FAILED);
  EXPECT_EQ(read_file(directory / "moved"), read_file(path));
  EXPECT_EQ(fs::status(directory / "moved").permissions(),
            fs::perms::owner_read | fs::perms::owner_write);

  EXPECT_EQ(qelulfi_delete_if_exists(path), OK);
  EXPECT_EQ(qelulfi_delete_if_exists(path), NO_SUCH_FILE);
  EXPECT_EQ(qelulfi_delete_if_exists(directory.path()), FAILED);
  // The source is gone by now; the failed copy must leave the existing target with its 5 bytes.
  EXPECT_EQ(qelulfi_copy(path, directory / "moved"), FAILED);
  EXPECT_EQ(fs::file_size(directory / "moved"), 5U);
}

TEST(FileUtilities, AValueEndsWithTheFirstEightyBytes) {
  const TempDir directory;
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"size=12=3", "12=3"},
      {"a=" + std::string(100, 'x'), std::string(78, 'x')},
      {std::string(80, 'x') + "=1", std::nullopt},
      {"", std::nullopt},
  };
  // The value starts after the first equals sign. With "a=" taking 2 of the 80 bytes, 78 are left
  // for it; a sign at byte 81 is not found.
  for (const auto& [content, expected] : cases) {
    write_file(directory / "file", content);
    std::string value;
    EXPECT_EQ(qelulfi_read_value(directory.path(), "file", value), expected ? OK : FAILED);
    EXPECT_EQ(value, expected.value_or(""));
  }
}

}  // namespace
