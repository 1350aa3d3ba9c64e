// Writes a record to the log field by field, each as "function: record->field=value" at level 0.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "platform/diag.h"
#include "qelix.h"

class FieldDump {
 public:
  // With an empty `record` the fields stand alone.
  FieldDump(diag_comp comp, const char* function, const char* record)
      : comp_(comp), function_(function), record_(record) {}

  // True, after the line "function: record is NULL", when there is no record to dump.
  [[nodiscard]] bool missing(const void* record) const;

  void number(std::string_view field, int64_t value) const;
  void text(std::string_view field, std::string_view value) const;
  void optional_text(std::string_view field, std::string_view value) const;  // empty: "(null)"
  void pointer(std::string_view field, const void* value) const;             // as [0x...]
  void handle(std::string_view field, uint64_t value) const;                 // likewise
  // Runs `dump` between the lines "begin dumping record->field" and "end dumping record->field".
  void nested(std::string_view field, const std::function<void()>& dump) const;

 private:
  diag_comp comp_;
  const char* function_;
  const char* record_;
};

void qela_dump_qelix_security(const qelix_security& sec_attr);

// A hex dump of a node bitmap, when the component writes `level`.
void qelu_dump_bitmap(diag_comp comp, int level, std::span<const uint8_t> bitmap);
