/*
 * Numbers objects as they are constructed and keeps shared ownership of them by number, in shards
 * that each have their own lock.
 */
#include "platform/ipc/object.h"

#include <atomic>

namespace ipc {
namespace {

std::atomic<ipc_handle> last_handle = IPC_NO_HANDLE;

}  // namespace

Object::Object() : handle_(++last_handle) {}

ipc_handle HandleTable::insert(std::shared_ptr<Object> object) {
  // Read first, since the move below empties `object`.
  const ipc_handle handle = object->handle();
  Shard& shard = shard_of(handle);
  const std::lock_guard lock(shard.mutex);
  shard.objects.emplace(handle, std::move(object));
  return handle;
}

std::shared_ptr<Object> HandleTable::find(ipc_handle handle) {
  Shard& shard = shard_of(handle);
  const std::lock_guard lock(shard.mutex);
  const auto found = shard.objects.find(handle);
  // Copied under the lock, so a concurrent remove() cannot end the object while the caller uses
  // it.
  return found == shard.objects.end() ? nullptr : found->second;
}

std::shared_ptr<Object> HandleTable::remove(ipc_handle handle) {
  Shard& shard = shard_of(handle);
  const std::lock_guard lock(shard.mutex);
  auto node = shard.objects.extract(handle);
  // The reference leaves with the caller, so no destructor runs under the lock.
  return node ? std::move(node.mapped()) : nullptr;
}

void HandleTable::destroy_all() {
  for (Shard& shard : shards_) {
    const std::lock_guard lock(shard.mutex);
    // Runs under the shard's lock, so destroy() must not call back into this table.
    for (auto& [handle, object] : shard.objects) object->destroy();
    shard.objects.clear();
  }
}

}  // namespace ipc
