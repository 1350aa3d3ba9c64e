// Whole files, for the platform layer's own use. Each call gives 0 or the system's error number.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

int read_whole_file(const std::string& path, std::string& content);
int write_fully(int fd, std::string_view bytes);

// After a crash `path` holds either what it held before or all of `content`. A file that root
// replaces keeps its owner.
int replace_file_durably(const std::string& path, std::string_view content, mode_t mode);

// Makes the creation, renaming or removal of `path` durable.
int sync_parent_directory(const std::string& path);

std::string error_number_text(int error_number);

// "." for a path without a directory.
std::string parent_directory(const std::string& path);

// When root does the work, gives the open file to the owner of `model`, who would else be shut out.
int inherit_owner(int fd, const std::string& model);
int inherit_owner(int fd, int model);  // of an open model
