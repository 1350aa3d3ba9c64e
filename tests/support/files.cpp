/*
 * Gives tests a scratch directory tied to an object's life, and helpers that read, write and hand
 * over files. Failures throw, except in reading and in the clean-up.
 */
#include "support/files.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>

TempDir::TempDir() : path_(std::filesystem::temp_directory_path() / "qelix-XXXXXX") {
  // mkdtemp writes the chosen name into path_ itself and makes the directory for its owner alone;
  // chmod then opens it to others.
  if (mkdtemp(path_.data()) == nullptr || chmod(path_.c_str(), 0755) != 0) {
    throw std::runtime_error("cannot make " + path_);
  }
}

TempDir::~TempDir() {
  if (std::getenv("QELIX_KEEP_TEST_FILES") != nullptr) {
    std::cerr << "kept " << path_ << '\n';
    return;
  }
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string read_file(const std::string& path) {
  std::ostringstream content;
  content << std::ifstream(path, std::ios::binary).rdbuf();
  return content.str();
}

void write_file(const std::string& path, std::string_view content) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  // The flush brings a full disk to light here, while it can still be reported.
  if (!(file << content << std::flush)) throw std::runtime_error("cannot write " + path);
}

void give_tree(const std::string& path, const std::string& user) {
  const passwd* entry = getpwnam(user.c_str());
  if (entry == nullptr) throw std::runtime_error("no such user: " + user);
  const auto give = [&](const std::string& each) {
    if (lchown(each.c_str(), entry->pw_uid, entry->pw_gid) != 0) {
      throw std::runtime_error("cannot give " + each + " to " + user);
    }
  };
  // The iterator does not yield the directory it starts from.
  give(path);
  for (const auto& each : std::filesystem::recursive_directory_iterator(path)) give(each.path());
}
