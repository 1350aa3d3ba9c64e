// Durable steps on the disk of one test process, and its death by SIGKILL right after a chosen one;
// or the loss of its devices once it has saved a node's configuration.
//
// A step is a rename or a removal of a backup file, or a sync of a device: each changes what a
// restart finds. Only steps below `root` count, and only while counting is on.
#pragma once

#include <string>

namespace crash_points {

// Before any store is opened.
void install();
// From now on counts the steps below `root`, and kills the process after step `last` (0: never).
void count_below(const std::string& root, int last);
int steps();  // counted so far

// From the moment a node's configuration below `root` is saved, every device that this process
// opens, reads, writes or syncs fails, as on a disk that has gone. The files stay as they were.
void lose_devices_after_config_change(const std::string& root);

}  // namespace crash_points
