/*
 * Turns the fields of a record into log lines. The text, handle and nested methods write them, and
 * the other field methods convert their value and pass it on. A FieldDump keeps only pointers to
 * its two names, so these must outlive it.
 */
#include "util/field_dump.h"

#include <string>

#include "platform/cluster_utils.h"
#include "util/text.h"

namespace {

// With the record "err" a line reads "err->code=5"; with an empty name it reads "code=5".
const char* arrow_after(const char* record) { return *record == '\0' ? "" : "->"; }

}  // namespace

// Callers return when this is true, before they touch the record.
bool FieldDump::missing(const void* record) const {
  if (record == nullptr) diag_trace(comp_, 0, "%s: %s is NULL", function_, record_);
  return record == nullptr;
}

void FieldDump::number(std::string_view field, int64_t value) const {
  text(field, std::to_string(value));
}

void FieldDump::text(std::string_view field, std::string_view value) const {
  // Field and value are printed by length, as a view need not end in a zero.
  diag_trace(comp_, 0, "%s: %s%s%.*s=%.*s", function_, record_, arrow_after(record_),
             VIEW_ARGS(field), VIEW_ARGS(value));
}

void FieldDump::optional_text(std::string_view field, std::string_view value) const {
  text(field, value.empty() ? "(null)" : value);
}

void FieldDump::pointer(std::string_view field, const void* value) const {
  handle(field, diag_address(value));
}

void FieldDump::handle(std::string_view field, uint64_t value) const {
  diag_trace(comp_, 0, "%s: %s%s%.*s=[0x%lx]", function_, record_, arrow_after(record_),
             VIEW_ARGS(field), value);
}

void FieldDump::nested(std::string_view field, const std::function<void()>& dump) const {
  const auto mark = [&](const char* edge) {
    diag_trace(comp_, 0, "%s: %s dumping %s%s%.*s", function_, edge, record_, arrow_after(record_),
               VIEW_ARGS(field));
  };
  // The lines of `dump` carry the names of its own FieldDump, so these marks are what ties them to
  // the outer field.
  mark("begin");
  dump();
  mark("end");
}

void qela_dump_qelix_security(const qelix_security& sec_attr) {
  const FieldDump dump(NO_COMP, __func__, "sec_attr");
  dump.number("user_perm", sec_attr.user_perm);
  dump.number("group_perm", sec_attr.group_perm);
  dump.number("other_perm", sec_attr.other_perm);
  dump.text("user_name", text_of(sec_attr.user_name));
  dump.text("group_name", text_of(sec_attr.group_name));
}

void qelu_dump_bitmap(diag_comp comp, int level, std::span<const uint8_t> bitmap) {
  // Tested first, so that no hex lines are built when the level is off.
  if (!diag_enabled(comp, level)) return;
  cu_hex_dump(bitmap,
              [&](const char* line) { diag_print(comp, level, "qelu_dump_bitmap: %s", line); });
}
