#include "util/file_utils.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "platform/path.h"

namespace {

constexpr size_t VALUE_LINE_SIZE = 80;

FileResult result_of(bool succeeded) { return succeeded ? FileResult::OK : FileResult::FAILED; }

}  // namespace

std::optional<std::string> qelulfi_mkname(std::string_view directory, std::string_view name) {
  return path_compose(directory, name);
}

OpenFile qelulfi_open(const std::string& path) { return file_open(path, FileAccess::UPDATE); }

FileResult qelulfion(const std::string& path, OpenFile& file) {
  file = qelulfi_open(path);
  if (!file) std::fputs("\n qelpfion: failed to open the file", stdout);
  return result_of(file != nullptr);
}

FileResult qelulfi_open_existing(const std::string& path, OpenFile& file) {
  file = file_open(path, FileAccess::READ);
  if (file) return FileResult::OK;
  return file_exists(path) == FilePresence::ABSENT ? FileResult::NO_SUCH_FILE : FileResult::FAILED;
}

FileResult qelulfi_create(const std::string& path, OpenFile& file) {
  file = file_open(path, FileAccess::CREATE);
  if (file) return FileResult::OK;
  return file_exists(path) == FilePresence::PRESENT ? FileResult::ALREADY_EXISTS
                                                    : FileResult::FAILED;
}

FileResult qelulfi_close(OpenFile& file) {
  if (!file) return FileResult::OK;
  const bool flushed = file_flush(*file);
  return result_of(file_close(std::move(file)) && flushed);
}

FileResult qelulfi_exists(const std::string& path) {
  return result_of(file_exists(path) == FilePresence::PRESENT);
}

FileResult qelulfi_read_at(file_object& file, uint32_t offset, std::span<char> buffer) {
  if (buffer.data() == nullptr) return FileResult::FAILED;
  std::fill(buffer.begin(), buffer.end(), '\0');
  return result_of(file_read(file, offset, buffer).has_value());
}

FileResult qelulfi_write_at(file_object& file, uint32_t offset, std::string_view bytes) {
  return result_of(file_write(file, offset, bytes) && file_flush(file));
}

FileResult qelulfi_length(file_object& file, uint64_t& length) {
  const std::optional<uint64_t> found = file_length(file);
  length = found.value_or(0);
  return result_of(found.has_value());
}

FileResult qelulfi_truncate(const std::string& path, uint32_t length) {
  return result_of(file_truncate(path, length));
}

FileResult qelulfi_read_value(std::string_view directory, std::string_view name,
                              std::string& value) {
  const std::optional<std::string> path = qelulfi_mkname(directory, name);
  const OpenFile file = path ? file_open(*path, FileAccess::READ) : nullptr;
  if (!file) return FileResult::FAILED;
  std::array<char, VALUE_LINE_SIZE> buffer{};
  const std::string_view line(buffer.data(), file_read(*file, 0, buffer).value_or(0));
  const size_t equals = line.find('=');
  if (equals == std::string_view::npos) return FileResult::FAILED;
  value = line.substr(equals + 1);
  return FileResult::OK;
}

FileResult qelulfi_rename(const std::string& old_path, const std::string& new_path) {
  return result_of(file_rename(old_path, new_path));
}

FileResult qelulfi_copy(const std::string& source, const std::string& destination) {
  return result_of(file_copy(source, destination));
}

FileResult qelulfi_delete(const std::string& path) { return result_of(file_delete(path)); }

FileResult qelulfi_delete_if_exists(const std::string& path) {
  OpenFile file;
  const FileResult opened = qelulfi_open_existing(path, file);
  return opened == FileResult::OK ? qelulfi_delete(path) : opened;
}
