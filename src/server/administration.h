// What the handlers of the administrative requests share.
#pragma once

#include <cstdint>
#include <string>

#include "server/invalidation.h"
#include "server/request_frame.h"

using AdministrativeStep = uint32_t (*)(qelath_procctx& proc, req_msg& request, res_msg& reply);

// The writer check, the step for this node's role, and the reply.
uint32_t qelas_administer(qelath_procctx& proc, req_msg& request, const char* caller,
                          AdministrativeStep on_master, AdministrativeStep elsewhere);

// The step of a node that has nothing to do itself.
uint32_t qelas_pass_to_master(qelath_procctx& proc, req_msg& request, res_msg& reply);

// Gives the request and its reply the next sequence number.
void qelas_number_request(qelath_procctx& proc, req_msg& request, res_msg& reply);

// The hosts whose result is a failure, joined by ", "; empty only when none failed.
std::string qelas_get_failed_nodelist(qelath_ctx* threads, const qelas_node_results& results);

// Makes the reply a refusal whose text names `hosts`. Gives the code.
uint32_t qelas_refuse_for_hosts(qelath_procctx& proc, uint32_t code, const std::string& hosts,
                                res_msg& reply);
