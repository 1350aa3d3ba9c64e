/*
 * Checks how two ends prove to each other that they hold one key, first with bare PeerCheck
 * objects and then over real connections. In the bare tests the listener's challenge goes out
 * first, the connector answers with its own challenge and a proof over both, and the listener's
 * proof closes the exchange; the tests carry the bytes from take_output() to feed() by hand.
 * Expected proofs come from OpenSSL, so an error in PeerCheck is not repeated in what it is
 * compared with. The NodePort tests run the same exchange between Site contexts, whose key byte
 * decides who is admitted, and let raw sockets play peers that stay silent or send rubbish.
 */
#include "platform/ipc/peer_check.h"

#include <gmock/gmock.h>
#include <openssl/hmac.h>

#include <sys/socket.h>

#include <future>
#include <vector>

#include "ipc/site.h"

namespace {

using ipc::PeerCheck;
using Side = PeerCheck::Side;
using Verdict = PeerCheck::Verdict;

constexpr size_t PIECE = 32;  // a key, a challenge or a proof

std::array<char, PIECE> filled(char byte) {
  std::array<char, PIECE> bytes{};
  bytes.fill(byte);
  return bytes;
}

std::string reference_hmac(char key_byte, const std::string& text) {
  std::string digest(PIECE, '\0');
  // The temporary key array lives until the end of this full expression, so its pointer holds for
  // the whole call. SHA-256 gives 32 bytes, which fill `digest` exactly.
  HMAC(EVP_sha256(), filled(key_byte).data(), PIECE,
       reinterpret_cast<const unsigned char*>(text.data()), text.size(),
       reinterpret_cast<unsigned char*>(digest.data()), nullptr);
  return digest;
}

// The same bytes that filled('L') and filled('C') hand to the objects as challenges. With both
// challenges fixed, a test can write out the text that each proof covers.
const std::string L(PIECE, 'L');
const std::string C(PIECE, 'C');

TEST(PeerCheck, SpeaksHmacSha256HoweverTheBytesAreSplit) {
  PeerCheck listener(Side::LISTENER, filled('k'), filled('L'));
  PeerCheck connector(Side::CONNECTOR, filled('k'), filled('C'));
  // The connector has nothing to send until it has heard a whole challenge, since its proof covers
  // that challenge.
  EXPECT_EQ(connector.take_output(), "");
  EXPECT_EQ(listener.take_output(), L);

  // One byte per call: the connector has to collect 32 of them before it can answer.
  for (const char byte : L) connector.feed({&byte, 1});
  const std::string answer = connector.take_output();
  EXPECT_EQ(answer, C + reference_hmac('k', "connector" + L + C));
  // feed() returns how many bytes it used: 32 of challenge and 32 of proof make 64. What follows
  // the proof belongs to the first message and is left to the caller.
  EXPECT_EQ(listener.feed(answer + "the first message"), answer.size());
  const std::string proof = listener.take_output();
  EXPECT_EQ(proof, reference_hmac('k', "listener" + L + C));

  // Sending its own proof settles nothing for the connector; it stays pending until the listener's
  // proof has arrived too.
  EXPECT_EQ(connector.verdict(), Verdict::PENDING);
  connector.feed(proof);
  EXPECT_EQ(listener.verdict(), Verdict::TRUSTED);
  EXPECT_EQ(connector.verdict(), Verdict::TRUSTED);
}

// The four wrong proofs each differ in one thing: the key, the label of the side, the listener's
// challenge, and a single bit of the last byte.
TEST(PeerCheck, TrustsNoProofButTheRightOneAndShowsAStrangerNothing) {
  const std::string old(PIECE, 'O');
  std::string last_bit_wrong = reference_hmac('k', "connector" + L + C);
  last_bit_wrong.back() ^= 1;
  for (const std::string& proof :
       {reference_hmac('x', "connector" + L + C), reference_hmac('k', "listener" + L + C),
        reference_hmac('k', "connector" + old + C), last_bit_wrong}) {
    PeerCheck listener(Side::LISTENER, filled('k'), filled('L'));
    // Takes the challenge away, so that the empty output below shows that no proof was sent to a
    // stranger.
    listener.take_output();
    listener.feed(C + proof);
    // The verdict is final: the right proof, coming after a wrong one, has none of its bytes used.
    EXPECT_EQ(listener.feed(reference_hmac('k', "connector" + L + C)), 0U);
    EXPECT_EQ(listener.verdict(), Verdict::STRANGER);
    EXPECT_EQ(listener.take_output(), "");
  }

  PeerCheck connector(Side::CONNECTOR, filled('k'), filled('C'));
  // The connector hears its own challenge as the listener's, so both challenges are C. The label
  // is then all that tells its reflected proof, over "connector" + C + C, from the one it expects,
  // over "listener" + C + C.
  connector.feed(C);
  connector.feed(connector.take_output().substr(PIECE));  // its own proof, reflected
  EXPECT_EQ(connector.verdict(), Verdict::STRANGER);
}

TEST(NodePort, AdmitsOnlyAHolderOfTheKey) {
  const Site site(Transport::NODES);
  const Site stranger(Transport::NODES, 'x');
  const Site member(Transport::NODES);

  ipc_handle endpoint = IPC_NO_HANDLE;
  EXPECT_EQ(stranger.connect(site, endpoint), IPC_ERR_STRANGER);
  // Gets its challenge as any caller does, then sends bytes that hold no valid proof and receives
  // nothing more.
  const Descriptor babbler = site.connect_raw();
  const std::string challenge = receive_raw(babbler);
  send_raw(babbler, patterned(6508));
  EXPECT_EQ(receive_raw(babbler), "");
  // Another connection gets another challenge, so a proof recorded on one does not fit the next.
  EXPECT_NE(receive_raw(site.connect_raw()), challenge);

  // Nobody waits on the listener yet.
  ASSERT_EQ(member.connect(site, endpoint), IPC_OK);
  member.send(endpoint, "hello");
  EXPECT_EQ(site.next_of(site.container(), site.accept()), "hello");
  // The member was the one caller to be reported; neither the stranger nor the babbler left an
  // event behind.
  EXPECT_EQ(site.next(site.listener, BRIEFLY).kind, ipc_event_kind::NONE);
}

TEST(NodePort, SilentStrangersHoldNobodyUpAndAreDropped) {
  const Site site(Transport::NODES);
  std::vector<Descriptor> silent(300);
  // These sockets stay open until the test ends, so the end that is read from each of them below
  // is the site's doing.
  for (Descriptor& one : silent) one = site.connect_raw();
  EXPECT_NE(site.connect(), IPC_NO_HANDLE);
  EXPECT_NE(site.accept(), IPC_NO_HANDLE);

  for (const Descriptor& one : silent) {
    EXPECT_EQ(receive_raw(one).size(), PIECE);
    EXPECT_EQ(receive_raw(one), "");
  }
}

TEST(NodePort, AConnectThatGetsNoAnswerStaysPendingUntilItIsDestroyed) {
  const Site mute(Transport::LOOPBACK);  // accepts, but never sends a challenge
  const Site site(Transport::NODES);
  ipc_handle pending = IPC_NO_HANDLE;
  // Passes flags of 0 and not mute.flags(), so that the connector expects a challenge, which a
  // loopback listener does not send. IPC_OK here says only that the connect is under way.
  ASSERT_EQ(ipc_connect(site.ipc, mute.address(), 0, pending), IPC_OK);
  EXPECT_EQ(site.next(pending, BRIEFLY).kind, ipc_event_kind::NONE);
  EXPECT_EQ(site.send(pending, "too early"), IPC_ERR_REFUSED);

  auto waiting = std::async(std::launch::async, [&] {
    ipc_event event;
    return ipc_wait(site.ipc, pending, IPC_WAIT_FOREVER, event);
  });
  ASSERT_EQ(waiting.wait_for(std::chrono::milliseconds(BRIEFLY)), std::future_status::timeout);
  ipc_destroy(site.ipc, pending);
  // The thread may be inside ipc_wait when the handle goes, or may reach it only afterwards and
  // find the handle unknown; each has its own code.
  EXPECT_THAT(waiting.get(), testing::AnyOf(IPC_ERR_DESTROYED, IPC_ERR_BAD_HANDLE));
}

// The callers that wait in a listener's backlog, taken out of it and kept open.
size_t take_waiting_callers(const Descriptor& listening, std::vector<Descriptor>& taken) {
  // `taken` may hold callers from earlier calls, so the result counts only those added by this
  // one.
  const size_t before = taken.size();
  for (;;) {
    Descriptor caller(accept4(listening.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!caller) return taken.size() - before;
    taken.push_back(std::move(caller));
  }
}

// Packets sent at one moment meet one backlog, full or not, under a flood: the sockets of a dial
// set out one after another while it is waited for.
TEST(NodePort, ADialOnSeveralSocketsSetsThemOutOneAfterAnother) {
  constexpr uint32_t TRIES = 8;
  const Site site(Transport::NODES);
  uint16_t port = 0;
  const Descriptor mute = reserve_loopback_port(port);  // takes callers, and never answers
  // Room for twice the sockets of the dial, so that a full backlog cannot be why one is missing.
  ASSERT_EQ(listen(mute.get(), 2 * TRIES), 0);
  ipc_handle pending = IPC_NO_HANDLE;
  ASSERT_EQ(ipc_connect(site.ipc, "zorvha://node1:" + std::to_string(port), 0, pending, TRIES),
            IPC_OK);
  std::vector<Descriptor> taken;
  // ipc_connect sends out the first socket by itself; the other seven wait for someone to wait on
  // the handle.
  EXPECT_TRUE(wait_until([&] { return take_waiting_callers(mute, taken) == 1; }));
  EXPECT_EQ(take_waiting_callers(mute, taken), 0U) << "before the dial is waited for";

  EXPECT_TRUE(wait_until([&] {
    // Each of these short waits drives the dial on. It yields no event, because nobody answers on
    // any of the sockets.
    EXPECT_EQ(site.next(pending, BRIEFLY).kind, ipc_event_kind::NONE);
    take_waiting_callers(mute, taken);
    return taken.size() >= TRIES;
  }));
  // Exactly eight: the dial sends out no more sockets than it was asked for.
  EXPECT_EQ(taken.size(), TRIES);
  ipc_destroy(site.ipc, pending);
}

}  // namespace
