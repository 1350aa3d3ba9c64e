// What a handle stands for, and the table that keeps handles from outliving it.
#pragma once

#include <array>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/ipc.h"
#include "platform/ipc/waiting.h"

namespace ipc {

// Every call holds a reference to its object, and descriptors are closed with the last one: so
// none is ever closed, and its number reused, under a thread that still works with it.
class Object {
 public:
  Object();
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;
  virtual ~Object() = default;

  [[nodiscard]] ipc_handle handle() const { return handle_; }

  virtual uint32_t wait(Deadline deadline, ipc_event& event) = 0;
  // Wakes the threads that are blocked on it. Called once, after it has left the table.
  virtual void destroy() = 0;
  [[nodiscard]] virtual std::string describe() const = 0;

 private:
  const ipc_handle handle_;
};

class HandleTable {
 public:
  ipc_handle insert(std::shared_ptr<Object> object);
  // Both give null for a handle that is not in the table.
  std::shared_ptr<Object> find(ipc_handle handle);
  std::shared_ptr<Object> remove(ipc_handle handle);
  void destroy_all();

  // Null also when the handle stands for another kind of object.
  template <typename Kind>
  std::shared_ptr<Kind> find_as(ipc_handle handle) {
    return std::dynamic_pointer_cast<Kind>(find(handle));
  }

 private:
  static constexpr size_t SHARDS = 64;
  static constexpr size_t CACHE_LINE = 64;

  // Threads that serve different connections seldom meet on a lock, or on its cache line.
  struct alignas(CACHE_LINE) Shard {
    std::mutex mutex;
    std::unordered_map<ipc_handle, std::shared_ptr<Object>> objects;
  };

  Shard& shard_of(ipc_handle handle) { return shards_[handle % SHARDS]; }

  std::array<Shard, SHARDS> shards_;
};

}  // namespace ipc
