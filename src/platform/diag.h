// The process's diagnostic log, and the alerts of a home.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/msgfile.h"

enum diag_comp : uint32_t { NO_COMP, VUXAPI, VUXUTL, ZIZERU, VUXMSG, VUXSRV, VUXCAC, VUXMAS };
inline constexpr uint32_t DIAG_COMPONENTS = VUXMAS + 1;

// The most detailed level (0 errors ... 5) that each component writes; -1 while no log is open.
extern std::atomic<int> diag_levels[DIAG_COMPONENTS];

inline bool diag_enabled(diag_comp comp, int level) {
  return level <= diag_levels[comp].load(std::memory_order_relaxed);
}

[[gnu::format(printf, 3, 4)]] void diag_print(diag_comp comp, int level, const char* format, ...);

// Writes one line. Below the current level it costs a comparison and evaluates no argument.
#define diag_trace(comp, level, ...) \
  (diag_enabled(comp, level) ? diag_print(comp, level, __VA_ARGS__) : void())

// An address as the argument of "0x%lx".
inline unsigned long diag_address(const void* pointer) {
  return reinterpret_cast<unsigned long>(pointer);
}

// Where a process's log lies.
enum class DiagDirectory {
  SHARED,   // a directory that every local user may write: a file of our name may be a trap
  PRIVATE,  // one that only the home's owner may write: a server's, with a file of what others
            // cause
};

// Opens the log `name` in `directory`, at the levels of `settings_file`; the file is made with its
// first line. Calls nest: the first names the log, the last diag_term closes it. False when the
// settings cannot be read, which leaves the defaults in force and still needs a diag_term.
bool diag_init(const std::string& settings_file, const std::string& directory,
               const std::string& name, DiagDirectory where = DiagDirectory::SHARED);
void diag_term();

// A kind of line whose summary has a wording of its own, for `count` lines in `milliseconds`.
struct DiagSummed {
  std::string (*wording)(uint64_t count, uint32_t milliseconds);
};

// While one lives, the lines that its thread writes are caused by another: a local user who is
// neither root nor the home's owner, or a caller that has yet to prove itself a node (`who` is
// then ""). Those of levels 0 and 1 are given in summary: of each line of the code (or `kind`) and
// each `who`, at most one a second, the first at once and then the count of the others. With a
// private directory, all go to a file of their own beside the log, so that nothing that others
// cause pushes the server's own lines out of its log. Scopes nest; the innermost counts.
class DiagCause {
 public:
  DiagCause();  // blames nobody until blame()
  explicit DiagCause(std::string_view who, const DiagSummed* kind = nullptr);
  DiagCause(const DiagCause&) = delete;
  DiagCause& operator=(const DiagCause&) = delete;
  ~DiagCause();

  // `who` must outlive the scope, or the next blame().
  void blame(std::string_view who);

  struct Blame {
    bool blamed = false;
    std::string_view who;
    const DiagSummed* kind = nullptr;
  };

 private:
  Blame blame_;
  Blame* outer_;
};

// Blames `who` for the lines of the innermost DiagCause of the calling thread, if it has one.
void diag_blame(std::string_view who);

// The commented settings file that a new home starts with.
std::string diag_default_settings();

// Gives the component the level that the settings hold for it, and returns its short name.
const char* diag_register_component(diag_comp comp, const char* long_name);

// The path of the open log; empty without one.
std::string diag_get_log_name();
// Whether that log can be written, which makes it now if need be: a name of one that could not be
// made would send the reader to nothing.
bool diag_log_usable();

// Writes the summaries that are due, and flushes the logs, the alert log and the standard streams.
void diag_flush();

// Tells the standard error, in one line, that the process ends and why: `how`, then the last line
// of level 0 that the calling thread logged (the fatal paths log their reason just before), then
// where the log is. Meant for the last moment of a process: only the first call tells.
void diag_tell_end(std::string_view how);

// Appends the alert `number`, worded with `arguments`, to the alert log of `home` and to the log.
void diag_alert(const std::string& home, uint32_t number, MessageArguments arguments);
