// The cluster utilities that work on registries. They are users of the public interface like any
// other, and give its codes.
#pragma once

#include <cstdint>
#include <string>

#include "qelix.h"

struct cm_handle;

// Makes the tree `name` of `target` like that of `source`: keys, values and attributes. Only what
// differs is written, key by key; a source that lacks the tree leaves the target alone.
uint32_t cu_copy_key(qelix_ctx* source, qelix_ctx* target, const std::string& name);

// `others` receives the hosts, joined by ", ", of the configured nodes whose recorded software
// version is not `version`. It is empty when all are consistent.
uint32_t cu_version_check(qelix_ctx* ctx, cm_handle* membership, uint32_t version,
                          std::string& others);
