/*
 * Parses the command line once into a map from option to value, then hands the values out as text,
 * bounded numbers or lists. Mistakes surface as UsageError, either while parsing or when a value
 * is asked for.
 */
#include "options.h"

#include <algorithm>
#include <charconv>
#include <sstream>

Options::Options(std::span<char*> arguments, Names with_value, Names switches) {
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::string name = arguments[i];
    std::string value;
    if (std::ranges::count(with_value, name) != 0) {
      // Takes the next argument whatever it looks like, even one with a leading dash. At the end
      // of the line the value stays empty and is refused.
      if (++i < arguments.size()) value = arguments[i];
      if (value.empty()) throw UsageError(name + " needs a value");
    } else if (std::ranges::count(switches, name) == 0) {
      throw UsageError(name + " is not an option of " + arguments.front());
    }
    // emplace leaves an existing entry alone and reports false, which reveals the repetition.
    if (!given_.emplace(name, value).second) throw UsageError(name + " is given twice");
  }
}

const std::string& Options::text(const std::string& name) const {
  if (!has(name)) throw UsageError(name + " is missing");
  return given_.at(name);
}

uint32_t Options::number(const std::string& name, uint32_t least, uint32_t most,
                         std::optional<uint32_t> fallback) const {
  // The fallback is returned as it is, without the range check below.
  if (fallback && !has(name)) return *fallback;
  const std::string& digits = text(name);
  uint32_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // from_chars stops at the first character that is no digit, so "12x" leaves end at the x and is
  // refused. In a plain number, end reaches the string's own NUL.
  if (error != std::errc() || *end != '\0' || value < least || value > most) {
    throw UsageError(name + " takes a number from " + std::to_string(least) + " to " +
                     std::to_string(most));
  }
  return value;
}

std::vector<std::string> Options::list(const std::string& name) const {
  std::vector<std::string> items;
  // A missing option gives an empty list. "a,,b" gives three items, the middle one empty, while
  // "a," gives just one.
  std::istringstream in(has(name) ? text(name) : "");
  for (std::string item; std::getline(in, item, ',');) items.push_back(item);
  return items;
}
