// Sleeps and dates, behind one seam.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

using Date = std::chrono::system_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Date now() = 0;
  virtual void sleep(std::chrono::microseconds duration) = 0;  // for the whole duration
};

// Makes `clock` the process's clock (null: the system's again). It must outlive its last user.
void clock_install(Clock* clock);

void sleep_us(uint64_t microseconds);
Date date_now();

// Local time. A format is made of YYYY, MM, DD, HH24, MI, SS and characters that stand for
// themselves.
std::string date_to_text(Date date, std::string_view format);
std::optional<Date> date_from_text(std::string_view text, std::string_view format);

struct DayAndSeconds {
  uint32_t day;      // rises by one at each local midnight
  uint32_t seconds;  // since that midnight
};
DayAndSeconds date_to_days(Date date);
