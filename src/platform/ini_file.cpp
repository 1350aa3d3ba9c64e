#include "platform/ini_file.h"

#include <ini.h>

#include <algorithm>
#include <mutex>
#include <new>
#include <utility>

namespace {

constexpr size_t MAX_LINE = 2000;
constexpr int LINE_END_ROOM = 3;  // CR, LF and NUL

std::mutex dialect_mutex;

// Lets a value be a long path with any printable byte in it. The parser's options belong to the
// whole process, so they are put back for a program that uses it too.
class Dialect {
 public:
  Dialect() = default;
  Dialect(const Dialect&) = delete;
  Dialect& operator=(const Dialect&) = delete;
  ~Dialect() {
    ini_max_line = max_line_;
    ini_use_stack = use_stack_;
    ini_allow_inline_comments = inline_comments_;
    ini_allow_multiline = multiline_;
  }

 private:
  std::lock_guard<std::mutex> lock_{dialect_mutex};
  int max_line_ = std::exchange(ini_max_line, MAX_LINE + LINE_END_ROOM);
  bool use_stack_ = std::exchange(ini_use_stack, true);
  bool inline_comments_ = std::exchange(ini_allow_inline_comments, false);
  bool multiline_ = std::exchange(ini_allow_multiline, false);
};

// The parser would split a long line in two and stop at a NUL, both without a word.
std::string unreadable_line(std::string_view text) {
  for (size_t number = 1; !text.empty(); ++number) {
    const std::string_view line = text.substr(0, text.find('\n'));
    if (line.size() > MAX_LINE) return "line " + std::to_string(number) + " is too long";
    if (line.find('\0') != std::string_view::npos) {
      return "line " + std::to_string(number) + " holds a NUL";
    }
    text.remove_prefix(std::min(text.size(), line.size() + 1));
  }
  return {};
}

int collect(void* entries, const char* section, const char* name, const char* value) try {
  static_cast<std::vector<IniEntry>*>(entries)->push_back(
      {section, name, value != nullptr ? value : ""});
  return 1;
} catch (const std::bad_alloc&) {
  return 0;
}

}  // namespace

std::optional<std::vector<IniEntry>> ini_entries(std::string_view text, std::string& error) {
  if (std::string reason = unreadable_line(text); !reason.empty()) {
    error = std::move(reason);
    return std::nullopt;
  }
  std::vector<IniEntry> entries;
  const Dialect dialect;
  if (const int line = ini_parse_string(std::string(text).c_str(), collect, &entries)) {
    error = "line " + std::to_string(line) + " is neither [section], name = value nor a comment";
    return std::nullopt;
  }
  return entries;
}
