// What the group logic needs of the world: sessions that end when their process does, and one
// shared record that is replaced by compare-and-swap. A provider knows nothing of groups or locks.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "platform/membership.h"
#include "platform/node_config.h"

namespace membership {

using SessionId = uint64_t;  // never used twice
using Sessions = std::set<SessionId>;

// Besides the CM_* codes, which never reach this far: the record is no longer the one that was
// read.
inline constexpr uint32_t CONFLICT = 100;

struct Snapshot {
  uint64_t version = 0;  // 0 while there is no record
  std::string record;
  // Not older than the record, so a session that the record names and this set lacks has ended.
  // Its process answers nobody any more.
  Sessions sessions;
};

// One session. It ends with its process, when it is silent for misscount seconds, when it is
// evicted, and when this object is destroyed. Each call is one attempt in bounded time: after
// CM_ERR_UNREACHABLE it may or may not take effect, and is worth repeating. Any thread may call.
class Provider {
 public:
  virtual ~Provider() = default;

  [[nodiscard]] virtual SessionId session() const = 0;
  // How long a session can outlast its process's last sign of life.
  [[nodiscard]] virtual std::chrono::milliseconds departure_time() const = 0;
  // How many past events a group must keep, to bridge the versions that `next` passes over.
  [[nodiscard]] virtual size_t backlog() const = 0;

  // Shows every replacement that was complete when the call began.
  virtual uint32_t read(os_status& status, Snapshot& snapshot) = 0;
  virtual uint32_t replace(os_status& status, uint64_t version, std::string_view record) = 0;
  // Begins the end of a session, if it has not ended.
  virtual uint32_t evict(os_status& status, SessionId victim) = 0;

  // For one thread only. Waits until the record or the sessions may differ from those of its last
  // call; versions never go back. A failure is final: the session is of no more use.
  virtual uint32_t next(os_status& status, Snapshot& snapshot) = 0;
  // Makes `next` fail, now and from now on.
  virtual void interrupt() = 0;
};

uint32_t open_embedded_provider(os_status& status, const MembershipConfig& config,
                                std::unique_ptr<Provider>& provider);
// The session lasts at least as long as `lease` holds, and is given up when that lapses.
uint32_t open_etcd_provider(os_status& status, const MembershipConfig& config,
                            std::shared_ptr<Lease> lease, std::unique_ptr<Provider>& provider);

inline uint32_t fail(os_status& status, uint32_t code, std::string operation, std::string detail,
                     int error_number = 0) {
  status = {code, error_number, std::move(operation), std::move(detail)};
  return code;
}

}  // namespace membership
