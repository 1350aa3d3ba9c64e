// The exported functions for the devices and for the node's configuration of them.
#include <algorithm>
#include <cctype>
#include <memory>

#include "abstraction/administration.h"
#include "abstraction/backup_keys.h"
#include "api/api_call.h"
#include "api/argument_checks.h"
#include "platform/path.h"
#include "platform/process.h"
#include "platform/store.h"

namespace {

constexpr uint32_t NO_SLOT = QELIX_MAX_DEVICES;

// Copies what fits, and clears the rest of the buffer.
void hand_out(std::string_view text, char* buffer, size_t capacity) {
  if (capacity == 0) return;
  std::fill_n(buffer, capacity, '\0');
  text.copy(buffer, capacity - 1);
}

// Runs `body`, which gives the reason of a failure in its argument, for the caller's error buffer.
template <typename Body>
uint32_t explained(char* errbuf, uint32_t capacity, const Body& body) {
  return without_exceptions([&] {
    std::string error;
    const uint32_t rc = body(error);
    hand_out(error, errbuf, capacity);
    return rc;
  });
}

// Root goes wherever the home's path leads, to its configuration, its devices and its backups: as
// with a context, no user but root and the home's owner may be able to change where that is.
uint32_t refuse_untrusted(const pkg_ctx* process) {
  const std::optional<std::string> doubtful = path_untrusted_home(process->home);
  if (!doubtful) return QELIX_OK;
  diag_trace(VUXAPI, 0,
             "The home [%s] is not to be trusted: [%s] is another user's, or open to others",
             process->home.c_str(), doubtful->c_str());
  return QELIX_ERR_UNTRUSTED_HOME;
}

// For the functions that are given no process context.
template <typename Body>
uint32_t in_present_home(const Body& body) {
  const std::unique_ptr<pkg_ctx, void (*)(pkg_ctx*)> process(pkg_process_init(), pkg_process_term);
  if (!process) return QELIX_ERR_NO_MEMORY;
  if (uint32_t rc = refuse_untrusted(process.get())) return rc;
  return body(process.get());
}

bool is_same_device(std::string_view wanted, std::string_view configured) {
  if (!is_disk_group(wanted)) return wanted == configured;
  return std::ranges::equal(wanted, configured, [](unsigned char a, unsigned char b) {
    return std::toupper(a) == std::toupper(b);
  });
}

// The first slot of this node's configuration that holds `device`, or NO_SLOT.
uint32_t qelix_get_cfg(const pkg_ctx* process, uint32_t kind, const char* device, uint32_t& slot) {
  slot = NO_SLOT;
  if (is_missing(device, __func__, "NULL olddev passed")) return QELIX_ERR_NULL_POINTER;
  qelp_conf conf;
  std::string error;
  if (uint32_t rc = qelp_get_conf(process, kind, conf, error)) {
    diag_trace(VUXAPI, 0, "qelix_get_cfg: failed to get local configuration (%d) (%s)", rc,
               error.c_str());
    return rc;
  }
  if (!conf.configured) {
    diag_trace(VUXAPI, 0, "qelix_get_cfg: local configuration not found (%d) (%s)", QELIX_OK,
               error.c_str());
    return QELIX_OK;
  }
  const auto holds = [&](const std::string& held) { return is_same_device(device, held); };
  slot = std::ranges::find_if(conf.devices, holds) - conf.devices.begin();
  return QELIX_OK;
}

// The slot, below `slots`, in which `new_device` is to take the place of `old_device`.
uint32_t find_slot(const char* function, const pkg_ctx* process, uint32_t kind,
                   const char* old_device, const char* new_device, uint32_t slots, uint32_t& slot) {
  if (new_device == nullptr) return QELIX_ERR_NULL_POINTER;
  if (overflows(new_device, QELIX_PATH_SIZE, function)) return QELIX_ERR_BAD_ARGUMENT;
  if (old_device != nullptr && overflows(old_device, QELIX_PATH_SIZE, function)) {
    return QELIX_ERR_BAD_ARGUMENT;
  }
  if (uint32_t rc = qelix_get_cfg(process, kind, old_device, slot)) {
    diag_trace(VUXAPI, 0, "%s: failed to get local configuration (%d)", function, rc);
    return rc;
  }
  if (slot < slots) return QELIX_OK;
  if (*old_device != '\0') {
    diag_trace(VUXAPI, 0, "%s: olddev (%s) not found in the configuration", function, old_device);
  } else {
    diag_trace(VUXAPI, 0,
               "%s: the max number of supported mirror copies has been reached; cannot add new "
               "mirror",
               function);
  }
  return QELIX_ERR_BAD_ARGUMENT;
}

uint32_t restore(const pkg_ctx* process, const char* backup_file, uint32_t flags) {
  if (is_missing(process, "qelix_restore", "Null meta.") ||
      is_missing(backup_file, "qelix_restore", "Null backup input file.")) {
    return QELIX_ERR_NULL_POINTER;
  }
  if (overflows(backup_file, QELIX_PATH_SIZE, "qelix_restore")) return QELIX_ERR_BAD_ARGUMENT;
  if (!has_one_kind("qelix_restore", flags)) return QELIX_ERR_BAD_ARGUMENT;
  if (uint32_t rc = refuse_untrusted(process)) return rc;
  return qelp_recover_media(process, backup_file, flags & QELIX_KINDS);
}

void hand_out_conf(const qelp_conf& conf, uint32_t* local_only, char* home, char* devices) {
  if (local_only != nullptr) *local_only = conf.local_only ? 1 : 0;
  if (home != nullptr) hand_out(conf.home, home, QELIX_PATH_SIZE);
  if (devices == nullptr || !conf.configured) return;
  for (size_t slot = 0; slot < QELIX_MAX_DEVICES; ++slot) {
    hand_out(conf.devices[slot], devices + slot * QELIX_PATH_SIZE, QELIX_PATH_SIZE);
  }
}

const void* address(const void* pointer) { return pointer; }

}  // namespace

uint32_t qelix_replace_dev(qelix_ctx* ctx, const char* old_device, const char* new_device,
                           uint32_t /*flags*/) {
  const ApiCall call(ctx, __func__);
  if (!call.usable()) return QELIX_ERR_BAD_CONTEXT;
  return call.once([&] {
    uint32_t slot = NO_SLOT;
    // The node-local server refuses the change itself, whatever the slot.
    if (uint32_t rc = find_slot("qelix_replace_dev", ctx->metactx, ctx->qelix_ctx_type, old_device,
                                new_device, QELIX_MAX_DEVICES, slot)) {
      return rc;
    }
    const uint32_t rc = qela_replace_dev(ctx, slot, new_device);
    if (rc != QELIX_OK)
      diag_trace(VUXAPI, 0, "qelix_replace_dev: failed to replace device (%d)", rc);
    return rc;
  });
}

uint32_t qelix_repair_conf(pkg_ctx* process, const char* old_device, const char* new_device,
                           uint32_t flags) {
  if (process == nullptr || new_device == nullptr) return QELIX_ERR_NULL_POINTER;
  if (!has_one_kind(__func__, flags)) return QELIX_ERR_BAD_ARGUMENT;
  return without_exceptions([&] {
    const uint32_t kind = flags & QELIX_KINDS;
    uint32_t slot = NO_SLOT;
    // The node-local registry keeps one device.
    const uint32_t slots = kind == QELIX_KIND_NAX ? 1 : QELIX_MAX_DEVICES;
    if (uint32_t rc = refuse_untrusted(process)) return rc;
    if (uint32_t rc =
            find_slot("qelix_repair_dev", process, kind, old_device, new_device, slots, slot)) {
      return rc;
    }
    return qelp_repair_conf(process, slot, new_device, kind);
  });
}

uint32_t qelix_overwrite_conf(void* /*unused*/, pkg_ctx* process, uint32_t /*unused_flags*/) {
  if (process == nullptr) return QELIX_ERR_NULL_POINTER;
  return without_exceptions([&] {
    if (uint32_t rc = refuse_untrusted(process)) return rc;
    return qelp_overwrite_conf(process);
  });
}

uint32_t qelix_restore(void* /*unused*/, pkg_ctx* process, const char* backup_file,
                       uint32_t flags) {
  diag_trace(VUXAPI, 2, "qelix_restore: coming in with flags [%d].", flags);
  const uint32_t rc = without_exceptions([&] { return restore(process, backup_file, flags); });
  diag_trace(VUXAPI, 2, "qelix_restore: coming out with retval [%d].", rc);
  return rc;
}

uint32_t qelix_get_conf(pkg_ctx* process, uint32_t* configured, uint32_t* local_only, char* home,
                        char* devices, char* errbuf, uint32_t* errbuf_size, uint32_t flags) {
  if (process == nullptr || configured == nullptr || errbuf == nullptr || errbuf_size == nullptr) {
    diag_trace(VUXAPI, 0,
               "qelix_get_conf: One of the parameters is NULL. meta [%p] configured [%p] local "
               "only [%p] errorbuf [%p] errorbuf sz [%p]",
               address(process), address(configured), address(local_only), address(errbuf),
               address(errbuf_size));
    return QELIX_ERR_NULL_POINTER;
  }
  if (((flags & QELIX_KIND_VUX) != 0 &&
       is_missing(local_only, __func__, "Local Only parameter is NULL.")) ||
      ((flags & QELIX_KIND_NAX) != 0 &&
       is_missing(home, __func__, "YEB HOME parameter is NULL."))) {
    return QELIX_ERR_NULL_POINTER;
  }
  if (!has_one_kind(__func__, flags)) return QELIX_ERR_BAD_ARGUMENT;
  return explained(errbuf, *errbuf_size, [&](std::string& error) {
    if (uint32_t rc = refuse_untrusted(process)) return rc;
    qelp_conf conf;
    const uint32_t rc = qelp_get_conf(process, flags & QELIX_KINDS, conf, error);
    if (rc == QELIX_OK) {
      *configured = conf.configured ? 1 : 0;
      hand_out_conf(conf, local_only, home, devices);
    }
    diag_trace(VUXAPI, 2, "qelix_get_conf: Return [%d]. Error buffer [%s]", rc, error.c_str());
    return rc;
  });
}

uint32_t qelix_check_storage(pkg_ctx* process, const char* location, char* errbuf,
                             uint32_t* errbuf_size, uint32_t flags) {
  const bool without_process = is_missing(process, __func__, "Null Meta context passed");
  if (location == nullptr || errbuf == nullptr || errbuf_size == nullptr) {
    diag_trace(VUXAPI, 0,
               "qelix_check_storage: One of the parameters is NULL. pathname [%p] errbuf [%p] "
               "errbuf_sz [%p]",
               address(location), address(errbuf), address(errbuf_size));
    return QELIX_ERR_NULL_POINTER;
  }
  if (overflows(location, QELIX_PATH_SIZE, __func__)) return QELIX_ERR_BAD_ARGUMENT;
  if (*errbuf_size == 0) {
    diag_trace(VUXAPI, 0,
               "qelix_check_storage: Invalid parameter passed: errbuf_sz is less than 1.");
    return QELIX_ERR_BAD_ARGUMENT;
  }
  if (!has_one_kind(__func__, flags, "0x")) return QELIX_ERR_BAD_ARGUMENT;
  return explained(errbuf, *errbuf_size, [&](std::string& error) {
    const auto check = [&](const pkg_ctx* home) {
      if (uint32_t rc = refuse_untrusted(home)) return rc;
      return qelp_check_storage(home, location, error, flags);
    };
    const uint32_t rc = without_process ? in_present_home(check) : check(process);
    if (rc != QELIX_OK) {
      diag_trace(VUXAPI, 0,
                 "qelix_chech_storage: qelp_check_storage for pathname [%s] fails [%d]. Detailed "
                 "error [%s]",
                 location, rc, error.c_str());
    }
    return rc;
  });
}

uint32_t qelix_get_devid(pkg_ctx* process, const char* device, uint32_t* id, uint32_t /*flags*/) {
  if (process == nullptr || device == nullptr || id == nullptr) {
    diag_trace(VUXAPI, 0,
               "qelix_get_devid: One of the parameter is NULL. metactx [%p] device [%p] vuxid [%p]",
               address(process), address(device), address(id));
    return QELIX_ERR_NULL_POINTER;
  }
  if (overflows(device, QELIX_PATH_SIZE, __func__)) return QELIX_ERR_BAD_ARGUMENT;
  const uint32_t rc = without_exceptions([&] {
    const uint32_t refused = refuse_untrusted(process);
    return refused != QELIX_OK ? refused : qelp_get_devid(process, device, *id);
  });
  if (rc != QELIX_OK) {
    diag_trace(VUXAPI, 0,
               "qelix_get_devid: Failed to get the VUX id from the device [%s]. Retval:[%d]",
               device, rc);
  }
  return rc;
}

uint32_t qelix_get_dev(uint32_t* device_ids, char* errbuf, uint32_t* errbuf_size, uint32_t flags) {
  if (is_missing(device_ids, __func__, "NULL dev passed") ||
      is_missing(errbuf, __func__, "NULL errorbuf passed") ||
      is_missing(errbuf_size, __func__, "NULL errorbuf_sz passed")) {
    return QELIX_ERR_NULL_POINTER;
  }
  const uint32_t kind = (flags & QELIX_KIND_NAX) != 0 ? QELIX_KIND_NAX : QELIX_KIND_VUX;
  return explained(errbuf, *errbuf_size, [&](std::string& error) {
    DeviceIds ids{};
    const uint32_t rc = in_present_home(
        [&](const pkg_ctx* process) { return qelp_get_dev(process, kind, ids, error); });
    if (rc == QELIX_OK) std::ranges::copy(ids, device_ids);
    return rc;
  });
}

uint32_t qelix_compare_dev(const char* device1, const char* device2, char* errbuf,
                           uint32_t* errbuf_size, uint32_t /*flags*/) {
  if (is_missing(device1, __func__, "NULL dev1 passed") ||
      is_missing(device2, __func__, "NULL dev2 passed") ||
      is_missing(errbuf, __func__, "NULL errorbuf passed") ||
      is_missing(errbuf_size, __func__, "NULL errorbuf_sz passed")) {
    return QELIX_ERR_NULL_POINTER;
  }
  if (overflows(device1, QELIX_PATH_SIZE, __func__) ||
      overflows(device2, QELIX_PATH_SIZE, __func__)) {
    return QELIX_ERR_BAD_ARGUMENT;
  }
  return explained(errbuf, *errbuf_size, [&](std::string& error) {
    return in_present_home(
        [&](const pkg_ctx* process) { return qelp_compare_dev(process, device1, device2, error); });
  });
}
