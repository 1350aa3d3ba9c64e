/*
 * Times actions and prints the results as table rows. time_together() interleaves its subjects and
 * adds each duration to that subject's Samples; print_time() and print_amount() reduce a figure to
 * text and hand it to print_row(), which sets it against a yardstick. A missed bound is only
 * printed: it neither throws nor changes the exit status.
 */
#include "measure.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace {

constexpr int STRETCHES = 20;
constexpr size_t SAMPLES_FOR_A_PERCENTILE = 100;

std::string formatted(double amount, const char* unit) {
  char text[32];
  // Keeps about three significant digits: 9.5 gives "9.50", 42.34 gives "42.3" and 1234 gives
  // "1234".
  snprintf(text, sizeof text, "%.*f %s", amount < 10 ? 2 : amount < 100 ? 1 : 0, amount, unit);
  return text;
}

std::string duration_text(double microseconds) {
  // 9999 stays "9999 us", while 12'345 becomes "12.3 ms".
  return microseconds < 10'000 ? formatted(microseconds, "us")
                               : formatted(microseconds / 1000, "ms");
}

void print_row(const std::string& figure, const std::string& median, const std::string& tail,
               double value, const Yardstick& against) {
  printf("  %-46s %11s %11s", figure.c_str(), median.c_str(), tail.c_str());
  // Without a yardstick this divides by 0, which for doubles gives infinity or NaN; the result is
  // then not printed, as the name is empty and both bounds are 0.
  const double ratio = value / against.value;
  if (!against.name.empty()) printf("  %7.3f x %s", ratio, against.name.c_str());
  if (against.at_most > 0) {
    printf(" (at most %.3g: %s)", against.at_most, ratio <= against.at_most ? "met" : "MISSED");
  }
  if (against.at_least > 0) {
    printf(" (at least %.3g: %s)", against.at_least, ratio >= against.at_least ? "met" : "MISSED");
  }
  printf("\n");
  // Shows each row at once even when the output goes to a pipe.
  fflush(stdout);
}

}  // namespace

void must(uint32_t code, const char* what) {
  if (code != 0) throw std::runtime_error(std::string(what) + " gave " + std::to_string(code));
}

double microseconds_of(const Action& action) {
  const auto start = std::chrono::steady_clock::now();
  action();
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
      .count();
}

double Samples::quantile(double fraction) const {
  std::vector<double> sorted = values_;
  std::ranges::sort(sorted);
  // Rounds the index down: the median of 9 samples is element 4, and the 0.99 quantile of 100 is
  // element 99, the largest. With no samples, or a fraction of 1, at() throws.
  return sorted.at(static_cast<size_t>(fraction * static_cast<double>(sorted.size())));
}

void time_together(const std::vector<Subject>& subjects, int repetitions) {
  for (int stretch = -1; stretch < STRETCHES; ++stretch) {  // the first only warms up
    for (const Subject& subject : subjects) {
      // 200 repetitions give 10 per stretch, so 210 runs of which 200 are kept. Remainders are
      // dropped, 50 giving 40 samples, and fewer than 20 are raised to 20.
      for (int i = 0; i < std::max(1, repetitions / STRETCHES); ++i) {
        subject.prepare();
        const double time = microseconds_of(subject.action);
        if (stretch >= 0) subject.samples->add(time);
      }
    }
  }
}

void print_heading(const std::string& title) {
  printf("\n%-48s %11s %11s  the median against\n", title.c_str(), "median", "99th");
}

void print_time(const std::string& figure, const Samples& samples, const Yardstick& against) {
  const bool has_tail = samples.size() >= SAMPLES_FOR_A_PERCENTILE;
  print_row(figure, duration_text(samples.median()),
            has_tail ? duration_text(samples.quantile(0.99)) : "", samples.median(), against);
}

void print_amount(const std::string& figure, double amount, const char* unit,
                  const Yardstick& against) {
  print_row(figure, formatted(amount, unit), "", amount, against);
}
