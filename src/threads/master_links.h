// The two links of a node to the master's remote listener.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "messaging/context.h"
#include "records/thread_layer.h"

// How each link stands: 0 made, QELIX_ERR_CONNECTION_LOST pending, anything else failed.
struct MasterLinks {
  uint32_t local_link = QELIX_ERR_COMMUNICATION;
  uint32_t default_link = QELIX_ERR_COMMUNICATION;
  // Where they are dialled, empty when the master's address is not known, and their attempts.
  std::string address;
  qelm_scheme scheme = qelm_scheme::HUXC;
  qelm_redial local_redial;
  qelm_redial default_redial;

  [[nodiscard]] bool made() const { return local_link == QELIX_OK && default_link == QELIX_OK; }
  [[nodiscard]] bool pending() const {
    return local_link == QELIX_ERR_CONNECTION_LOST || default_link == QELIX_ERR_CONNECTION_LOST;
  }
};

// Opens both. None of these waits long, since the next event may be the master's departure.
MasterLinks qelath_connect_master(qelath_ctx* threads, uint32_t master, const qelm_pubdata& data);
// Takes each link that is not made a step on: waits a little for a pending one, and begins anew
// one whose attempt has been lost, or that failed QELM_REDIAL_MS or more after it was begun.
void th_poll_links(qelath_ctx* threads, MasterLinks& links, const char* step);
// How long the caller may wait for other things before the links' next poll.
uint32_t th_links_poll_wait_ms(const MasterLinks& links);
bool th_links_are_open(const qelath_ctx* threads);
// Wakes whoever waits for the master's answer.
MasterLinks th_close_links(qelath_ctx* threads);

// The developer's switch that spoils a joining node's links, and its states.
inline constexpr uint32_t QELATH_FAIL_ONE_LINK = 1;
inline constexpr uint32_t QELATH_FAIL_BOTH_LINKS = 2;
void qelath_master_failing_mas_con_fi(qelath_ctx* threads, MasterLinks& links);
