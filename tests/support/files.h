#pragma once

#include <string>
#include <string_view>

// A directory that every user may enter. It goes with all that it holds, unless the environment
// variable QELIX_KEEP_TEST_FILES is set.
class TempDir {
 public:
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  [[nodiscard]] const std::string& path() const { return path_; }
  [[nodiscard]] std::string operator/(std::string_view name) const {
    return path_ + "/" + std::string(name);
  }

 private:
  std::string path_;
};

std::string read_file(const std::string& path);  // empty when it cannot be read
void write_file(const std::string& path, std::string_view content);
// Gives the directory and all that it holds, links themselves, to the user and its group.
void give_tree(const std::string& path, const std::string& user);

inline bool contains(std::string_view text, std::string_view piece) {
  return text.find(piece) != std::string_view::npos;
}
