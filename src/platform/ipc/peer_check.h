// How two nodes prove to each other that they hold the cluster key:
//
//   listener  -> connector   challenge L
//   connector -> listener    challenge C, HMAC(key, "connector" L C)
//   listener  -> connector   HMAC(key, "listener" L C)
//
// A proof names its side, so none can be reflected, and a stranger that connects is shown none.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/node_config.h"

namespace ipc {

using ClusterKey = std::array<char, CLUSTER_KEY_SIZE>;

// Nothing, with the reason in the log, unless the home holds a key of the right size.
std::optional<ClusterKey> load_cluster_key(const std::string& home);

// One side of the check, as a machine over bytes: it knows no socket and no clock.
class PeerCheck {
 public:
  static constexpr size_t CHALLENGE_SIZE = 32;
  static constexpr size_t PROOF_SIZE = 32;
  using Challenge = std::array<char, CHALLENGE_SIZE>;

  enum class Side { LISTENER, CONNECTOR };
  enum class Verdict { PENDING, TRUSTED, STRANGER };

  PeerCheck(Side side, const ClusterKey& key, const Challenge& own_challenge);
  // With a fresh challenge; nothing when the system has no randomness to give.
  static std::optional<PeerCheck> begin(Side side, const ClusterKey& key);

  [[nodiscard]] Verdict verdict() const { return verdict_; }
  // How many bytes it takes next; 0 once there is a verdict. What follows is not the check's.
  [[nodiscard]] size_t wanted() const;
  // Gives how many of the bytes it took.
  size_t feed(std::string_view bytes);
  // What is to be sent now.
  std::string take_output();

 private:
  [[nodiscard]] std::string proof_of(Side prover) const;

  Side side_;
  ClusterKey key_;
  Challenge own_challenge_;
  Verdict verdict_ = Verdict::PENDING;
  std::string input_;  // on either side the peer's challenge, then its proof
  std::string output_;
};

// Takes the check as far as it goes without waiting. IPC_OK when the peer is trusted,
// IPC_ERR_WAIT_AGAIN when the socket must become readable first.
uint32_t advance_check(PeerCheck& check, int socket);

}  // namespace ipc
