#pragma once

#include <optional>
#include <string>
#include <string_view>

// directory/name.extension, where the directory and the extension may be empty and the extension
// "exe" adds nothing. Nothing when the result would not fit QELIX_PATH_SIZE.
std::optional<std::string> path_compose(std::string_view directory, std::string_view name,
                                        std::string_view extension = {});
