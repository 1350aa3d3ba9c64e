#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/descriptor.h"
#include "support/process.h"

// Hosts, counted from 1, as network namespaces on one bridge. The calling thread moves for good
// into a namespace of its own that holds the bridge, and can always reach every host. No namespace
// has a name, so all go with the test's processes. What cannot be done throws.
class Network {
 public:
  // Why there can be no such network here; empty when there can. To be asked first, and while the
  // process has one thread: it is this that leaves the machine's own namespace.
  static std::string obstacle();

  explicit Network(uint32_t hosts);

  static std::string address(uint32_t host) { return "10.77.0." + std::to_string(host); }
  [[nodiscard]] Arguments on(uint32_t host, const Arguments& command = {}) const;

  // Packets between the two vanish, but for those to and from the spared TCP ports.
  void cut(uint32_t host, uint32_t other, const std::vector<uint16_t>& spared = {}) const;
  void isolate(uint32_t host) const;
  void heal() const;

 private:
  [[nodiscard]] std::string namespace_path(uint32_t host) const;
  void add_host();

  std::vector<Descriptor> namespaces_;
};
