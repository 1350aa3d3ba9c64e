/*
 * Starts a key's sharing map afresh after a write, with the requesting node as holder if the value
 * was cached, else this node.
 */
#include "server/value_upload.h"

#include "records/thread_layer.h"
#include "server/invalidation.h"

void qelas_note_new_value(KeyRequest& call, const char* caller, std::string_view name) {
  uint32_t holder = call.proc.jatctx->nodenum;
  if (!qelas_is_upload(call.request)) {
    ch_set_value(call.cache(), name, call.request.inline_value(), call.access());
    holder = call.request.src_node_num;
  }
  qelas_reset_sharing_map(call.proc.qelathctx, caller, name, holder);
}
