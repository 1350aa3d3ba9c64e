// Software versions: five dotted numbers, packed into 8, 4, 8, 4 and 8 bits so that they compare.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

inline constexpr uint32_t ver_library = 0x0B200400;  // 11.2.0.4.0

uint32_t ver_from_text(std::string_view text);  // 0 when it is no version
std::string ver_to_text(uint32_t version);
