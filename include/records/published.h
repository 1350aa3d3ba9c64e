// What the servers publish through the membership service.
#pragma once

#include <cstddef>
#include <cstdint>

#include "records/codes.h"
#include "records/values.h"

struct qelm_con {
  uint32_t cache_invalidation_port;
  uint32_t remote_listening_port;
  uint32_t local_listening_port;
};

// A node's data in the registry group.
struct qelm_pubdata {
  uint32_t qelm_pubdata_vuxid;
  qelm_con qelm_pubdata_qelm_con;
  uint32_t qelm_pubdata_software_version;
  uint32_t qelm_pubdata_active_version;
  DeviceIds qelm_pubdata_dev_hash_ids;
  // An address, or "zorvha<host><remote listening port><invalidation port>".
  char qelm_pubdata_priv_nodename[QELIX_HOST_NAME_SIZE];
};
static_assert(sizeof(qelm_pubdata) == 300 &&
              offsetof(qelm_pubdata, qelm_pubdata_priv_nodename) == 44);

// How much of it the nodes of a cluster at `active_version` publish.
constexpr size_t qelm_pubdata_length(uint32_t active_version) {
  constexpr size_t WITHOUT_DEVICES = offsetof(qelm_pubdata, qelm_pubdata_dev_hash_ids);
  if (active_version >= VERSION_11_2) return sizeof(qelm_pubdata);
  return active_version >= VERSION_10_2_0_2 ? WITHOUT_DEVICES + 2 * sizeof(uint32_t)
                                            : WITHOUT_DEVICES;
}

// The registry group's own data.
struct qelath_grppubdata {
  uint32_t qelath_grppubdata_version;
  uint32_t qelath_grppubdata_length;
  char qelath_grppubdata_devices[1280];  // five locations, each followed by ">"
};
static_assert(sizeof(qelath_grppubdata) == 1288);

struct qelath_grppridata {
  uint32_t qelath_grppridata_version;
  uint32_t qelath_grppridata_length;
  uint32_t master_votes_prepare[2][2];
  uint32_t master_votes_commit[2][2];
};
static_assert(sizeof(qelath_grppridata) == 40);

inline constexpr const char* QELATH_VERSION_GROUP = "yeb_version";

enum class qelath_upgrade_state : uint32_t {
  FORMAT_BEGINS = 1,
  FORMAT_ENDED = 2,
  RESOURCES_REQUESTED = 3,
  RESOURCES_ENDED = 4,  // the resource services' answer
  MEMBERSHIP_BEGINS = 5,
  MEMBERSHIP_ENDED = 6,
  VERSION_CHANGED = 9,
  ABORTED = 10,
  ALREADY_UPGRADED = 11,
};

// The private data of the version group.
struct qelath_upgrade_rec {
  uint32_t qelath_upgrade_rec_version;
  uint32_t qelath_upgrade_rec_prev_av;
  uint32_t qelath_upgrade_rec_new_av;
  qelath_upgrade_state qelath_upgrade_rec_state;
  uint8_t reserved[68];
};
static_assert(sizeof(qelath_upgrade_rec) == 84);
