// Opening, setting up and closing a store, and what is asked of it as a whole.
#include <cstdio>

#include "platform/diag.h"
#include "platform/os.h"
#include "platform/process.h"
#include "platform/store/contents.h"

using namespace store;

namespace {

// `prepare` runs on the configured store before it is opened.
uint32_t open_backend(qelp_ctx** backend, const pkg_ctx* process, uint32_t kind, uint32_t level,
                      const std::function<void(qelp_ctx&)>& prepare) {
  std::unique_ptr<qelp_ctx> made;
  const uint32_t rc = attempt([&] {
    // A context is made if the caller has none yet; one kept by qelp_terminate with QELP_REOPEN is
    // opened again, and `kind` and `level` then do not reach it here.
    if (*backend == nullptr) made = std::make_unique<qelp_ctx>(process->home, kind, level);
    qelp_ctx& opened = made ? *made : **backend;
    // Held until the work ends, and so released before a context that failed to open is destroyed
    // along with its mutex.
    const std::lock_guard lock(opened.mutex);
    opened.follow_config();
    prepare(opened);
    opened.open();
  });
  // Ownership passes to the caller on success alone. After a failure the new context is destroyed
  // and the caller's pointer stays null.
  if (rc == QELIX_OK && made) *backend = made.release();
  return rc;
}

uint32_t new_registry_id() {
  uint32_t random = 0;
  if (!rand_u32(random)) throw Failure(QELIX_ERR_OS, "the system has no random numbers");
  // The result lies between 1 and 2147483647: a draw of 0 gives 1, and the highest draw,
  // 4294967295, leaves a remainder of 1 and gives 2.
  return random % INT32_MAX + 1;  // it is logged, and passed to vuxconfig, as a signed number
}

// Judges one mirror against the newest header. Damage outranks age: a device with unsound records
// is reported as corrupt even if its version is old as well. One that has neither a failure nor a
// header counts as behind.
uint32_t state_of(Mirror& mirror, const Header& newest) {
  bool is_sound = true;
  if (mirror.header) {
    mirror.survives(
        [&] { is_sound = mirror.device->is_well_formed() && mirror.device->has_sound_records(); });
  }
  // Looked at after the examination above, so that a failure noted during it is reported too.
  if (mirror.failure) {
    return mirror.failure->code == QELIX_ERR_CORRUPT ? QELIX_DEVICE_CORRUPT : QELIX_DEVICE_FAILED;
  }
  if (!is_sound) return QELIX_DEVICE_CORRUPT;
  const bool is_current = mirror.header && mirror.header->version() == newest.version();
  return is_current ? QELIX_DEVICE_SOUND : QELIX_DEVICE_BEHIND;
}

}  // namespace

uint32_t qelp_init(qelp_ctx** backend, const pkg_ctx* process, uint32_t kind, uint32_t level) {
  return open_backend(backend, process, kind, level, [](qelp_ctx&) {});
}

uint32_t qelp_setup(qelp_ctx** backend, const pkg_ctx* process, uint32_t kind, uint32_t level,
                    const qelix_security& root_attribute, uint32_t format) {
  return open_backend(backend, process, kind, level, [&](qelp_ctx& opened) {
    // The id is drawn inside the callback, which runs within attempt, so a lack of random numbers
    // comes back as a code and not as an exception.
    Contents contents{kind, new_registry_id(), format};
    for (const char* name : QELIX_TOP_LEVEL_KEYS) contents.keys.push_back({name, root_attribute});
    // Runs before the store is opened. What is already on the devices may be replaced at
    // QELIX_LEVEL_FORMAT; other levels ask for it to be kept.
    install(opened, contents, level == QELIX_LEVEL_FORMAT ? Existing::REPLACE : Existing::KEEP);
  });
}

void qelp_terminate(qelp_ctx* backend, uint32_t flags) {
  if (backend == nullptr) return;
  if ((flags & QELP_REOPEN) == 0) {
    delete backend;
    return;
  }
  // Raised before waiting for the mutex, so that a call which holds it can notice the closing. It
  // is lowered again under the lock, as the context lives on to be opened once more.
  backend->is_closing = true;
  const std::lock_guard lock(backend->mutex);
  backend->close();
  backend->is_closing = false;
}

uint32_t qelp_init_reboot(qelp_ctx* backend) {
  return backend->call([&] { backend->follow_config(); });
}

uint32_t qelp_reinit(qelp_ctx* backend) {
  return backend->call([&] { backend->take_over(); });
}

uint32_t qelp_recover(qelp_ctx* backend) {
  return backend->call([&] { backend->recover(); });
}

uint32_t qelp_recover_numpage(qelp_ctx* backend) { return qelp_recover(backend); }

void qelp_dump_ctx(qelp_ctx* backend) {
  // A dump is most wanted when something hangs.
  const std::unique_lock lock(backend->mutex, std::try_to_lock);
  if (!lock) {
    diag_trace(VUXAPI, 0, "qelp_dump_ctx: the store is in the middle of a call");
    return;
  }
  // A store that has seen no header yet is dumped with the values of a default one.
  const Header header = backend->mirrors.newest_seen.value_or(Header{});
  diag_trace(VUXAPI, 0,
             "qelp_dump_ctx: open [%d] master [%d] id [%u] format [%u] commit [%lu] epoch [%lu] "
             "state [%u] noticed state [%u]",
             backend->is_open, backend->is_master(), header.registry_id, header.format,
             header.commit, header.epoch, static_cast<uint32_t>(header.state),
             static_cast<uint32_t>(backend->noticed_state));
  for (const Mirror& mirror : backend->mirrors.all) {
    diag_trace(VUXAPI, 0, "qelp_dump_ctx: slot [%u] [%s] %s", mirror.slot, mirror.path.c_str(),
               mirror.failure ? mirror.failure->what() : "in use");
  }
}

uint32_t qelp_get_id(qelp_ctx* backend, uint32_t* id, DeviceIds* device_ids,
                     uint32_t* device_count) {
  return backend->call([&] {
    if (id != nullptr) {
      // A server that is not the master must not come to wait for one that is paused.
      if (!backend->is_server() || backend->is_master()) backend->read([](Transaction&) {});
      *id = backend->mirrors.newest_seen.value_or(Header{}).registry_id;
    }
    if (device_ids != nullptr) *device_ids = ids_of(backend->devices());
    if (device_count != nullptr) *device_count = count_devices(backend->devices());
  });
}

uint32_t qelp_get_status(qelp_ctx* backend, qelix_status& status) {
  const auto examine = [&](Transaction& view) {
    // Clearing comes first because copy below writes no terminating zero: it leaves off at
    // QELIX_PATH_SIZE - 1 characters and relies on the zeros already there. Slots without a mirror
    // stay cleared.
    status = {};
    std::snprintf(status.format_version, sizeof status.format_version, "%u", view.header().format);
    for (Mirror& mirror : backend->mirrors.all) {
      backend->devices()[mirror.slot].copy(status.devices[mirror.slot], QELIX_PATH_SIZE - 1);
      status.device_states[mirror.slot] = state_of(mirror, view.header());
    }
  };
  return backend->call([&] {
    // Done before the read, so that the states describe the mirrors as they are after the attempt
    // to bring them back.
    backend->mirrors.revive();
    backend->read(examine, Quorum::ONE);
  });
}

uint32_t qelp_get_state(qelp_ctx* backend, qelix_state& state) {
  return backend->reading([&](Transaction& view) { state = view.header().state; });
}

uint32_t qelp_set_state(qelp_ctx* backend, qelix_state state, uint32_t flags) {
  // With the flag, the state is noted in this context and not written to the store, so
  // qelp_get_state, which reads the header, does not show it.
  if ((flags & QELP_STATE_IN_HANDLE) != 0) {
    return backend->call([&] { backend->noticed_state = state; });
  }
  return backend->writing([&](Transaction& change) { change.change_header().state = state; });
}
