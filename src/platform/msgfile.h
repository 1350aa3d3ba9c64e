// The texts of codes, components and alerts: messages.txt, compiled into the library.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

struct msgfile;

using MessageArguments = std::initializer_list<std::string_view>;

// The texts of the facility "QELC" or "QELCL"; null for any other. They last as the process does.
const msgfile* msgfile_open(std::string_view facility);

// A number without a text of its own gets the general one.
inline constexpr uint32_t MSG_GENERAL = 0;
std::string_view msgfile_get_text(const msgfile* file, uint32_t number);

// Puts the arguments into the places of `text`. A text reads well when they are left out, too.
std::string fmt_print_typed(std::string_view text, MessageArguments arguments);
