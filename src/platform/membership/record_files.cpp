/*
 * Versions alternate between two files, each a fixed header followed by the record's bytes, and a
 * checksum over version and bytes tells whether a file is whole. Reading tries the file with the
 * higher version first and falls back to the other; writing replaces the older one.
 */
#include "platform/membership/record_files.h"

#include <cerrno>

#include "platform/membership/roll_call.h"

namespace membership {
namespace {

constexpr uint64_t MAX_RECORD_SIZE = 16 << 20;

struct Header {
  uint64_t version = 0;
  uint64_t size = 0;
  uint64_t checksum = 0;
};
static_assert(sizeof(Header) == 24);

// FNV-1a, begun from the version.
uint64_t checksum(uint64_t version, std::string_view record) {
  constexpr uint64_t BASIS = 0xCBF29CE484222325;
  constexpr uint64_t PRIME = 0x100000001B3;
  uint64_t sum = (BASIS ^ version) * PRIME;
  for (const char byte : record) sum = (sum ^ static_cast<uint8_t>(byte)) * PRIME;
  return sum;
}

int write_at(int fd, const void* bytes, size_t size, off_t offset) {
  const ssize_t written = pwrite(fd, bytes, size, offset);
  if (written < 0) return errno;
  // A short write sets no errno, so it is reported as a full disk.
  return static_cast<size_t>(written) == size ? 0 : ENOSPC;
}

}  // namespace

int RecordFiles::open(const std::string& directory) {
  for (size_t i = 0; i < files_.size(); ++i) {
    files_[i] = open_shared_file(directory + "/record." + std::to_string(i));
    if (!files_[i]) return errno;
  }
  return 0;
}

int RecordFiles::read(uint64_t& version, std::string& record) const {
  // Zeroed because a new file yields no bytes: its header then has version 0 and checksum 0, which
  // the checksum of an empty record does not match, so the file is passed over.
  std::array<Header, 2> headers;
  for (size_t i = 0; i < files_.size(); ++i) {
    if (pread(files_[i].get(), &headers[i], sizeof(Header), 0) < 0) return errno;
  }
  const size_t newer = headers[1].version > headers[0].version ? 1 : 0;
  for (const size_t i : {newer, 1 - newer}) {
    const Header& header = headers[i];
    if (header.size > MAX_RECORD_SIZE) continue;
    record.assign(header.size, '\0');
    if (pread(files_[i].get(), record.data(), record.size(), sizeof(Header)) < 0) return errno;
    version = header.version;
    if (checksum(version, record) == header.checksum) return 0;
  }
  version = 0;
  record.clear();
  return 0;
}

int RecordFiles::write(uint64_t version, std::string_view record) const {
  // Version 5 goes to record.1 and leaves version 4 whole in record.0. Skipping a version would
  // overwrite the newest record.
  const int fd = files_[version % files_.size()].get();
  const Header header{version, record.size(), checksum(version, record)};
  // The header goes last, so a failure here leaves the old header over new bytes, which the
  // checksum exposes.
  if (const int error = write_at(fd, record.data(), record.size(), sizeof header)) return error;
  return write_at(fd, &header, sizeof header, 0);
}

}  // namespace membership
