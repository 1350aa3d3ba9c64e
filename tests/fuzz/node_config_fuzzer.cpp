// A text is refused with a reason, or gives a configuration that names its own node.
#include <cstdlib>

#include "platform/node_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string error;
  const auto config = node_config_parse({reinterpret_cast<const char*>(data), size}, error);
  if (config ? config->node_by_number(config->node_number) == nullptr : error.empty()) abort();
  return 0;
}
