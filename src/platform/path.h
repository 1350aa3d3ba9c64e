#pragma once

#include <optional>
#include <string>
#include <string_view>

// directory/name.extension, where the directory and the extension may be empty and the extension
// "exe" adds nothing. Nothing when the result would not fit QELIX_PATH_SIZE.
std::optional<std::string> path_compose(std::string_view directory, std::string_view name,
                                        std::string_view extension = {});

// The first directory on `path`, from /, that a user other than root and `trusted` could change:
// one that belongs to another user, or that another may write. A directory that others may write
// but whose sticky bit is set passes when its entry on the path is root's or the trusted user's,
// since nobody else can then rename or remove that entry; the last directory must be writable by
// its owner alone. A link is followed only from a directory that has passed. What does not exist
// yet passes, since only those who may write the directory above it can make it (in a sticky one,
// anyone: whoever makes it checks again), and so does a path that ends in something other than a
// directory. Nothing when the path passes.
std::optional<std::string> path_untrusted_directory(const std::string& path, uint32_t trusted);

// For root, the first directory on the way to `home` that a user other than root and the home's
// owner could change, as path_untrusted_directory finds it. Nothing for any other user, who is
// only a client of whatever home it names, and nothing for an empty home.
std::optional<std::string> path_untrusted_home(const std::string& home);
