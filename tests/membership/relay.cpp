/*
 * Copies bytes between a node and etcd, and can lose some of them on the way. One thread does all
 * of it: it polls the listener and both ends of the links, opens a connection to etcd for one that
 * it accepts, and drops a link when either end closes or fails. A test steers the faults from its
 * own thread through the two atomic members. Whether a fault applies to a link depends on the path
 * of the last POST seen on it.
 */
#include "membership/relay.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <optional>

namespace {

constexpr int POLL_MS = 10;

// What has arrived; nothing once the connection is closed.
std::optional<std::string> receive(const Descriptor& from) {
  std::array<char, 16384> bytes{};
  const ssize_t count = recv(from.get(), bytes.data(), bytes.size(), MSG_DONTWAIT);
  if (count < 0 && errno == EAGAIN) return "";
  if (count <= 0) return std::nullopt;
  return std::string(bytes.data(), count);
}

bool send_all(const Descriptor& to, const std::string& bytes) {
  return send(to.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL) == std::ssize(bytes);
}

}  // namespace

// listener_ fills in port_, and the thread comes last because it uses the other members from its
// start.
Relay::Relay(const Etcd& etcd)
    : address_(etcd.address()),
      etcd_port_(etcd.port()),
      listener_(listen_on_free_port(address_, port_)),
      thread_([this](const std::stop_token& stop) { serve(stop); }) {}

MembershipConfig Relay::in_place_of(MembershipConfig config) const {
  config.endpoints = {"http://" + address_ + ":" + std::to_string(port_)};
  return config;
}

void Relay::serve(const std::stop_token& stop) {
  while (!stop.stop_requested()) {
    std::vector<pollfd> sources = {{listener_.get(), POLLIN}};
    for (const Link& link : links_) {
      sources.insert(sources.end(), {{link.node.get(), POLLIN}, {link.etcd.get(), POLLIN}});
    }
    // The timeout bounds how long a stop request can go unnoticed.
    poll(sources.data(), sources.size(), POLL_MS);
    if (sources.front().revents != 0) accept_link();
    links_.remove_if([&](Link& link) { return !pass_on(link); });
  }
}

void Relay::accept_link() {
  Link link{Descriptor(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC)),
            Descriptor(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))};
  sockaddr_in name{.sin_family = AF_INET, .sin_port = htons(etcd_port_)};
  inet_pton(AF_INET, address_.c_str(), &name.sin_addr);
  if (connect(link.etcd.get(), reinterpret_cast<sockaddr*>(&name), sizeof name) == 0) {
    links_.push_back(std::move(link));
  }
}

bool Relay::pass_on(Link& link) {
  const std::optional<std::string> request = receive(link.node);
  const std::optional<std::string> answer = receive(link.etcd);
  if (!request || !answer) return false;
  // "POST /v3/kv/txn HTTP/1.1" gives "/v3/kv/txn", the 10 characters from 5 up to the space at 15.
  if (request->starts_with("POST ")) link.last_path = request->substr(5, request->find(' ', 5) - 5);

  if (link.last_path == "/v3/watch") {
    if (watches == Watches::CUT) return false;
    link.stalled = link.stalled || watches == Watches::STALL;
  }
  if (link.last_path == "/v3/kv/txn" && !answer->empty() && transaction_answers_to_lose > 0) {
    // Not by closing: libcurl would itself repeat the request on a new connection.
    --transaction_answers_to_lose;
    // etcd has already answered the transaction, but the node does not learn of it.
    link.stalled = true;
  }
  // A stalled link is still read, and what arrives is thrown away.
  return link.stalled || (send_all(link.etcd, *request) && send_all(link.node, *answer));
}
