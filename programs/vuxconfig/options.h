// The command line.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// Sets a mistake in the command line apart from other failures: main prints the usage text after
// it.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Each call throws UsageError.
class Options {
 public:
  using Names = std::initializer_list<std::string_view>;

  // The first argument is the command itself, so its name must be among those passed here too.
  Options(std::span<char*> arguments, Names with_value, Names switches);

  [[nodiscard]] bool has(const std::string& name) const { return given_.contains(name); }
  // The reference is into this object and must not outlive it.
  [[nodiscard]] const std::string& text(const std::string& name) const;
  // Without a fallback the option is required.
  [[nodiscard]] uint32_t number(const std::string& name, uint32_t least, uint32_t most,
                                std::optional<uint32_t> fallback = std::nullopt) const;
  [[nodiscard]] std::vector<std::string> list(const std::string& name) const;  // by commas

 private:
  // A switch is held with an empty value, which an option that takes a value cannot have.
  std::map<std::string, std::string> given_;
};
