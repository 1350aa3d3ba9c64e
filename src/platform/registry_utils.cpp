/*
 * Copies a key tree from one registry to another and compares the software versions that the nodes
 * have recorded. The copy reads one source key in full, makes the target key alike, then recurses
 * into the source's subkeys, so a parent exists before its children are made. Key handles close
 * themselves when they go out of scope. The first error ends the work and is returned, and what
 * was written before it stays.
 */
#include "platform/registry_utils.h"

#include <cstring>
#include <memory>
#include <set>

#include "platform/membership.h"
#include "platform/version.h"

namespace {

// Carries the context because closing a key needs the one it was opened with; in a copy, source
// and target keys have different ones.
struct Closer {
  void operator()(QELIXKEY* key) const { qelix_close_key(ctx, key); }
  qelix_ctx* ctx = nullptr;
};
using Key = std::unique_ptr<QELIXKEY, Closer>;

uint32_t open_key(qelix_ctx* ctx, const std::string& name, Key& key) {
  QELIXKEY* opened = nullptr;
  if (uint32_t rc = qelix_open_key(ctx, &opened, name.c_str())) return rc;
  key = Key(opened, {ctx});
  return QELIX_OK;
}

// What two keys are compared by. Subkeys are held by their last component only, as a set, so that
// the lookup in make_alike is quick.
struct Content {
  qelix_security security{};
  uint32_t type = QELIX_TYPE_EMPTY;
  std::string value;
  std::set<std::string> subkeys;
};

uint32_t read_value(qelix_ctx* ctx, QELIXKEY* key, uint32_t& type, std::string& value) {
  // Goes in as the room in the buffer and comes back as the value's length, to which the string is
  // then cut.
  uint32_t size = QELIX_MAX_VALUE_SIZE;
  value.resize(size);
  if (uint32_t rc = qelix_get_value(ctx, key, &type, value.data(), &size)) return rc;
  value.resize(size);
  return QELIX_OK;
}

// `key` stays open for the caller, which make_alike needs for its writes.
uint32_t read_content(qelix_ctx* ctx, const std::string& name, Key& key, Content& content) {
  if (uint32_t rc = open_key(ctx, name, key)) return rc;
  if (uint32_t rc = qelix_get_key_security(ctx, key.get(), &content.security)) return rc;
  if (uint32_t rc = read_value(ctx, key.get(), content.type, content.value)) return rc;
  for (;;) {
    char subkey[QELIX_MAX_KEY_NAME + 1]{};
    uint32_t size = sizeof subkey;
    uint32_t remaining = 0;
    // No index is passed: each call on the same open key gives the next subkey, until the code for
    // no more, which is the normal end.
    const uint32_t rc = qelix_enum_subkey(ctx, key.get(), subkey, &size, &remaining);
    if (rc != QELIX_OK) return rc == QELIX_ERR_NO_MORE_SUBKEYS ? QELIX_OK : rc;
    content.subkeys.emplace(subkey);
  }
}

uint32_t create_key(qelix_ctx* ctx, const std::string& name, const qelix_security& security) {
  Key top;
  // The new key is made from its top-level key by its full name: for "SYSTEM.a.b" that is
  // "SYSTEM". A missing top-level key is not made; opening it gives QELIX_ERR_NO_KEY.
  if (uint32_t rc = open_key(ctx, name.substr(0, name.find('.')), top)) return rc;
  QELIXKEY* key = nullptr;
  uint32_t disposition = QELIX_KEY_CREATED;
  if (uint32_t rc = qelix_create_key(ctx, top.get(), name.c_str(), security, &key, &disposition)) {
    return rc;
  }
  return qelix_close_key(ctx, key);
}

uint32_t delete_tree(qelix_ctx* ctx, const std::string& name) {
  Key key;
  if (uint32_t rc = open_key(ctx, name, key)) return rc;
  if (uint32_t rc = qelix_delete_key(ctx, key.get(), 1)) return rc;
  static_cast<void>(key.release());  // the delete has closed it
  return QELIX_OK;
}

// All but the making of the subkeys.
uint32_t make_alike(qelix_ctx* ctx, const std::string& name, const Content& wanted) {
  Key key;
  Content found;
  uint32_t rc = read_content(ctx, name, key, found);
  if (rc == QELIX_ERR_NO_KEY) {
    rc = create_key(ctx, name, wanted.security);
    // Reading again opens the new key and shows what it now holds, so the steps below write only
    // what still differs.
    if (rc == QELIX_OK) rc = read_content(ctx, name, key, found);
  }
  if (rc == QELIX_OK &&
      std::memcmp(&found.security, &wanted.security, sizeof(qelix_security)) != 0) {
    rc = qelix_set_key_security(ctx, key.get(), wanted.security);
  }
  if (rc == QELIX_OK && (found.type != wanted.type || found.value != wanted.value)) {
    rc = wanted.type == QELIX_TYPE_EMPTY
             ? qelix_delete_value(ctx, key.get())
             : qelix_set_value(ctx, key.get(), wanted.type, wanted.value.data(),
                               static_cast<uint32_t>(wanted.value.size()));
  }
  const std::string prefix = name + ".";
  // With a, b in the target and b, c in the source, a is deleted here with all below it, b stays,
  // and c is made when cu_copy_key reaches it.
  for (const std::string& subkey : found.subkeys) {
    if (rc == QELIX_OK && !wanted.subkeys.contains(subkey)) rc = delete_tree(ctx, prefix + subkey);
  }
  return rc;
}

// 0 when the node has recorded none.
uint32_t recorded_version(qelix_ctx* ctx, uint32_t node, const std::string& host,
                          uint32_t& version) {
  Key key;
  uint32_t rc = open_key(ctx, "SYSTEM.version.hostnames." + host, key);
  // The record under the host's name takes precedence; the one under the node's number is read
  // only when that key is missing.
  if (rc == QELIX_ERR_NO_KEY) {
    rc = open_key(ctx, "SYSTEM.version.node_numbers.node" + std::to_string(node), key);
  }
  uint32_t type = QELIX_TYPE_EMPTY;
  std::string value;
  if (rc == QELIX_OK) rc = read_value(ctx, key.get(), type, value);
  // The stored text may carry a terminating null, which must not reach the parser.
  version = ver_from_text(std::string_view(value).substr(0, value.find('\0')));
  return rc == QELIX_ERR_NO_KEY ? QELIX_OK : rc;
}

}  // namespace

uint32_t cu_copy_key(qelix_ctx* source, qelix_ctx* target, const std::string& name) {
  Key key;
  Content content;
  if (uint32_t rc = read_content(source, name, key, content)) {
    // Also covers a subkey that vanishes from the source between the listing and this call.
    return rc == QELIX_ERR_NO_KEY ? QELIX_OK : rc;
  }
  if (uint32_t rc = make_alike(target, name, content)) return rc;
  const std::string prefix = name + ".";
  for (const std::string& subkey : content.subkeys) {
    if (uint32_t rc = cu_copy_key(source, target, prefix + subkey)) return rc;
  }
  return QELIX_OK;
}

uint32_t cu_version_check(qelix_ctx* ctx, cm_handle* membership, uint32_t version,
                          std::string& others) {
  others.clear();
  os_status status;
  NodeMap nodes;
  if (cm_node_list(status, membership, cm_nodes::CONFIGURED, nodes) != CM_OK) {
    return QELIX_ERR_CLUSTER;
  }
  // Goes by configured nodes, in order of number, whether or not they are running. On an error
  // `others` may already hold some hosts, so it counts only with QELIX_OK.
  for (uint32_t node = 0; node < QELIX_MAX_NODES; ++node) {
    if (!nodes.test(node)) continue;
    std::string host;
    if (cm_host_by_node(membership, node, host) != CM_OK) return QELIX_ERR_CLUSTER;
    uint32_t recorded = 0;
    if (uint32_t rc = recorded_version(ctx, node, host, recorded)) return rc;
    if (recorded != version) others.append(others.empty() ? "" : ", ").append(host);
  }
  return QELIX_OK;
}
