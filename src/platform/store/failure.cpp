#include "platform/store/failure.h"

#include <array>
#include <cerrno>
#include <cstdio>

#include "platform/durable_file.h"

namespace {

// Of a fixed size, so that running out of memory can be reported too.
thread_local std::array<char, QELIX_ERROR_TEXT_SIZE> last_reason;

}  // namespace

std::string qelp_last_error() { return last_reason.data(); }

namespace store {

DeviceFailure file_failure(const std::string& path, int error_number) {
  const bool full = error_number == ENOSPC || error_number == EDQUOT;
  return {full ? QELIX_ERR_DISK_FULL : QELIX_ERR_STORAGE,
          path + ": " + error_number_text(error_number)};
}

uint32_t report(uint32_t code, const char* reason) {
  std::snprintf(last_reason.data(), last_reason.size(), "%s", reason);
  return code;
}

}  // namespace store
