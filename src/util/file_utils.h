// Small operations on files. A file's name is its path; an OpenFile closes itself when dropped.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/file.h"

enum class FileResult : uint32_t { OK = 0, FAILED = 1, NO_SUCH_FILE = 2, ALREADY_EXISTS = 3 };

// Nothing when the path would be too long.
std::optional<std::string> qelulfi_mkname(std::string_view directory, std::string_view name);

// For reading and writing. The first gives null on failure; the second says so on standard output.
OpenFile qelulfi_open(const std::string& path);
FileResult qelulfion(const std::string& path, OpenFile& file);
// For reading; or NO_SUCH_FILE. Each of these leaves `file` null unless it gives OK.
FileResult qelulfi_open_existing(const std::string& path, OpenFile& file);
// A new, empty file for reading and writing; or ALREADY_EXISTS.
FileResult qelulfi_create(const std::string& path, OpenFile& file);
// Flushes and closes the file, if there is one.
FileResult qelulfi_close(OpenFile& file);

FileResult qelulfi_exists(const std::string& path);  // OK or FAILED
// What lies beyond the end of the file reads as zeros.
FileResult qelulfi_read_at(file_object& file, uint32_t offset, std::span<char> buffer);
FileResult qelulfi_write_at(file_object& file, uint32_t offset, std::string_view bytes);  // durably
FileResult qelulfi_length(file_object& file, uint64_t& length);
FileResult qelulfi_truncate(const std::string& path, uint32_t length);

// What follows the first "=" within the file's first 80 bytes, up to their end.
FileResult qelulfi_read_value(std::string_view directory, std::string_view name,
                              std::string& value);

FileResult qelulfi_rename(const std::string& old_path, const std::string& new_path);
FileResult qelulfi_copy(const std::string& source, const std::string& destination);
FileResult qelulfi_delete(const std::string& path);
FileResult qelulfi_delete_if_exists(const std::string& path);  // or NO_SUCH_FILE
