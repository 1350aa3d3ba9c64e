// The storage backend: a registry mirrored on up to five devices.
//
// Every call gives a registry code and may be made on any thread. A change is all or nothing, and
// durable when it gives 0. The backend checks no permissions. A server's change under an epoch that
// a newer master has passed gives QELIX_ERR_NOT_MASTER.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/node_config.h"
#include "platform/store_key.h"
#include "records/codes.h"
#include "records/values.h"

struct qelp_ctx;

inline constexpr uint32_t QELP_FORMAT_OLD = 2;
inline constexpr uint32_t QELP_FORMAT_CURRENT = 3;

// ---- Opening and closing ----

// Opens the store of `kind` for a context of `level`; QELIX_ERR_NOT_SET_UP when no device holds
// one. *backend is null, or a backend closed with QELP_REOPEN, which then keeps its address.
// The server of the node-local registry is its store's master from here on.
uint32_t qelp_init(qelp_ctx** backend, const pkg_ctx* process, uint32_t kind, uint32_t level);

// Erases the devices and opens a new registry, with a new id and the top-level keys.
uint32_t qelp_setup(qelp_ctx** backend, const pkg_ctx* process, uint32_t kind, uint32_t level,
                    const qelix_security& root_attribute, uint32_t format = QELP_FORMAT_CURRENT);

// With QELP_REOPEN the devices are closed but the backend, its keys and its epoch stay, for the
// next qelp_init; until then calls on it fail.
inline constexpr uint32_t QELP_REOPEN = 0x80000000;
void qelp_terminate(qelp_ctx* backend, uint32_t flags);

// Reads the node's configuration again and follows it. Cheap when nothing has changed.
uint32_t qelp_init_reboot(qelp_ctx* backend);

// Takes the store over as its master: raises the epoch, and forgets what was known of the keys.
// Waits for as long as a paused predecessor holds a device.
uint32_t qelp_reinit(qelp_ctx* backend);

// Both bring every device that works up to the newest commit; the second is a new master's.
uint32_t qelp_recover(qelp_ctx* backend);
uint32_t qelp_recover_numpage(qelp_ctx* backend);

void qelp_dump_ctx(qelp_ctx* backend);

// ---- Keys ----

uint32_t qelp_open(qelp_ctx* backend, std::string_view name, StoreKey& key);

// The key's present attribute and value size. A master, whose changes are the only ones, answers
// from memory.
struct qelp_key_info {
  qelix_security security{};
  uint32_t value_size = 0;
};
uint32_t qelp_key_stat(qelp_ctx* backend, const StoreKey& key, qelp_key_info& info);

// `name` is the FULL name of the new key, below `ancestor`. Missing keys between the two are made
// with the same attribute. A key that exists keeps its attribute: QELIX_KEY_EXISTED.
uint32_t qelp_create_key(qelp_ctx* backend, const StoreKey& ancestor, std::string_view name,
                         const qelix_security& security, StoreKey& key, uint32_t& disposition);
uint32_t qelp_create_n_set_key(qelp_ctx* backend, const StoreKey& ancestor, std::string_view name,
                               const qelix_security& security, StoreKey& key, uint32_t& disposition,
                               ValueView value);

// In byte order. A key without subkeys gives 0 and an empty list.
uint32_t qelp_enum_subkey(qelp_ctx* backend, const StoreKey& key, SubkeyList& subkeys);

// A buffer that is too small is left alone; type and size are set all the same.
uint32_t qelp_get_value(qelp_ctx* backend, const StoreKey& key, uint32_t& type, void* buffer,
                        uint32_t& size);
uint32_t qelp_set_value(qelp_ctx* backend, const StoreKey& key, ValueView value);
uint32_t qelp_delete_value(qelp_ctx* backend, const StoreKey& key);
uint32_t qelp_get_security(qelp_ctx* backend, const StoreKey& key, qelix_security& security);
uint32_t qelp_set_security(qelp_ctx* backend, const StoreKey& key, const qelix_security& security);

// Without `recursive`, QELIX_ERR_HAS_SUBKEYS for a key that has any.
uint32_t qelp_delete_key(qelp_ctx* backend, const StoreKey& key, bool recursive);

// Moves `source` below `target_parent` as the component `name`, in place of any key of that name;
// `flags` may hold QELIX_FLAG_MOVE_OVER_TREE.
uint32_t qelp_move_key(qelp_ctx* backend, const StoreKey& source, const StoreKey& target_parent,
                       std::string_view name, StoreKey& moved, uint32_t flags);

// What moving or deleting the key and those below it costs: each key weighs one, and one more for
// each QELP_WEIGHED_BYTES of its record, which are mostly its value. The sum stops once it reaches
// `limit`, so that a large tree costs no more to weigh than the limit.
inline constexpr uint32_t QELP_WEIGHED_BYTES = 1024;
#define QELP_WEIGHED_BYTES_TEXT "1024"  // for SQL
uint32_t qelp_weigh_tree(qelp_ctx* backend, const StoreKey& key, uint64_t limit, uint64_t& weight);
// What a key that a create makes will weigh once it is written, without reading the store.
uint64_t qelp_weigh_new_key(std::string_view name, const qelix_security& security,
                            size_t value_size);

// QELIX_ERR_PERMISSION unless `permits` accepts the attribute of the key and of all below it.
uint32_t qelp_check_perm_recurse(qelp_ctx* backend, const StoreKey& key,
                                 const std::function<bool(const qelix_security&)>& permits);

// Applies the operations in order, by their storage keys and names, in one commit. Success fills
// the storage key and the disposition of each create's and move's result; a failure gives the
// failing operation's code. The caller holds the batch's list mutex.
uint32_t qelp_batch_execute(qelp_ctx* backend, QELIXBAT* batch);

// ---- The store as a whole ----

// Each output may be null. The device ids depend on this node's configured locations alone, so
// that two nodes have the same ids exactly when they are configured alike; an empty slot has 0.
uint32_t qelp_get_id(qelp_ctx* backend, uint32_t* id, DeviceIds* device_ids,
                     uint32_t* device_count);

// Checks every record of every device.
uint32_t qelp_get_status(qelp_ctx* backend, qelix_status& status);

// The state word of a format upgrade. The master writes it to the store. With QELP_STATE_IN_HANDLE
// a write only marks this node's backend, as a node that is not the master does on a notice.
inline constexpr uint32_t QELP_STATE_IN_HANDLE = 0x200000;
uint32_t qelp_get_state(qelp_ctx* backend, qelix_state& state);
uint32_t qelp_set_state(qelp_ctx* backend, qelix_state state, uint32_t flags);

// ---- Raw blocks: a block is named by a key or, when that is empty, by its number ----

struct qelp_block_address {
  StoreKey key;
  uint32_t number = 0;
  uint32_t location = QELIX_BLOCK_IN_USE;
};
uint32_t qelp_get_block(qelp_ctx* backend, const qelp_block_address& address, uint32_t& number,
                        void* buffer, uint32_t& size);
uint32_t qelp_set_block(qelp_ctx* backend, const qelp_block_address& address,
                        std::string_view block);
uint32_t qelp_interpret_block(qelp_ctx* backend, uint32_t number, std::string_view block,
                              char* text, uint32_t& text_size);

// ---- Devices and the node's configuration. `error` receives the reason of a failure. ----

struct qelp_conf {
  bool configured = false;  // a home without a configuration is no failure
  bool local_only = false;  // it has a node-local registry but no cluster registry
  DeviceLocations devices;
  std::string home;
};
uint32_t qelp_get_conf(const pkg_ctx* process, uint32_t kind, qelp_conf& conf, std::string& error);
uint32_t qelp_get_dev(const pkg_ctx* process, uint32_t kind, DeviceIds& ids, std::string& error);
uint32_t qelp_get_devid(const pkg_ctx* process, const std::string& device, uint32_t& id);
uint32_t qelp_compare_dev(const pkg_ctx* process, const std::string& first,
                          const std::string& second, std::string& error);

// `flags` holds a kind, and QELIX_FLAG_BACKUP_LOCATION for a place of backups.
uint32_t qelp_check_storage(const pkg_ctx* process, const std::string& location, std::string& error,
                            uint32_t flags);

uint32_t qelp_repair_conf(const pkg_ctx* process, uint32_t slot, const std::string& location,
                          uint32_t kind);
uint32_t qelp_overwrite_conf(const pkg_ctx* process);
// `devices` is the master's five locations, each followed by ">".
uint32_t qelp_autorepair_conf(qelp_ctx* backend, std::string_view devices);

// Whether `location` (empty: none) may take the slot.
uint32_t qelp_check_dev(qelp_ctx* backend, uint32_t slot, const std::string& location);
// The master fills the new device and records the new set on the devices; every node changes its
// own configuration and follows it.
uint32_t qelp_replace_dev(qelp_ctx* backend, uint32_t slot, const std::string& location,
                          bool is_master);

// ---- Backups and exports ----

// A location is a directory or a disk group "+NAME". A path is "directory/file" or "+NAME:file";
// where a file's name is asked for, a disk group's whole path serves too.

// QELIX_ERR_BACKUP_LOCATION when the location is unusable.
uint32_t qelp_bkup(qelp_ctx* backend, const std::string& path);
uint32_t qelp_recover_media(const pkg_ctx* process, const std::string& path, uint32_t kind);
uint32_t qelp_copy_bkpfile(qelp_ctx* backend, const std::string& from_location,
                           const std::string& from_name, const std::string& to_location,
                           const std::string& to_name);
uint32_t qelp_rename_bkpfile(qelp_ctx* backend, const std::string& location,
                             const std::string& old_name, const std::string& new_name);
uint32_t qelp_delete_bkpfile(qelp_ctx* backend, const std::string& location,
                             const std::string& name);
bool qelp_bkpfile_exists(qelp_ctx* backend, const std::string& location, const std::string& name);

// An import leaves the store in the current format, with its id, its epoch and its state word.
uint32_t qelp_export(qelp_ctx* backend, const std::string& path);
uint32_t qelp_import(qelp_ctx* backend, const std::string& path, uint32_t registry_id);

// Why the calling thread's last failed call failed, in words; for the log and the error record.
std::string qelp_last_error();
