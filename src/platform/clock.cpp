/*
 * Turns dates into local text and back, and passes sleeps and the current time to an installed
 * clock or, without one, to the system. Both text functions walk the format with field_at, so
 * DATE_FIELDS alone defines a field's token, width and offset.
 */
#include "platform/clock.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <ctime>
#include <mutex>
#include <thread>

namespace {

using std::chrono::system_clock;

std::atomic<Clock*> installed_clock = nullptr;

// The C library rereads the time zone under a lock that the thread sanitizer cannot see.
std::mutex time_zone_mutex;

struct DateField {
  std::string_view token;
  int std::tm::*member;
  int offset;  // from the member to the number that people write
  size_t digits;
};

constexpr int TM_FIRST_YEAR = 1900;
constexpr DateField DATE_FIELDS[] = {
    {"YYYY", &std::tm::tm_year, TM_FIRST_YEAR, 4},
    {"MM", &std::tm::tm_mon, 1, 2},
    {"DD", &std::tm::tm_mday, 0, 2},
    {"HH24", &std::tm::tm_hour, 0, 2},
    {"MI", &std::tm::tm_min, 0, 2},
    {"SS", &std::tm::tm_sec, 0, 2},
};

const DateField* field_at(std::string_view format) {
  for (const DateField& field : DATE_FIELDS) {
    if (format.starts_with(field.token)) return &field;
  }
  return nullptr;
}

std::tm broken_down(Date date) {
  const std::time_t time = system_clock::to_time_t(date);
  std::tm local{};
  const std::lock_guard lock(time_zone_mutex);
  localtime_r(&time, &local);
  return local;
}

std::chrono::year_month_day calendar_day(const std::tm& local) {
  return std::chrono::year(local.tm_year + TM_FIRST_YEAR) / (local.tm_mon + 1) / local.tm_mday;
}

std::optional<Date> date_of(std::tm local) {
  constexpr int HOURS = 24;
  constexpr int SIXTY = 60;
  // year_month_day::ok() refuses days such as 30 February, which mktime would quietly turn into a
  // day in March.
  if (!calendar_day(local).ok() || local.tm_hour >= HOURS || local.tm_min >= SIXTY ||
      local.tm_sec >= SIXTY) {
    return std::nullopt;
  }
  // Lets mktime find out whether daylight saving time holds on that date.
  local.tm_isdst = -1;
  const std::lock_guard lock(time_zone_mutex);
  const std::time_t time = std::mktime(&local);
  // Refuses mktime's error value of -1 along with dates before 1970, and times too large for a
  // Date to hold.
  if (time < 0 || time >= system_clock::to_time_t(Date::max())) return std::nullopt;
  return system_clock::from_time_t(time);
}

}  // namespace

void clock_install(Clock* clock) { installed_clock = clock; }

void sleep_us(uint64_t microseconds) {
  const std::chrono::microseconds duration(microseconds);
  // Loaded once, so that the test and the call see the same pointer even if another thread
  // installs a clock in between.
  if (Clock* clock = installed_clock) return clock->sleep(duration);
  std::this_thread::sleep_for(duration);
}

Date date_now() {
  Clock* clock = installed_clock;
  return clock != nullptr ? clock->now() : system_clock::now();
}

std::string date_to_text(Date date, std::string_view format) {
  const std::tm local = broken_down(date);
  std::string text;
  while (!format.empty()) {
    const DateField* field = field_at(format);
    if (field == nullptr) {
      text += format.front();
      format.remove_prefix(1);
      continue;
    }
    const std::string number = std::to_string(local.*field->member + field->offset);
    // Pads with zeros: January is 0 in tm_mon, becomes "1" with the offset, and is written as
    // "01". The min keeps the subtraction from wrapping when a number has more digits than its
    // field.
    text.append(field->digits - std::min(field->digits, number.size()), '0').append(number);
    format.remove_prefix(field->token.size());
  }
  return text;
}

std::optional<Date> date_from_text(std::string_view text, std::string_view format) {
  // Date fields that the format leaves out keep the local calendar day of the clock's epoch; the
  // time of day starts at midnight.
  std::tm local = broken_down(Date());
  local.tm_hour = local.tm_min = local.tm_sec = 0;
  while (!format.empty()) {
    const DateField* field = field_at(format);
    if (field == nullptr) {
      if (!text.starts_with(format.front())) return std::nullopt;
      text.remove_prefix(1);
      format.remove_prefix(1);
      continue;
    }
    if (text.size() < field->digits) return std::nullopt;
    const char* end = text.data() + field->digits;
    unsigned number = 0;
    // The field must be digits over its full width: "1:" for HH24 stops early and is refused, and
    // so is a sign, since the number is unsigned.
    if (std::from_chars(text.data(), end, number).ptr != end) return std::nullopt;
    local.*field->member = static_cast<int>(number) - field->offset;
    text.remove_prefix(field->digits);
    format.remove_prefix(field->token.size());
  }
  // Text left over behind the format is an error too.
  return text.empty() ? date_of(local) : std::nullopt;
}

DayAndSeconds date_to_days(Date date) {
  using namespace std::chrono;
  const std::tm local = broken_down(date);
  // Taken from the wall clock reading, so 01:02:03 gives 3723, also on a day on which the clocks
  // change.
  const seconds time_of_day = hours(local.tm_hour) + minutes(local.tm_min) + seconds(local.tm_sec);
  return {static_cast<uint32_t>(sys_days(calendar_day(local)).time_since_epoch().count()),
          static_cast<uint32_t>(time_of_day.count())};
}
