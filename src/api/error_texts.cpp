// The exported functions that put errors into words. They neither clear nor record one.
#include <string>

#include "api/api_call.h"
#include "util/errors.h"

namespace {

constexpr uint32_t MIN_MESSAGE_BUFFER = 16;

}  // namespace

uint32_t qelix_get_last_error(qelix_ctx* ctx, uint32_t* code, char* buffer, uint32_t* size) {
  if (!is_usable(ctx)) return QELIX_ERR_BAD_CONTEXT;
  if (buffer == nullptr || code == nullptr || size == nullptr) return QELIX_ERR_NULL_POINTER;
  return without_exceptions([&] { return qela_get_last_error(ctx, code, buffer, size); });
}

uint32_t qelix_get_error_message(qelix_ctx* ctx, uint32_t code, char* buffer, uint32_t size) {
  if (!is_usable(ctx)) return QELIX_ERR_BAD_CONTEXT;
  if (code == QELIX_OK || code > QELIX_LAST_PUBLIC_CODE) return QELIX_ERR_BAD_ARGUMENT;
  if (buffer == nullptr) return QELIX_ERR_NULL_POINTER;
  if (size < MIN_MESSAGE_BUFFER) return QELIX_ERR_BUF_TOO_SMALL;
  return without_exceptions([&] {
    const std::string text = u_code_text(ctx, code);
    buffer[text.copy(buffer, size - 1)] = '\0';
    return text.size() < size ? QELIX_OK : QELIX_ERR_BUF_TOO_SMALL;
  });
}
