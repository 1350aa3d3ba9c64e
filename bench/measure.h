// Timing, and the table of results.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

using Action = std::function<void()>;

// The value that every system reads and writes.
inline const std::string SMALL_VALUE(32, 'v');

// Throws unless the code is 0.
void must(uint32_t code, const char* what);

double microseconds_of(const Action& action);

// Durations in microseconds.
class Samples {
 public:
  void add(double microseconds) { values_.push_back(microseconds); }
  [[nodiscard]] double median() const { return quantile(0.5); }
  [[nodiscard]] double quantile(double fraction) const;
  [[nodiscard]] size_t size() const { return values_.size(); }

 private:
  std::vector<double> values_;
};

// Something to time; `prepare` runs before each repetition, outside the time.
struct Subject {
  Samples* samples;
  Action action;
  Action prepare = [] {};
};

// The subjects take turns in short stretches, so that the machine's moods hit them all alike.
void time_together(const std::vector<Subject>& subjects, int repetitions);

// A figure is set against a yardstick from the same run. It is to stay at most, or reach at least,
// `bound` times that; 0 for no bound.
struct Yardstick {
  std::string name;
  double value = 0;
  double at_most = 0;
  double at_least = 0;
};

void print_heading(const std::string& title);
void print_time(const std::string& figure, const Samples& samples, const Yardstick& against = {});
void print_amount(const std::string& figure, double amount, const char* unit,
                  const Yardstick& against = {});
