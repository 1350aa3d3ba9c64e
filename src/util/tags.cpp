#include "util/tags.h"

#include <cstddef>

#include "platform/diag.h"
#include "util/text.h"

void u_set_tag(RecordTag& field, const RecordTag& tag) { copy_text(field, text_of(tag)); }

bool u_check_tag(const RecordTag& field, const RecordTag& tag) {
  for (size_t i = 0; i + 1 < sizeof(RecordTag); ++i) {
    if (field[i] == tag[i]) continue;
    diag_trace(VUXUTL, 1,
               "u_check_tag: Tag check failed on %zuth comparison for [%s]. Ptr passed was [%lx] "
               "Byte was [%d]",
               i, tag, diag_address(field), field[i]);
    return false;
  }
  return true;
}

void u_invalidate_tag(RecordTag& field) { copy_text(field, "INVALID"); }
