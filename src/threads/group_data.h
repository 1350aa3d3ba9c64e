// The data of the registry group and of its members.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "records/thread_layer.h"

// A node's published data as last read; for this node, as it stands. Takes the cluster context's
// lock.
std::optional<qelm_pubdata> th_node_pubdata(qelath_ctx* threads, uint32_t node);

// Reads a member's data into the table; QELIX_ERR_PEER_DIED when it is no member any more.
uint32_t th_get_pubdata(qelath_ctx* threads, uint32_t node);

// As much of this node's data as its active version allows. Publishing it gives the membership
// service's code.
std::string th_published_bytes(const qelath_ctx* threads);
uint32_t th_publish_pubdata(qelath_ctx* threads);

uint32_t qelath_get_grppubdata(qelath_ctx* threads);
uint32_t qelath_get_grppridata(qelath_ctx* threads);
uint32_t qelath_update_grppubdata(qelath_ctx* threads);  // publishes the configured devices
uint32_t th_repairconf(qelath_ctx* threads);
void th_dereg_groups(qelath_ctx* threads);
