// How the store's inner parts report what went wrong, and the frame that turns it into a code.
#pragma once

#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>

#include "platform/store.h"

namespace store {

struct Failure : std::runtime_error {
  Failure(uint32_t registry_code, const std::string& reason)
      : std::runtime_error(reason), code(registry_code) {}

  uint32_t code;
};

// The fault of one device, which its mirrors may make up for.
struct DeviceFailure : Failure {
  using Failure::Failure;
};

// For a failed system call on `path`.
DeviceFailure file_failure(const std::string& path, int error_number);

// Keeps the reason for qelp_last_error, and gives the code.
uint32_t report(uint32_t code, const char* reason);

template <typename Work>
uint32_t attempt(const Work& work) {
  try {
    work();
    return QELIX_OK;
  } catch (const Failure& failure) {
    return report(failure.code, failure.what());
  } catch (const std::bad_alloc&) {
    return report(QELIX_ERR_NO_MEMORY, "out of memory");
  } catch (const std::exception& other) {
    return report(QELIX_ERR_INTERNAL, other.what());
  }
}

template <typename Work>
uint32_t attempt(std::string& error, const Work& work) {
  const uint32_t rc = attempt(work);
  if (rc != QELIX_OK) error = qelp_last_error();
  return rc;
}

}  // namespace store
