// One message to or from a peer: the step that exchanges and relays are made of.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <type_traits>

#include "messaging/exchange.h"
#include "util/text.h"

// To a connection of the server it never waits: see qelm_peer.
uint32_t qelm_send_bytes(const qelm_peer& peer, std::string_view message);
// Of a plain endpoint only. `kind` is the message's. An endpoint on which a receive failed is out
// of step: it is aborted, so that it can never hand a late answer to the next request.
uint32_t qelm_receive_bytes(const char* caller, const qelm_peer& peer, uint16_t kind,
                            std::span<char> message);

template <typename Message>
uint32_t qelm_send_message(const qelm_peer& peer, const Message& message) {
  return qelm_send_bytes(peer, bytes_of(message));
}

template <typename Message>
uint32_t qelm_receive_message(const char* caller, const qelm_peer& peer, Message& message) {
  return qelm_receive_bytes(caller, peer, Message::KIND,
                            {reinterpret_cast<char*>(&message), sizeof message});
}

// A cleared message with its header, and `code` in `field`.
template <typename Message>
Message qelm_coded(uint32_t code, uint32_t Message::*field = &Message::ret_code) {
  Message message{};
  qelm_write_header(message);
  message.*field = code;
  return message;
}

// Master and relay must read a client's answer alike: whatever does not decline, accepts.
constexpr uint32_t qelm_decision_of(const ack_msg& answer) {
  return answer.ret_code == QELM_ACK_STOP ? QELM_ACK_STOP : QELM_ACK_GO_ON;
}
