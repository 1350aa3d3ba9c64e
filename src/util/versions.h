#pragma once

#include <string_view>

enum class Compatibility { COMPATIBLE = 0, BAD_INPUT = 1, INCOMPATIBLE = 4 };

// Whether software of the version `program` may run on what the version `kept` has left.
Compatibility u_version_compatible(std::string_view program, std::string_view kept);
