/*
 * Runs the cluster key check over a connected socket without blocking. advance_check drives it: it
 * sends what the PeerCheck has queued, looks at the verdict, then feeds in what has arrived, round
 * after round until there is a verdict, an error or nothing more to read. Progress lives in the
 * PeerCheck, as the bytes received so far, so after IPC_ERR_WAIT_AGAIN the call is repeated with
 * the same object. Each proof is an HMAC over both challenges.
 */
#include "platform/ipc/peer_check.h"

// The EVP interface would load libcrypto's providers, which take megabytes of every server's
// memory. The plain digest functions need none.
#define OPENSSL_API_COMPAT 10101

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "platform/diag.h"
#include "platform/ipc.h"
#include "platform/ipc/waiting.h"

namespace ipc {
namespace {

// keyed_digest pads the key to one block and never hashes a longer one down, so the key must fit
// in 64 bytes.
static_assert(PeerCheck::PROOF_SIZE == SHA256_DIGEST_LENGTH && CLUSTER_KEY_SIZE <= SHA256_CBLOCK);

std::string keyed_digest(const ClusterKey& key, char pad, std::string_view text) {
  std::array<char, SHA256_CBLOCK> block{};
  std::ranges::copy(key, block.begin());
  for (char& byte : block) byte ^= pad;

  std::string digest(SHA256_DIGEST_LENGTH, '\0');
  SHA256_CTX state;
  SHA256_Init(&state);
  SHA256_Update(&state, block.data(), block.size());
  SHA256_Update(&state, text.data(), text.size());
  SHA256_Final(reinterpret_cast<unsigned char*>(digest.data()), &state);
  return digest;
}

// RFC 2104.
std::string hmac_sha256(const ClusterKey& key, std::string_view text) {
  constexpr char INNER_PAD = 0x36;
  constexpr char OUTER_PAD = 0x5C;
  return keyed_digest(key, OUTER_PAD, keyed_digest(key, INNER_PAD, text));
}

// A new socket has room for all that the check ever sends, so this never has to wait.
uint32_t flush_output(PeerCheck& check, int socket) {
  const std::string output = check.take_output();
  if (output.empty()) return IPC_OK;
  const ssize_t sent = send(socket, output.data(), output.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  if (sent < 0) return code_of_errno("send");
  // take_output has already emptied the check, so the rest of a partial send could not follow
  // later; it counts as a failure.
  return static_cast<size_t>(sent) == output.size() ? IPC_OK : IPC_ERR_FAILED;
}

}  // namespace

std::optional<ClusterKey> load_cluster_key(const std::string& home) {
  const std::string path = cluster_key_path(home);
  const Descriptor file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ClusterKey key;
  char beyond = 0;
  // The second read must find the end of the file, so a key with even a newline after it is
  // refused, like one that is too short.
  if (file && read(file.get(), key.data(), key.size()) == std::ssize(key) &&
      read(file.get(), &beyond, 1) == 0) {
    return key;
  }
  diag_trace(VUXMSG, 0, "ipc: cannot read a cluster key of %zu bytes from [%s]", key.size(),
             path.c_str());
  return std::nullopt;
}

PeerCheck::PeerCheck(Side side, const ClusterKey& key, const Challenge& own_challenge)
    : side_(side), key_(key), own_challenge_(own_challenge) {
  if (side == Side::LISTENER) output_.assign(own_challenge.data(), own_challenge.size());
}

std::optional<PeerCheck> PeerCheck::begin(Side side, const ClusterKey& key) {
  Challenge challenge;
  if (getentropy(challenge.data(), challenge.size()) != 0) return std::nullopt;
  return PeerCheck(side, key, challenge);
}

size_t PeerCheck::wanted() const { return CHALLENGE_SIZE + PROOF_SIZE - input_.size(); }

size_t PeerCheck::feed(std::string_view bytes) {
  const size_t taken = std::min(bytes.size(), wanted());
  if (taken == 0) return 0;
  // Noted before the append, so that the connector answers just once, when the challenge becomes
  // complete: if it comes as 20 and then 12 bytes, the second call queues the answer.
  const bool had_challenge = input_.size() >= CHALLENGE_SIZE;
  input_.append(bytes.substr(0, taken));

  if (side_ == Side::CONNECTOR && !had_challenge && input_.size() >= CHALLENGE_SIZE) {
    output_.append(own_challenge_.data(), own_challenge_.size()).append(proof_of(side_));
  }
  if (wanted() == 0) {
    const std::string expected =
        proof_of(side_ == Side::LISTENER ? Side::CONNECTOR : Side::LISTENER);
    // Takes the same time wherever the proofs differ, so timing does not tell how much of a guess
    // was right.
    const bool proven = CRYPTO_memcmp(&input_[CHALLENGE_SIZE], expected.data(), PROOF_SIZE) == 0;
    verdict_ = proven ? Verdict::TRUSTED : Verdict::STRANGER;
    if (proven && side_ == Side::LISTENER) output_.append(proof_of(side_));
  }
  return taken;
}

std::string PeerCheck::take_output() { return std::exchange(output_, {}); }

std::string PeerCheck::proof_of(Side prover) const {
  const std::string own(own_challenge_.data(), own_challenge_.size());
  const std::string peers = input_.substr(0, CHALLENGE_SIZE);
  // The listener's challenge goes first on either side, so both ends compute the HMAC over the
  // same text.
  const std::string challenges = side_ == Side::LISTENER ? own + peers : peers + own;
  return hmac_sha256(key_, (prover == Side::LISTENER ? "listener" : "connector") + challenges);
}

uint32_t advance_check(PeerCheck& check, int socket) {
  for (;;) {
    // Must come before the verdict is looked at: the feed that makes a listener trust its peer
    // also queues the listener's own proof, which the connector still waits for.
    if (const uint32_t rc = flush_output(check, socket)) return rc;
    if (check.verdict() == PeerCheck::Verdict::TRUSTED) return IPC_OK;
    if (check.verdict() == PeerCheck::Verdict::STRANGER) return IPC_ERR_STRANGER;

    char bytes[PeerCheck::CHALLENGE_SIZE + PeerCheck::PROOF_SIZE];
    // Reads no more than the check wants, so what the peer sends after its proof stays in the
    // socket. A pending check wants at least one byte, so a count of 0 can only mean a hang-up.
    const ssize_t count = recv(socket, bytes, check.wanted(), MSG_DONTWAIT);
    if (count < 0) return errno == EAGAIN ? IPC_ERR_WAIT_AGAIN : code_of_errno("recv");
    // Hanging up is how a listener answers a wrong proof.
    if (count == 0) {
      // At most 32 bytes wanted means that the peer's whole challenge has come.
      return check.wanted() <= PeerCheck::PROOF_SIZE ? IPC_ERR_STRANGER : IPC_ERR_PEER_GONE;
    }
    check.feed({bytes, static_cast<size_t>(count)});
  }
}

}  // namespace ipc
