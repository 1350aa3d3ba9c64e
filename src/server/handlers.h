// One handler for each operation. A handler sends its own replies and returns the request's code.
// With QELIX_FLAG_BATCH a handler of a change runs as a step of a batch's check pass.
#pragma once

#include <cstdint>

#include "records/connection.h"
#include "records/messages.h"

// Whether the client sends more behind the request: the rest of a long value, or the operations
// of a batch. The connection's exchange collects all of it before the request goes on.
bool qelas_sends_more(const req_msg& request);

// The dispatcher's first look: whether every text ends within its field.
bool qelas_texts_terminated(const req_msg& request);

// Holds a request of any operation to the rules of the exported functions, against the connection's
// requester; works out its depth and gives an empty attribute its default. The handlers below rely
// on it. An unknown operation passes.
uint32_t qelas_validate_request(qelath_procctx& proc, req_msg& request);

uint32_t qelas_open(qelath_procctx& proc, req_msg& request, uint32_t flags);
uint32_t qelas_get_value(qelath_procctx& proc, req_msg& request, uint32_t flags);
uint32_t qelas_get_security(qelath_procctx& proc, req_msg& request, uint32_t flags);
uint32_t qelas_enum_subkey(qelath_procctx& proc, req_msg& request, uint32_t flags);
uint32_t qelas_set_value(qelath_procctx& proc, req_msg& request, uint32_t flags);
uint32_t qelas_set_security(qelath_procctx& proc, req_msg& request, uint32_t flags);
uint32_t qelas_delete_value(qelath_procctx& proc, req_msg& request, uint32_t flags);
uint32_t qelas_delete_key(qelath_procctx& proc, req_msg& request, uint32_t flags);  // both forms
uint32_t qelas_create_key(qelath_procctx& proc, req_msg& request, uint32_t flags);
uint32_t qelas_create_n_set_key(qelath_procctx& proc, req_msg& request, uint32_t flags);
uint32_t qelas_move_key(qelath_procctx& proc, req_msg& request, uint32_t flags);
uint32_t qelas_batch_execute(qelath_procctx& proc, req_msg& request, uint32_t flags);

uint32_t qelas_replace_dev(qelath_procctx& proc, req_msg& request, uint32_t flags);
uint32_t qelas_backup(qelath_procctx& proc, req_msg& request, uint32_t flags);
uint32_t qelas_backup_loc(qelath_procctx& proc, req_msg& request, uint32_t flags);
uint32_t qelas_upgrade_cluster(qelath_procctx& proc, req_msg& request, uint32_t flags);
uint32_t qelas_get_id(qelath_procctx& proc, req_msg& request, uint32_t flags);
