// What one request of a user other than root and the home's owner may change under the context's
// lock. Every waiter waits out the request under way, whatever its user's turn, so the keys that a
// request moves, deletes or creates are weighed before anything changes, and one that would go
// past the bound of etc/node.ini is refused. A key weighs one, and more for a long value, which
// costs more to move (see qelp_weigh_tree). A batch's operations share one bound.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/store.h"
#include "server/key_request.h"

// Gives the request that the master is about to run its bound: none for root and the home's owner.
void qelas_bound_changes(qelath_procctx& proc);

// Charges one key, without those below it, against what the request may still change:
// QELIX_ERR_TOO_MUCH_WORK past it.
uint32_t qelas_charge_key(KeyRequest& call, const qelp_key_info& key);
// The same for `key` and all below it. The weighing stops just past the bound, so that a large
// tree costs no more to refuse than one at the bound costs to weigh.
uint32_t qelas_charge_tree(KeyRequest& call, const StoreKey& key);

// Charges what the create of `name` makes: the key, with a value of `value_size` bytes, and each
// key missing on the way down from `ancestor`, the nearest that exists. A create makes every
// missing ancestor, up to the deepest key there may be, so a batch of them could otherwise make
// far more keys than it names. An ancestor that an earlier create of the request has been charged
// for is not charged again.
uint32_t qelas_charge_create(KeyRequest& call, std::string_view name, const StoreKey& ancestor,
                             size_t value_size);
// Whether an earlier create of the request makes the parent of `name`, and if so the nearest key
// above that exists, as that create found it. A batch is checked against the registry as it was
// before it, so the one walk up a missing chain serves all the creates below it.
bool qelas_made_parent(const KeyRequest& call, std::string_view name, StoreKey& ancestor);
