#include "platform/diag.h"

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

#include "platform/clock.h"
#include "platform/durable_file.h"
#include "platform/ini_file.h"
#include "platform/log_file.h"
#include "platform/os.h"
#include "platform/threads.h"
#include "records/codes.h"

namespace {

constexpr int NO_LOG = -1;
constexpr int MAX_LEVEL = 5;
constexpr uint64_t KIB = 1024;
constexpr uint64_t DEFAULT_MAX_SIZE_KB = 10240;
constexpr uint64_t ALERT_LOG_SIZE = 1024 * KIB;
constexpr size_t MAX_LINE = 8192;
constexpr size_t MAX_REASON = 1024;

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
  const int level = static_cast<int>(std::min<uint32_t>(*number, MAX_LEVEL));
  const auto* name = std::find(COMPONENT_NAMES.begin(), COMPONENT_NAMES.end(), entry.name);
  if (entry.section == "log" && entry.name == "level") {
    settings.level = level;
  } else if (entry.section == "log" && entry.name == "max_size_kb" && *number > 0) {
    settings.max_size = *number * KIB;
  } else if (entry.section == "components" && name != COMPONENT_NAMES.end()) {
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
      line += {'\\', 'x', DIGITS[byte / DIGITS.size()], DIGITS[byte % DIGITS.size()]};
    }
  }
}

// "2025-01-31 12:00:00.123 [source] label: text"
std::string make_line(const std::string& source, std::string_view label, std::string_view text) {
  using namespace std::chrono_literals;
  const Date now = std::chrono::system_clock::now();
  const std::string millis = std::to_string((now.time_since_epoch() % 1s + 1s) / 1ms).substr(1);
  std::string line = date_to_text(now, "YYYY-MM-DD HH24:MI:SS.") + millis + " [" + source + "] ";
  if (!label.empty()) line.append(label).append(": ");
  append_escaped(line, text);
  return line += '\n';
}

void write_line(std::string_view label, std::string_view text) {
  const std::string line = make_line(thr_id_to_text(thr_self_id()), label, text);
  Diagnostics& state = diagnostics();
  const std::lock_guard lock(state.mutex);
  if (state.log) state.log->append(line);
}

// The calling thread's last line of level 0: the reason, should the thread end the process.
thread_local std::array<char, MAX_REASON> last_complaint{};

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
  const int callers_errno = errno;
  std::array<char, MAX_LINE> text;
  va_list arguments;
  va_start(arguments, format);
  const int length = std::vsnprintf(text.data(), text.size(), format, arguments);
  va_end(arguments);
  if (level == 0 && length >= 0) keep_complaint(text.data());
  try {
    if (length >= 0) write_line(COMPONENT_NAMES[comp], text.data());
  } catch (const std::bad_alloc&) {
    // The line is lost; the caller may be reporting this very shortage.
  }
  errno = callers_errno;
}

bool diag_init(const std::string& settings_file, const std::string& directory,
               const std::string& name) {
  Settings settings;
  std::string complaint;
  const bool readable = read_settings(settings_file, settings, complaint);
  LogFile log(directory + "/" + name + ".log", settings.max_size, LogFile::Directory::SHARED);
  {
    Diagnostics& state = diagnostics();
    const std::lock_guard lock(state.mutex);
    if (state.users++ > 0) return readable;
    state.settings = settings;
    state.log = std::move(log);
    for (std::atomic<int>& level : diag_levels) level = settings.level;
  }
  if (!complaint.empty()) {
    diag_trace(NO_COMP, 0, "diag_init: %s: %s", settings_file.c_str(), complaint.c_str());
  }
  return readable;
}

void diag_term() {
  Diagnostics& state = diagnostics();
  const std::lock_guard lock(state.mutex);
  if (state.users == 0 || --state.users > 0) return;
  for (std::atomic<int>& level : diag_levels) level = NO_LOG;
  state.log.reset();
}

std::string diag_default_settings() {
  return "# The diagnostic logs, log/HOST/client/vux_PID_LEVEL.log. A process reads this file "
         "when\n"
         "# it opens the registry, and makes its log when it first has something to say.\n"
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

void diag_flush() {
  std::fflush(stdout);
  std::fflush(stderr);
  Diagnostics& state = diagnostics();
  const std::lock_guard lock(state.mutex);
  if (state.log) state.log->sync();
}

void diag_tell_end(std::string_view how) {
  const auto tell = [](std::string_view text) {
    [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
  };
  static std::atomic_flag told;  // of two threads that end the process at once, the first tells
  if (told.test_and_set()) return;
  std::fflush(stderr);
  try {
    const std::string_view reason(last_complaint.data());
    std::string line = std::string(program_invocation_short_name) + ": ";
    line.append(how).append(": ");
    append_escaped(line, reason.empty() ? "no reason was logged" : reason);
    if (const std::string log = diag_get_log_name(); !log.empty())
      line.append("; see ").append(log);
    tell(line += '\n');
  } catch (const std::bad_alloc&) {
    tell(how);
    tell("\n");
  }
}

void diag_alert(const std::string& home, uint32_t number, MessageArguments arguments) try {
  const msgfile* texts = msgfile_open(number >= QELIX_ALERT_BASE_NAX ? "QELCL" : "QELC");
  const std::string label = "ALERT-" + std::to_string(number);
  const std::string text = fmt_print_typed(msgfile_get_text(texts, number), arguments);
  write_line(label, text);
  if (home.empty()) return;
  LogFile alerts(home + "/log/alert.log", ALERT_LOG_SIZE, LogFile::Directory::OWNERS);
  alerts.append(make_line("pid " + std::to_string(os_pid_self()), label, text));
  alerts.sync();
} catch (const std::bad_alloc&) {
  // An alert often comes just before the process ends, and must not stand in the way of that.
}
