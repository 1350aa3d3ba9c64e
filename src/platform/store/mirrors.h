// The devices of one store, and what is known of their health.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/store/device.h"
#include "platform/store/failure.h"

namespace store {

struct Mirror {
  uint32_t slot = 0;
  std::string path;
  std::string location;                  // as the configuration and the header name it
  std::unique_ptr<Device> device;        // opened when it is first needed
  std::optional<DeviceFailure> failure;  // it is left out until it is revived
  std::optional<Header> header;          // as the present transaction found it

  // Gives false, and leaves the mirror out from then on, when its device fails in `work`.
  template <typename Work>
  bool survives(const Work& work) {
    try {
      work();
      return true;
    } catch (const DeviceFailure& fault) {
      drop(fault);
      return false;
    }
  }
  void drop(const DeviceFailure& fault);
};

struct Mirrors {
  // `paths` has an empty text for each unused slot. Devices that stay in their slots stay open.
  void configure(const DeviceLocations& paths, const DeviceLocations& locations = {});

  // Begins a transaction on each device that works. The order of the slots keeps writers from
  // waiting for each other.
  void begin(Access access);
  void end() noexcept;  // what was not committed is rolled back

  // Gives the failed devices another chance; false when there are none.
  bool revive();
  // Makes a blank device where a file is missing; false when none was made.
  bool create_missing();

  // Why the devices that work are too few.
  [[nodiscard]] Failure shortage() const;

  DeviceOptions options;
  std::vector<Mirror> all;
  std::optional<Header> newest_seen;
  uint64_t own_stamp = 0;  // of the last commit that was made from here
};

// Ends the transactions on a store's devices when it goes.
class MirrorsGuard {
 public:
  explicit MirrorsGuard(Mirrors& mirrors) : mirrors_(mirrors) {}
  MirrorsGuard(const MirrorsGuard&) = delete;
  MirrorsGuard& operator=(const MirrorsGuard&) = delete;
  ~MirrorsGuard() { mirrors_.end(); }

 private:
  Mirrors& mirrors_;
};

}  // namespace store
