// Whatever a stranger sends, in whatever pieces, it is never trusted and is shown no proof.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>

#include "platform/ipc/peer_check.h"

using ipc::PeerCheck;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  const bool listens = input.ConsumeBool();
  // Fresh, as in earnest: the fuzzer would otherwise learn the proof from the comparison.
  PeerCheck check =
      PeerCheck::begin(listens ? PeerCheck::Side::LISTENER : PeerCheck::Side::CONNECTOR, {'k'})
          .value();
  std::string shown = check.take_output();
  while (input.remaining_bytes() > 0) {
    const size_t wanted = check.wanted();
    const std::string piece =
        input.ConsumeBool() ? shown : input.ConsumeRandomLengthString(4 * PeerCheck::PROOF_SIZE);
    if (check.feed(piece) > std::min(piece.size(), wanted + PeerCheck::PROOF_SIZE)) abort();
    shown += check.take_output();
  }
  if (check.verdict() == PeerCheck::Verdict::TRUSTED) abort();
  if (listens && shown.size() > PeerCheck::CHALLENGE_SIZE) abort();
  return 0;
}
