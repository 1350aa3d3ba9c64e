// The seven slots of the automatic backups, and how backups move through them.
#pragma once

#include <cstdint>
#include <string>

#include "platform/clock.h"
#include "records/thread_layer.h"

inline constexpr uint32_t BACKUP_INTERVAL_SECONDS = 14400;
inline constexpr uint32_t BACKUP_TEST_INTERVAL_SECONDS = 60;

// Creates what is missing of the backup key and its slots.
uint32_t th_create_backup_keys(qelix_ctx* ctx);

// A name, without extension, for a file that has no slot yet.
std::string th_temporary_backup_name();

// Records the new backup in the first slot and rotates the others. Whatever step fails or is cut
// short, a slot is empty or names the file of the backup that it describes; only a rename cut short
// leaves it naming a file that has just taken the slot's name, which the next rotation records.
uint32_t th_manipulate_backups(qelath_ctx* threads, const std::string& location,
                               const std::string& filename);
