/*
 * Implements the two yardsticks that registry figures are divided by: a message exchange with a
 * forked echo process, and a synced page write. Both do their setup in the constructor, so that
 * the call operator holds just the work to be timed, and both throw on a short or failed transfer.
 */
#include "floors.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <stdexcept>

#include "records/messages.h"

namespace {

constexpr size_t PAGE = 4096;
constexpr size_t PAGES = 256;

req_msg request;
res_msg reply;

}  // namespace

RoundTrip::RoundTrip() {
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
    throw std::runtime_error("no socket pair");
  }
  socket_.reset(ends[0]);
  const Descriptor other(ends[1]);
  // The child works on its own copy of the descriptor; the parent's copy closes when this
  // constructor returns. SOCK_SEQPACKET keeps message boundaries, so one recv takes one whole
  // message.
  echo_ = std::make_unique<Process>([&] {
    while (recv(other.get(), &request, sizeof request, 0) > 0) {
      send(other.get(), &reply, sizeof reply, 0);
    }
    return 0;
  });
}

void RoundTrip::operator()() const {
  if (send(socket_.get(), &request, sizeof request, 0) != sizeof request ||
      recv(socket_.get(), &reply, sizeof reply, 0) != sizeof reply) {
    throw std::runtime_error("the round trip failed");
  }
}

DurableWrite::DurableWrite()
    : file_(open((directory_ / "file").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600)) {
  // Fills 256 pages, 1 MiB, so that later writes overwrite existing blocks and do not grow the
  // file.
  for (size_t i = 0; i < PAGES; ++i) (*this)();
}

void DurableWrite::operator()() {
  // Wraps around the file: write number 256, counted from 0, lands at offset 0 again, and number
  // 258 at 8192.
  const auto offset = static_cast<off_t>(next_page_++ % PAGES * PAGE);
  if (pwrite(file_.get(), &reply, PAGE, offset) != PAGE || fdatasync(file_.get()) != 0) {
    throw std::runtime_error("the durable write failed");
  }
}
