// The guarded allocator: each block lies between two guard words, and a block whose guards are
// damaged is logged and never freed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

// Zero-filled; null when memory runs out.
void* u_allocm(uint64_t size);
void u_freem(void* block);

template <typename T>
struct GuardedAllocator {
  using value_type = T;

  GuardedAllocator() = default;
  template <typename U>
  GuardedAllocator(const GuardedAllocator<U>& /*other*/) {}  // NOLINT(google-explicit-constructor)

  T* allocate(size_t count) {
    void* block = u_allocm(count * sizeof(T));  // NOLINT(bugprone-sizeof-expression)
    if (block == nullptr) throw std::bad_alloc();
    return static_cast<T*>(block);
  }
  void deallocate(T* block, size_t /*count*/) { u_freem(block); }
  bool operator==(const GuardedAllocator&) const = default;
};

using GuardedText = std::basic_string<char, std::char_traits<char>, GuardedAllocator<char>>;
using GuardedBytes = std::vector<char, GuardedAllocator<char>>;

// Destroys and frees a record that u_new made; null is ignored.
template <typename T>
void u_delete(T* record) {
  if (record == nullptr) return;
  record->~T();
  u_freem(record);
}

struct GuardedDeleter {
  template <typename T>
  void operator()(T* record) const {
    u_delete(record);
  }
};

template <typename T>
using Owned = std::unique_ptr<T, GuardedDeleter>;

// A record in a guarded block; null when memory runs out.
template <typename T, typename... Arguments>
Owned<T> u_new(Arguments&&... arguments) {
  std::unique_ptr<void, void (*)(void*)> block(u_allocm(sizeof(T)), u_freem);
  if (!block) return nullptr;
  new (block.get()) T(std::forward<Arguments>(arguments)...);
  return Owned<T>(static_cast<T*>(block.release()));
}
