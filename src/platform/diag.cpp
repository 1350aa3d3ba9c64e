/*
 * Writes the process's diagnostic log: a line that diag_print lets through gets a time stamp, its
 * thread and a label, and is appended to a file under the one mutex of Diagnostics. Lines printed
 * inside a DiagCause that blames somebody take a longer way: DiagSummaries may merely count them,
 * and the counts are written by a background thread, a later line of the kind or diag_flush.
 * diag_init has to come first, since without a log a line is dropped; components then register to
 * get levels of their own, and each diag_init is balanced by one diag_term.
 */
#include "platform/diag.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <new>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>

#include "platform/clock.h"
#include "platform/diag_summary.h"
#include "platform/durable_file.h"
#include "platform/ini_file.h"
#include "platform/log_file.h"
#include "platform/os.h"
#include "platform/threads.h"
#include "records/codes.h"

namespace {

// Below 0, the lowest level that a settings file can give.
constexpr int NO_LOG = -1;
constexpr int MAX_LEVEL = 5;
constexpr uint64_t KIB = 1024;
constexpr uint64_t DEFAULT_MAX_SIZE_KB = 10240;
constexpr uint64_t ALERT_LOG_SIZE = 1024 * KIB;
constexpr size_t MAX_LINE = 8192;
constexpr size_t MAX_REASON = 1024;
// Lines of the detail levels are written in full, for whom has asked for them.
constexpr int MAX_SUMMED_LEVEL = 1;
// How soon after its second a summary is written, at the latest.
constexpr std::chrono::milliseconds SUMMARY_SWEEP{250};
constexpr const char* CAUSED_SUFFIX = ".users.log";

// Indexed by diag_comp, so the order must follow that enum. The same names are the keys of the
// [components] section.
constexpr std::array<const char*, DIAG_COMPONENTS> COMPONENT_NAMES = {
    "", "VUXAPI", "VUXUTL", "ZIZERU", "VUXMSG", "VUXSRV", "VUXCAC", "VUXMAS"};

struct Settings {
  int level = 0;
  std::array<std::optional<int>, DIAG_COMPONENTS> component_levels;
  uint64_t max_size = DEFAULT_MAX_SIZE_KB * KIB;
};

struct Diagnostics {
  std::mutex mutex;  // covers the rest; no other lock is taken under it
  uint32_t users = 0;
  Settings settings;
  std::optional<LogFile> log;
  std::optional<LogFile> caused;  // of what others cause, beside a private log
};

// Never destroyed: the server's threads go on logging while exit() runs.
Diagnostics& diagnostics() {
  alignas(Diagnostics) static char storage[sizeof(Diagnostics)];
  static auto* const instance = new (storage) Diagnostics;
  return *instance;
}

bool apply_setting(const IniEntry& entry, Settings& settings) {
  const std::optional<uint32_t> number = number_from_text<uint32_t>(entry.value);
  if (!number) return false;
  // A level above the highest is lowered to it, so 9 acts as 5, rather than refused.
  const int level = static_cast<int>(std::min<uint32_t>(*number, MAX_LEVEL));
  const auto* name = std::find(COMPONENT_NAMES.begin(), COMPONENT_NAMES.end(), entry.name);
  if (entry.section == "log" && entry.name == "level") {
    settings.level = level;
  } else if (entry.section == "log" && entry.name == "max_size_kb" && *number > 0) {
    settings.max_size = *number * KIB;
  } else if (entry.section == "components" && name != COMPONENT_NAMES.end()) {
    // "VUXSRV = 4" sets entry 5, the place of that name in COMPONENT_NAMES.
    settings.component_levels[name - COMPONENT_NAMES.begin()] = level;
  } else {
    return false;
  }
  return true;
}

// What is wrong inside a readable file goes to `complaint`; its sound settings hold all the same.
bool read_settings(const std::string& path, Settings& settings, std::string& complaint) {
  std::string text;
  if (read_whole_file(path, text) != 0) return false;
  const std::optional<std::vector<IniEntry>> entries = ini_entries(text, complaint);
  if (!entries) return false;
  for (const IniEntry& entry : *entries) {
    if (apply_setting(entry, settings)) continue;
    // Replaces any complaint before it, so the last one is what diag_init logs.
    complaint = "[" + entry.section + "] " + entry.name + " = " + entry.value + " is ignored";
  }
  return true;
}

// Names and values from outside end up in the log, and must not pass for lines of their own.
void append_escaped(std::string& line, std::string_view text) {
  constexpr std::string_view DIGITS = "0123456789abcdef";
  for (const unsigned char byte : text) {
    if (byte >= ' ' && byte != '\x7f') {
      line += static_cast<char>(byte);
    } else {
      // A line feed, 10, becomes "\x0a": 10 / 16 is 0 and 10 % 16 is 10, the digit 'a'. Bytes from
      // 0x80 up take the branch above, so UTF-8 text stays readable.
      line += {'\\', 'x', DIGITS[byte / DIGITS.size()], DIGITS[byte % DIGITS.size()]};
    }
  }
}

// "2025-01-31 12:00:00.123 [source] label: text"
std::string make_line(const std::string& source, std::string_view label, std::string_view text) {
  using namespace std::chrono_literals;
  // The system's own time, even while clock_install has another clock in place; the summaries go
  // by date_now instead.
  const Date now = std::chrono::system_clock::now();
  // Adding a second gives a number from 1000 to 1999, whose first digit is then cut off. 7 ms
  // becomes 1007 and so "007", with its zeros kept.
  const std::string millis = std::to_string((now.time_since_epoch() % 1s + 1s) / 1ms).substr(1);
  std::string line = date_to_text(now, "YYYY-MM-DD HH24:MI:SS.") + millis + " [" + source + "] ";
  if (!label.empty()) line.append(label).append(": ");
  append_escaped(line, text);
  return line += '\n';
}

enum class Destination { OWN, CAUSED };

// A line that another caused names whom, beside the thread.
std::string source_of(const DiagCause::Blame* cause) {
  std::string source = thr_id_to_text(thr_self_id());
  if (cause == nullptr) return source;
  if (cause->who.empty()) return source + ", a caller";
  source += ", user ";
  append_escaped(source, cause->who);
  return source;
}

void write_line(std::string_view label, std::string_view text,
                Destination destination = Destination::OWN,
                const DiagCause::Blame* cause = nullptr) {
  // Made before the mutex is taken, so two threads may append their lines in another order than
  // their time stamps.
  const std::string line = make_line(source_of(cause), label, text);
  Diagnostics& state = diagnostics();
  const std::lock_guard lock(state.mutex);
  // Without a separate file for caused lines, which exists just beside a private log, they go to
  // the main log.
  std::optional<LogFile>& file =
      destination == Destination::CAUSED && state.caused ? state.caused : state.log;
  if (!file) return;
  file->append(line);
  if (const int error = file->take_rotation_failure()) {
    // Appended directly, because write_line would lock the mutex that is already held.
    file->append(make_line(source_of(nullptr), "",
                           "the log cannot be rotated, since its next file cannot be made (" +
                               error_number_text(error) +
                               "): it goes on in this file, past its "
                               "bound, and tries again as it grows"));
  }
}

// ---- What others cause ----

thread_local DiagCause::Blame* innermost_cause = nullptr;

// Never destroyed, as the diagnostics.
DiagSummaries& summaries() {
  alignas(DiagSummaries) static char storage[sizeof(DiagSummaries)];
  static auto* const instance = new (storage) DiagSummaries;
  return *instance;
}

// With `all` false, takes just the counts whose time has come; diag_flush passes true to get the
// rest as well.
void write_summaries(bool all) {
  for (const DiagSummaries::Summary& summary : summaries().take_due(date_now(), all)) {
    write_line(COMPONENT_NAMES[summary.comp], summary.text, Destination::CAUSED);
  }
}

// A count is written once its second is over, whether or not more lines come.
void start_summary_writer() {
  static std::once_flag started;
  std::call_once(started, [] {
    // The exception is caught inside the call_once, which therefore counts as done: a thread that
    // could not be started is not tried again.
    try {
      std::thread([] {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, nullptr);  // signals are the program's business
        pthread_setname_np(pthread_self(), "diag_summary");
        for (;;) {
          std::this_thread::sleep_for(SUMMARY_SWEEP);
          if (!summaries().empty()) write_summaries(false);
        }
      }).detach();
    } catch (const std::system_error&) {
      // The counts are then written with the next line of their kind, or at the end.
    }
  });
}

// False when the line is only counted.
bool admit_caused(const DiagCause::Blame& blame, diag_comp comp, int level, const char* format,
                  const DiagSummaries::LineText& text) {
  if (level > MAX_SUMMED_LEVEL) return true;
  // Without a kind of its own, a line is known by the address of its format string, so lines from
  // one call of diag_print are counted together whatever their arguments.
  const void* kind = blame.kind != nullptr ? static_cast<const void*>(blame.kind) : format;
  DiagSummaries::Verdict verdict =
      summaries().admit({kind, comp, blame.kind}, blame.who, date_now(), text);
  // The count of earlier lines goes out before the line that is being admitted.
  if (verdict.summary) write_line(COMPONENT_NAMES[comp], *verdict.summary, Destination::CAUSED);
  start_summary_writer();
  return verdict.write;
}

// The calling thread's last line of level 0: the reason, should the thread end the process.
thread_local std::array<char, MAX_REASON> last_complaint{};

// Copies into a fixed buffer of the thread, cutting the text at 1023 characters, so keeping a
// reason needs no memory from the heap.
void keep_complaint(const char* text) {
  const size_t length = std::min(std::char_traits<char>::length(text), MAX_REASON - 1);
  std::copy_n(text, length, last_complaint.begin());
  last_complaint.at(length) = '\0';
}

}  // namespace

std::atomic<int> diag_levels[DIAG_COMPONENTS] = {NO_LOG, NO_LOG, NO_LOG, NO_LOG,
                                                 NO_LOG, NO_LOG, NO_LOG, NO_LOG};

void diag_print(diag_comp comp, int level, const char* format, ...) {
  if (!diag_enabled(comp, level)) return;
  // Restored at the end, so that callers can log between a failed call and their own look at
  // errno.
  const int callers_errno = errno;
  const DiagCause::Blame* cause = innermost_cause;
  const bool caused = cause != nullptr && cause->blamed;
  va_list arguments;
  va_start(arguments, format);
  try {
    std::array<char, MAX_LINE> text;
    std::optional<int> length;
    // May run from within admit_caused, or below if that did not need the text; `length` tells
    // whether it has run. It works on a copy of the argument list, since vsnprintf uses up the one
    // it is given.
    const auto format_text = [&] {
      va_list copy;
      va_copy(copy, arguments);
      length = std::vsnprintf(text.data(), text.size(), format, copy);
      va_end(copy);
      return std::string_view(*length >= 0 ? text.data() : "");
    };
    // Counted before it is formatted: a flood of them costs little more than the count.
    const bool counted_only =
        caused && !admit_caused(*cause, comp, level, format, DiagSummaries::LineText(format_text));
    if (!counted_only && !length) format_text();
    // A negative length means that the format failed, and the line is dropped. Text longer than
    // the buffer is cut at 8191 characters.
    if (!counted_only && *length >= 0) {
      // Kept before the write, so the reason survives even if building the log line runs out of
      // memory.
      if (level == 0) keep_complaint(text.data());
      write_line(COMPONENT_NAMES[comp], text.data(),
                 caused ? Destination::CAUSED : Destination::OWN, caused ? cause : nullptr);
    }
  } catch (const std::bad_alloc&) {
    // The line is lost; the caller may be reporting this very shortage.
  }
  va_end(arguments);
  errno = callers_errno;
}

// Opens a scope that blames nobody yet. Since diag_print looks at the innermost scope alone, lines
// in it count as the process's own until blame() is called, even inside an outer scope that is
// blamed.
DiagCause::DiagCause() : outer_(innermost_cause) { innermost_cause = &blame_; }

DiagCause::DiagCause(std::string_view who, const DiagSummed* kind)
    : blame_{.blamed = true, .who = who, .kind = kind}, outer_(innermost_cause) {
  innermost_cause = &blame_;
}

// Scopes form a stack for each thread, so they must end on the thread that opened them, the
// innermost first.
DiagCause::~DiagCause() { innermost_cause = outer_; }

void DiagCause::blame(std::string_view who) {
  blame_.blamed = true;
  blame_.who = who;
}

void diag_blame(std::string_view who) {
  // Outside any scope on this thread the call has no effect.
  if (innermost_cause != nullptr) {
    innermost_cause->blamed = true;
    innermost_cause->who = who;
  }
}

bool diag_init(const std::string& settings_file, const std::string& directory,
               const std::string& name, DiagDirectory where) {
  Settings settings;
  std::string complaint;
  const bool readable = read_settings(settings_file, settings, complaint);
  const bool is_private = where == DiagDirectory::PRIVATE;
  const std::string path = directory + "/" + name;
  LogFile log(path + ".log", settings.max_size,
              is_private ? LogFile::Directory::PRIVATE : LogFile::Directory::SHARED);
  {
    Diagnostics& state = diagnostics();
    const std::lock_guard lock(state.mutex);
    // The settings and files of the first user hold for the whole process. Later calls raise the
    // count and report whether their own settings file could be read.
    if (state.users++ > 0) return readable;
    state.settings = settings;
    state.log = std::move(log);
    if (is_private) {
      state.caused.emplace(path + CAUSED_SUFFIX, settings.max_size, LogFile::Directory::PRIVATE);
    }
    // Every component starts at the general level; its own level takes effect when it registers.
    for (std::atomic<int>& level : diag_levels) level = settings.level;
  }
  // Logged after the block has released the mutex, which write_line takes again.
  if (!complaint.empty()) {
    diag_trace(NO_COMP, 0, "diag_init: %s: %s", settings_file.c_str(), complaint.c_str());
  }
  return readable;
}

void diag_term() {
  Diagnostics& state = diagnostics();
  const std::lock_guard lock(state.mutex);
  // A call too many is ignored, and the log stays open until the last user is gone.
  if (state.users == 0 || --state.users > 0) return;
  for (std::atomic<int>& level : diag_levels) level = NO_LOG;
  state.log.reset();
  state.caused.reset();
}

std::string diag_default_settings() {
  return "# The diagnostic logs, log/HOST/client/vux_PID_LEVEL.log, and log/HOST/server/ for the\n"
         "# servers. A process reads this file when it opens the registry, and makes its log when\n"
         "# it first has something to say.\n"
         "\n[log]\n"
         "# From 0 (errors only) to 5 (everything).\n"
         "level = 1\n"
         "# A log that reaches this size becomes NAME.1, in place of the one before.\n"
         "max_size_kb = " +
         std::to_string(DEFAULT_MAX_SIZE_KB) +
         "\n\n[components]\n"
         "# A level for one component: VUXAPI (interface), VUXUTL (utilities), ZIZERU (client),\n"
         "# VUXMSG (messages), VUXSRV (requests), VUXCAC (cache) or VUXMAS (master election).\n"
         "# VUXSRV = 4\n";
}

const char* diag_register_component(diag_comp comp, const char* long_name) {
  {
    Diagnostics& state = diagnostics();
    const std::lock_guard lock(state.mutex);
    // Registering before diag_init changes nothing: the component then has the general level until
    // it registers again.
    if (state.log) {
      diag_levels[comp] = state.settings.component_levels[comp].value_or(state.settings.level);
    }
  }
  diag_trace(comp, 3, "diag_register_component: %s at level %d", long_name,
             diag_levels[comp].load());
  return COMPONENT_NAMES[comp];
}

std::string diag_get_log_name() {
  Diagnostics& state = diagnostics();
  const std::lock_guard lock(state.mutex);
  return state.log ? state.log->path() : "";
}

bool diag_log_usable() {
  Diagnostics& state = diagnostics();
  const std::lock_guard lock(state.mutex);
  return state.log && state.log->usable();
}

void diag_flush() {
  std::fflush(stdout);
  std::fflush(stderr);
  try {
    // Comes before the lock, which write_line takes for itself, and before the sync, so that the
    // counts reach the disk too.
    write_summaries(true);
  } catch (const std::bad_alloc&) {
    // The counts are lost; the lines that were written are not.
  }
  Diagnostics& state = diagnostics();
  const std::lock_guard lock(state.mutex);
  if (state.log) state.log->sync();
  if (state.caused) state.caused->sync();
}

void diag_tell_end(std::string_view how) {
  const auto tell = [](std::string_view text) {
    [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
  };
  static std::atomic_flag told;  // of two threads that end the process at once, the first tells
  // The flag is never cleared, so one message is written in the life of the process.
  if (told.test_and_set()) return;
  std::fflush(stderr);
  try {
    // The reason is the calling thread's own; what other threads complained of is not seen here.
    const std::string_view reason(last_complaint.data());
    std::string line = std::string(program_invocation_short_name) + ": ";
    line.append(how).append(": ");
    append_escaped(line, reason.empty() ? "no reason was logged" : reason);
    // A log that could not be made has nothing to see.
    if (const std::string log = diag_log_usable() ? diag_get_log_name() : ""; !log.empty())
      line.append("; see ").append(log);
    tell(line += '\n');
  } catch (const std::bad_alloc&) {
    // Without memory for the full line, the bare cause is written from the caller's text.
    tell(how);
    tell("\n");
  }
}

void diag_alert(const std::string& home, uint32_t number, MessageArguments arguments) try {
  const msgfile* texts = msgfile_open(number >= QELIX_ALERT_BASE_NAX ? "QELCL" : "QELC");
  const std::string label = "ALERT-" + std::to_string(number);
  const std::string text = fmt_print_typed(msgfile_get_text(texts, number), arguments);
  // Goes straight to write_line, so an alert passes by the levels and the counting, and stands in
  // the main log even inside a blamed scope.
  write_line(label, text);
  // Without a home there is no alert.log to add to, and the process's own log is the one record.
  if (home.empty()) return;
  LogFile alerts(home + "/log/alert.log", ALERT_LOG_SIZE, LogFile::Directory::OWNERS);
  alerts.append(make_line("pid " + std::to_string(os_pid_self()), label, text));
  // Synced at once, because the process may be about to end.
  alerts.sync();
} catch (const std::bad_alloc&) {
  // An alert often comes just before the process ends, and must not stand in the way of that.
}
