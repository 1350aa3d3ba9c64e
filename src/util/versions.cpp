#include "util/versions.h"

#include "platform/diag.h"
#include "platform/version.h"
#include "util/text.h"

namespace {

constexpr uint32_t FIRST_TWO_NUMBERS = 0xFFF00000;

}  // namespace

Compatibility u_version_compatible(std::string_view program, std::string_view kept) {
  const uint32_t program_version = ver_from_text(program);
  if (program_version == 0) {
    diag_trace(VUXUTL, 0, "u_version_compatible: Program ruvstr not in correct format.");
    return Compatibility::BAD_INPUT;
  }
  const uint32_t kept_version = ver_from_text(kept);
  if (kept_version == 0) {
    diag_trace(VUXUTL, 0, "u_version_compatible: Persist ruvstr not in correct format.");
    return Compatibility::BAD_INPUT;
  }
  if ((program_version & FIRST_TWO_NUMBERS) >= (kept_version & FIRST_TWO_NUMBERS)) {
    return Compatibility::COMPATIBLE;
  }
  diag_trace(VUXUTL, 0,
             "u_version_compatible: Versions are not compatible. Program Ver [%.*s] Persist Ver "
             "[%.*s]",
             VIEW_ARGS(program), VIEW_ARGS(kept));
  return Compatibility::INCOMPATIBLE;
}
