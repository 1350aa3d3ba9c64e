// A cluster's keys in etcd, and what they say.
//
//   PREFIX/record       the shared record; its revision is the version
//   PREFIX/session/ID   exists for as long as the etcd lease ID
//   PREFIX/evicted/ID   asks that session to end, and goes with it
#pragma once

#include <charconv>
#include <string>

#include "platform/membership/etcd_client.h"
#include "platform/membership/provider.h"

namespace membership {

struct EtcdView {
  uint64_t revision = 0;
  Snapshot snapshot;
  Sessions evicted;

  // The same but for the revision, and for whether the record's bytes were fetched.
  [[nodiscard]] bool agrees_with(const EtcdView& other) const {
    return snapshot.version == other.snapshot.version &&
           snapshot.sessions == other.snapshot.sessions && evicted == other.evicted;
  }
  [[nodiscard]] bool in_good_standing(SessionId session) const {
    return snapshot.sessions.contains(session) && !evicted.contains(session);
  }
};

class EtcdKeys {
 public:
  explicit EtcdKeys(const std::string& prefix)
      : prefix_(prefix.ends_with('/') ? prefix : prefix + "/") {}

  [[nodiscard]] const std::string& prefix() const { return prefix_; }
  [[nodiscard]] std::string record() const { return prefix_ + "record"; }
  [[nodiscard]] std::string session(SessionId id) const {
    return prefix_ + "session/" + std::to_string(id);
  }
  [[nodiscard]] std::string eviction(SessionId id) const {
    return prefix_ + "evicted/" + std::to_string(id);
  }

  // Other keys, such as those of a cluster whose prefix lies within this one, are passed over.
  void apply(EtcdEntries changes, EtcdView& view) const {
    view.revision = changes.revision;
    for (EtcdEntry& entry : changes.entries) {
      const std::string& key = entry.key;
      SessionId id = 0;
      std::from_chars(key.data() + (key.rfind('/') + 1), key.data() + key.size(), id);
      if (key == record()) {
        view.snapshot.version = entry.deleted ? 0 : entry.revision;
        view.snapshot.record = std::move(entry.value);
      } else if (key == session(id) || key == eviction(id)) {
        Sessions& ids = key == session(id) ? view.snapshot.sessions : view.evicted;
        ids.erase(id);
        if (!entry.deleted) ids.insert(id);
      }
    }
  }

 private:
  std::string prefix_;
};

}  // namespace membership
