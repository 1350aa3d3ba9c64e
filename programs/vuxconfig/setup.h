#pragma once

#include <span>

// Makes the homes and the shared directory of a new cluster. After a failure, which is thrown, the
// directories that it made are gone again.
void set_up_cluster(std::span<char*> arguments);
