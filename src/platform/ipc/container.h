// A set of endpoints that one thread waits on.
#pragma once

#include <sys/epoll.h>

#include <array>
#include <atomic>
#include <deque>
#include <mutex>

#include "platform/descriptor.h"
#include "platform/eager_wait.h"
#include "platform/ipc/connection.h"
#include "platform/ipc/listener.h"
#include "platform/ipc/object.h"

namespace ipc {

class Container final : public Object {
 public:
  explicit Container(HandleTable& table) : table_(table) {}

  uint32_t open();
  uint32_t associate(Listener& listener);
  uint32_t associate(Connection& connection, ipc_interest interest);
  void interrupt() { post(IPC_NO_HANDLE); }

  uint32_t wait(Deadline deadline, ipc_event& event) override;
  void destroy() override;
  [[nodiscard]] std::string describe() const override;

 private:
  static constexpr size_t BATCH = 64;

  bool watch(int operation, int fd, uint32_t events, ipc_handle handle);
  void post(ipc_handle connection);
  ipc_handle take_posted();
  uint32_t fetch(Deadline deadline);
  bool take_event(ipc_handle handle, ipc_event& event);
  bool take_event(Connection& connection, ipc_event& event);
  bool take_room(Connection& connection, ipc_event& event);

  HandleTable& table_;
  Descriptor epoll_;
  std::atomic<bool> destroyed_ = false;

  std::mutex posted_mx_;           // covers the next block
  std::deque<ipc_handle> posted_;  // connections with a message that their sockets do not show
  Signal posted_signal_;

  // The waiting thread's own.
  EagerWait waiting_;
  std::array<epoll_event, BATCH> fetched_{};
  size_t fetched_count_ = 0;
  size_t next_fetched_ = 0;
  std::array<char, IPC_MAX_MESSAGE_SIZE + 1> message_{};  // what fills it was too long
};

}  // namespace ipc
