// What holds on every kind of connection, and what each framing makes of bad input.
#include <arpa/inet.h>
#include <gmock/gmock.h>

#include <pthread.h>
#include <signal.h>

#include <future>
#include <set>

#include "ipc/site.h"
#include "util/text.h"

namespace {

using testing::AnyOf;

// Runs each test once per transport, on a connection whose two ends belong to the same context.
// `near` is the end that connected and `far` the one that was accepted. The members must keep this
// order, as accept() has nobody to report before connect() has run.
class EveryTransport : public testing::TestWithParam<Transport> {
 protected:
  Site site{GetParam()};
  ipc_handle near = site.connect();
  ipc_handle far = site.accept();
  ipc_handle set = site.container();
};

INSTANTIATE_TEST_SUITE_P(, EveryTransport,
                         testing::Values(Transport::SOCKET, Transport::LOOPBACK, Transport::NODES),
                         [](const auto& row) {
                           // Indexed by the position in Values above, so the two lists have to
                           // stay in the same order.
                           return (std::array{"Socket", "Loopback", "Nodes"})[row.index];
                         });

// A receive names the exact size it wants. A message of another size is refused and used up, so
// the three misfits cost three calls and the fourth gets the one of 100 bytes.
TEST_P(EveryTransport, OnlyAMessageOfTheRightSizeIsReceived) {
  for (const size_t size : {0, 99, 101}) ASSERT_EQ(site.send(near, patterned(size)), IPC_OK);
  ASSERT_EQ(site.send(near, patterned(100)), IPC_OK);
  // Above the maximum, it is the sender that is refused.
  EXPECT_EQ(site.send(near, patterned(IPC_MAX_MESSAGE_SIZE + 1)), IPC_ERR_WRONG_SIZE);

  std::string message(100, '\0');
  for (int i = 0; i < 3; ++i) EXPECT_EQ(site.receive(far, message), IPC_ERR_WRONG_SIZE);
  EXPECT_EQ(site.receive(far, message), IPC_OK);
  EXPECT_EQ(message, patterned(100));
}

TEST_P(EveryTransport, AContainerGivesOneEventPerAssociationAndTheDepartureLast) {
  const std::string longest = patterned(IPC_MAX_MESSAGE_SIZE);
  ASSERT_EQ(site.send(far, "never read"), IPC_OK);  // turns the close into a reset
  for (const std::string& message : {std::string("one"), std::string(), longest}) {
    ASSERT_EQ(site.send(near, message), IPC_OK);
  }
  // All three messages are still unread when their sender goes; they have to be handed out before
  // the departure is.
  ASSERT_EQ(ipc_destroy(site.ipc, near), IPC_OK);

  EXPECT_EQ(site.next_of(set, far), "one");
  // Two more messages are waiting, but the association was spent on "one", so the container stays
  // silent until it is renewed.
  EXPECT_EQ(site.next(set, BRIEFLY).kind, ipc_event_kind::NONE);
  EXPECT_EQ(site.next_of(set, far), "");
  EXPECT_EQ(site.next_of(set, far), longest);
  EXPECT_EQ(site.next_of(set, far), "gone");
  EXPECT_EQ(site.next(set, BRIEFLY).kind, ipc_event_kind::NONE);
  // The departure is no one-time event: a new association reports it again.
  EXPECT_EQ(site.next_of(set, far), "gone");
  // Writing to a socket whose peer has gone raises SIGPIPE by default, which would end the test
  // process; a code has to come back instead.
  EXPECT_EQ(site.send(far, "no signal"), IPC_ERR_PEER_GONE);
}

// Both messages may leave the socket in a single read. The second then lies in memory and no new
// bytes will come to wake the container, so the association itself has to notice it.
TEST_P(EveryTransport, AMessageThatWasReadAheadIsReportedWithoutFurtherTraffic) {
  site.send(near, "one");
  site.send(near, "two");
  EXPECT_EQ(site.next_of(set, far), "one");

  auto waiting =
      std::async(std::launch::async, [&] { return std::string(site.next(set).message); });
  // Made while the other thread is, as a rule, already waiting on the container, so it has to wake
  // a wait that began without it.
  ASSERT_EQ(ipc_associate(site.ipc, set, far), IPC_OK);
  EXPECT_EQ(waiting.get(), "two");
  // Associated once more, the connection has nothing left: "two" is not handed out twice.
  EXPECT_EQ(site.next_of(set, far, BRIEFLY), "nothing");
}

TEST_P(EveryTransport, AnAbortDropsWhatWasUnderWay) {
  site.send(near, "late");
  ASSERT_EQ(ipc_abort(site.ipc, far), IPC_OK);

  // As long as "late", so a message that had survived the abort would be received here and not be
  // refused for its size.
  std::string message = "1234";
  EXPECT_EQ(site.next_of(set, far), "gone");
  EXPECT_EQ(site.receive(far, message), IPC_ERR_PEER_GONE);
  EXPECT_EQ(site.send(far, "x"), IPC_ERR_PEER_GONE);
  EXPECT_EQ(site.receive(near, message), IPC_ERR_PEER_GONE);
}

// Blocks four calls, on a listener, on a container, and on one connection in both receiving and
// sending, then destroys what they wait for.
TEST_P(EveryTransport, DestroyingWakesEveryThreadThatIsBlocked) {
  const auto waiter = [&](ipc_handle object) {
    return std::async(std::launch::async, [this, object] {
      ipc_event event;
      return ipc_wait(site.ipc, object, IPC_WAIT_FOREVER, event);
    });
  };
  std::array blocked = {waiter(site.listener), waiter(set),
                        std::async(std::launch::async,
                                   [&] {
                                     // Blocks because `far` never sends anything.
                                     std::string message = "x";
                                     return site.receive(near, message);
                                   }),
                        std::async(std::launch::async, [&] {
                          // Nobody reads at `far`, so the buffers between the two ends fill up and
                          // a send finally blocks.
                          uint32_t rc = IPC_OK;
                          while (rc == IPC_OK) rc = site.send(near, patterned(8000));
                          return rc;
                        })};
  for (auto& call : blocked) {
    // Each call must still be running after this pause; one that had returned early would prove
    // nothing about being woken.
    ASSERT_EQ(call.wait_for(std::chrono::milliseconds(BRIEFLY)), std::future_status::timeout);
  }

  for (const ipc_handle object : {site.listener, set, near}) {
    EXPECT_EQ(ipc_destroy(site.ipc, object), IPC_OK);
    // The handle is dead as soon as the first call returns, even if threads were blocked on it.
    EXPECT_EQ(ipc_destroy(site.ipc, object), IPC_ERR_BAD_HANDLE);
  }
  // A thread caught between two calls, such as the sender in its loop, finds the handle gone and
  // gets the second code.
  for (auto& call : blocked) EXPECT_THAT(call.get(), AnyOf(IPC_ERR_DESTROYED, IPC_ERR_BAD_HANDLE));
  ipc_handle again = IPC_NO_HANDLE;
  // With its listener destroyed, the address turns callers away.
  EXPECT_EQ(site.connect(site, again), IPC_ERR_REFUSED);
}

TEST_P(EveryTransport, TimeoutsBoundSendsAndReceives) {
  ASSERT_EQ(ipc_set_attr_native(site.ipc, near, IPC_RECV_TIMEOUT, BRIEFLY), IPC_OK);
  ASSERT_EQ(ipc_set_attr_native(site.ipc, near, IPC_SEND_TIMEOUT, BRIEFLY), IPC_OK);
  std::string message = patterned(8000);
  EXPECT_EQ(site.receive(near, message), IPC_ERR_TIMEOUT);

  // `far` reads nothing, so the sends succeed until the buffers are full; the next one has to give
  // up after BRIEFLY and not block for good.
  uint32_t rc = IPC_OK;
  while (rc == IPC_OK) rc = site.send(near, message);
  EXPECT_EQ(rc, IPC_ERR_TIMEOUT);
}

TEST_P(EveryTransport, NothingIsSentOrHandedOutOnceTheLeaseHasLapsed) {
  site.send(near, "one");
  site.send(near, "two");
  // Both messages were sent while the lease still held, and neither may be handed out now.
  site.lease->revoke();

  // As long as "one", so that the lease and not the size is the reason for the refusal.
  std::string message = "xxx";
  ipc_event event;
  EXPECT_EQ(site.send(far, "stale"), IPC_ERR_DAEMON_DOWN);
  EXPECT_EQ(site.receive(far, message), IPC_ERR_DAEMON_DOWN);
  ASSERT_EQ(ipc_associate(site.ipc, set, far), IPC_OK);
  // Calls ipc_wait directly, because site.next() accepts only success and a timeout.
  EXPECT_EQ(ipc_wait(site.ipc, set, PATIENTLY, event), IPC_ERR_DAEMON_DOWN);
  EXPECT_EQ(event.kind, ipc_event_kind::NONE);
}

TEST_P(EveryTransport, MoreCallersThanAreAdmittedAtOnceAllGetThrough) {
  constexpr size_t CALLERS = 300;
  // One association serves for all 300 callers: unlike a connection's, a listener's is not used up
  // by its event.
  ASSERT_EQ(ipc_associate(site.ipc, set, site.listener), IPC_OK);
  auto callers = std::async(std::launch::async, [&] {
    for (size_t i = 0; i < CALLERS; ++i) EXPECT_NE(site.connect(), IPC_NO_HANDLE);
  });
  // On NODES the callers run alongside the loop below; on the other transports all 300 have
  // connected before the first is accepted.
  if (GetParam() != Transport::NODES) callers.wait();  // they need nobody's answer

  // A set counts distinct handles. A connection reported twice would not add to it, and the loop
  // would then fail for want of an event.
  std::set<ipc_handle> accepted;
  while (accepted.size() < CALLERS) {
    const ipc_event event = site.next(set);
    ASSERT_EQ(event.kind, ipc_event_kind::ACCEPTED);
    accepted.insert(event.endpoint);
  }
}

// What the peer has no room for stays with the connection, in order, and goes once it reads.
TEST_P(EveryTransport, ASendThatDoesNotWaitKeepsWhatThePeerHasNoRoomFor) {
  const std::string message = patterned(IPC_MAX_MESSAGE_SIZE);
  // Counts the messages that were sent at once. The one that ends the loop is not counted, yet it
  // is kept and is received further down after the others.
  size_t gone = 0;
  while (ipc_send_nowait(site.ipc, far, message.data(), message.size()) == IPC_OK) ++gone;
  // IPC_ERR_WAIT_AGAIN means kept, not refused: "last" joins the queue behind the message before
  // it.
  ASSERT_EQ(ipc_send_nowait(site.ipc, far, "last", 4), IPC_ERR_WAIT_AGAIN);

  ASSERT_EQ(ipc_associate(site.ipc, set, far, ipc_interest::ROOM), IPC_OK);
  // `near` has read nothing so far, so there is no room to report.
  EXPECT_EQ(site.next(set, BRIEFLY).kind, ipc_event_kind::NONE);
  std::string received(message.size(), '\0');
  for (size_t i = 0; i < gone; ++i) {
    ASSERT_EQ(site.receive(near, received), IPC_OK) << i;
    ASSERT_EQ(received, message) << i;
  }
  // The container sends what was kept.
  const ipc_event room = site.next(set);
  EXPECT_EQ(room.kind, ipc_event_kind::WRITABLE);
  EXPECT_EQ(room.endpoint, far);
  EXPECT_EQ(site.receive(near, received), IPC_OK);
  EXPECT_EQ(received, message);
  // A receive has to ask for the exact size, and "last" has four bytes.
  received.resize(4);
  EXPECT_EQ(site.receive(near, received), IPC_OK);
  EXPECT_EQ(received, "last");
}

TEST_P(EveryTransport, AConnectionThatAwaitsRoomIsReportedGoneWithItsPeer) {
  const std::string message = patterned(IPC_MAX_MESSAGE_SIZE);
  while (ipc_send_nowait(site.ipc, far, message.data(), message.size()) == IPC_OK) {
  }
  ASSERT_EQ(ipc_associate(site.ipc, set, far, ipc_interest::ROOM), IPC_OK);
  ASSERT_EQ(ipc_destroy(site.ipc, near), IPC_OK);
  // Only ROOM was asked for, but a peer that leaves is reported all the same; otherwise the wait
  // would last until its timeout.
  EXPECT_EQ(site.next(set).kind, ipc_event_kind::GONE);
}

TEST_P(EveryTransport, AnInterruptEndsTheWaitAtOnce) {
  std::future<ipc_event> waiter =
      std::async(std::launch::async, [&] { return site.next(set, IPC_WAIT_FOREVER); });
  EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(BRIEFLY)), std::future_status::timeout);
  ASSERT_EQ(ipc_interrupt(site.ipc, set), IPC_OK);
  // An interrupt is no failure: next() accepts the code, and the event is of kind NONE.
  EXPECT_EQ(waiter.get().kind, ipc_event_kind::NONE);
}

// A stop and continue, a debugger's attach or any handled signal interrupts a container's wait;
// the wait goes on, and its caller sees only the message that comes.
TEST_P(EveryTransport, AWaitThatASignalInterruptsGoesOn) {
  // The flags stay zero, without SA_RESTART, so a system call that the signal interrupts may fail
  // with EINTR and is not simply resumed by the kernel.
  struct sigaction handled {};
  handled.sa_handler = [](int) {};
  struct sigaction former {};
  ASSERT_EQ(sigaction(SIGUSR1, &handled, &former), 0);
  ASSERT_EQ(ipc_associate(site.ipc, set, far, ipc_interest::MESSAGE), IPC_OK);

  std::promise<pthread_t> waiting;
  std::future<std::pair<uint32_t, std::string>> waiter = std::async(std::launch::async, [&] {
    // Hands over the thread's id, so that pthread_kill strikes the waiting thread and not the one
    // that runs the test.
    waiting.set_value(pthread_self());
    ipc_event event;
    const uint32_t rc = ipc_wait(site.ipc, set, PATIENTLY, event);
    return std::pair(rc, std::string(event.message));
  });
  const pthread_t thread = waiting.get_future().get();
  // Twenty signals, 2 ms apart, stretch over at least 40 ms, so that they land in the wait even if
  // the thread is slow to enter it.
  for (int signal = 0; signal < 20; ++signal) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    pthread_kill(thread, SIGUSR1);
  }
  ASSERT_EQ(waiter.wait_for(std::chrono::milliseconds(BRIEFLY)), std::future_status::timeout);
  ASSERT_EQ(site.send(near, patterned(100)), IPC_OK);
  EXPECT_EQ(waiter.get(), std::pair(IPC_OK, patterned(100)));
  // The handler holds for the whole process, so the former one is put back for later tests.
  sigaction(SIGUSR1, &former, nullptr);
}

TEST(Packets, AnOversizedOneIsAMessageOfNoValidSize) {
  const Site site(Transport::SOCKET);
  const Descriptor peer = site.connect_raw();
  const ipc_handle endpoint = site.accept();
  const ipc_handle set = site.container();
  send_raw(peer, patterned(100000));
  send_raw(peer, "next");

  // Whatever its real length, here 100000 bytes, an oversized packet shows up one byte above the
  // maximum, a size that no valid message has. The packet behind it arrives whole.
  EXPECT_EQ(site.next_of(set, endpoint).size(), IPC_MAX_MESSAGE_SIZE + 1);
  EXPECT_EQ(site.next_of(set, endpoint), "next");
}

TEST(Frames, APartialOneHoldsNobodyUpAndAnEndlessOneEndsItsConnection) {
  const Site site(Transport::LOOPBACK);
  const Descriptor slow_peer = site.connect_raw();
  const ipc_handle slow = site.accept();
  const ipc_handle quick_peer = site.connect();
  const ipc_handle quick = site.accept();
  const ipc_handle set = site.container();
  // Four bytes in network order, the length that goes ahead of a message on TCP.
  const auto length = [](uint32_t size) { return std::string(bytes_of(htonl(size))); };

  ASSERT_EQ(ipc_associate(site.ipc, set, slow), IPC_OK);
  // Six bytes, the length and two of the three characters, sent one at a time. After each of them
  // the other connection must still be served, although the container also holds the unfinished
  // one.
  for (const char byte : length(3) + "ab") {
    send_raw(slow_peer, {&byte, 1});
    site.send(quick_peer, "hello");
    EXPECT_EQ(site.next_of(set, quick), "hello");
  }
  // The "c" completes the first frame, and the length behind it announces more than any message
  // may have. "abc" is still delivered before the connection ends.
  send_raw(slow_peer, "c" + length(0xFFFFFFFF));
  EXPECT_EQ(site.next(set).message, "abc");
  EXPECT_EQ(site.next_of(set, slow), "gone");
}

TEST(Frames, OneThatIsCutShortIsNeverAMessage) {
  const Site site(Transport::LOOPBACK);
  Descriptor peer = site.connect_raw();
  const ipc_handle endpoint = site.accept();
  // Announces four bytes, sends three and closes: the departure is reported, and the three bytes
  // are not passed off as a message.
  send_raw(peer, std::string(bytes_of(htonl(4))) + "abc");
  peer.reset();
  EXPECT_EQ(site.next_of(site.container(), endpoint), "gone");
}

}  // namespace
