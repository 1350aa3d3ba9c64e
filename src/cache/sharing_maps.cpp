#include "cache/cache.h"
#include "cache/cache_context.h"
#include "util/field_dump.h"

namespace {

constexpr int MAP_TRACE_LEVEL = 4;

void trace_map(const char* function, const hashelement& element, const NodeMap& map) {
  diag_trace(VUXCAC, MAP_TRACE_LEVEL, "%s: start dumping sharing map for key [%s]:", function,
             element.keyname.c_str());
  qelu_dump_bitmap(VUXCAC, MAP_TRACE_LEVEL, map.bytes);
}

// Nothing is known of who read a key that has no map: a former master may have handed it out, or
// this one before the key last left its cache.
NodeMap& map_of(qelch_ctx* cache, const char* function, hashelement& element,
                const NodeMap& default_map) {
  diag_trace(VUXCAC, MAP_TRACE_LEVEL, "%s: start dumping default sharing map :", function);
  qelu_dump_bitmap(VUXCAC, MAP_TRACE_LEVEL, default_map.bytes);
  if (element.sharing_map) return *element.sharing_map;
  diag_trace(VUXCAC, MAP_TRACE_LEVEL, "%s: sharing map [%s] is NULL", function,
             element.keyname.c_str());
  return element.sharing_map.emplace(default_map) |= cache->tables.orphaned_sharers();
}

}  // namespace

uint32_t qelch_get_sharing_map(qelch_ctx* cache, std::string_view name, const NodeMap& default_map,
                               NodeMap& map) {
  const char* const function = "ch_get_sharing_map";
  return ch_with_element(cache, function, name, [&](hashelement& element) {
    map = map_of(cache, function, element, default_map);
    trace_map(function, element, map);
    return QELIX_OK;
  });
}

uint32_t qelch_set_sharing_map(qelch_ctx* cache, std::string_view name, uint32_t node,
                               const NodeMap& default_map) {
  const char* const function = "ch_set_sharing_map";
  return ch_with_element(cache, function, name, [&](hashelement& element) {
    NodeMap& map = map_of(cache, function, element, default_map);
    map.set(node);
    trace_map(function, element, map);
    return QELIX_OK;
  });
}

uint32_t qelch_reset_sharing_map(qelch_ctx* cache, std::string_view name, uint32_t local_node,
                                 uint32_t node) {
  const char* const function = "ch_reset_sharing_map";
  return ch_with_element(cache, function, name, [&](hashelement& element) {
    NodeMap& map = element.sharing_map.emplace();
    map.set(local_node);
    map.set(node);
    trace_map(function, element, map);
    return QELIX_OK;
  });
}

void ch_cleanup_sharing_map(qelch_ctx* cache, uint32_t node) {
  const std::lock_guard lock(cache->lock);
  cache->tables.orphaned_sharers().clear(node);
  cache->tables.for_each([&](hashelement& element) {
    if (!element.sharing_map) {
      diag_trace(VUXCAC, MAP_TRACE_LEVEL, "ch_cleanup_sharing_map: null sharing_map [%s]",
                 element.keyname.c_str());
      return;
    }
    element.sharing_map->clear(node);
    trace_map("ch_cleanup_sharing_map", element, *element.sharing_map);
  });
}
