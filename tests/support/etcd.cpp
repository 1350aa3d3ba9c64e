/*
 * Runs etcd members as child processes and talks to them through etcd's JSON gateway. The
 * constructor picks the ports, makes a certificate if TLS is on, and then starts the members, in
 * that order, because the command lines name both ports and certificate files. Addresses, ports
 * and data directories stay fixed for the object's life, so a member that was killed comes back as
 * itself through start_all. Calls go through post, which gives an empty text when time runs out;
 * callers look for an expected field in the answer to tell success from failure.
 */
#include "support/etcd.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <regex>
#include <stdexcept>

#include "platform/membership/http_connection.h"

namespace {

constexpr std::chrono::seconds CALL_TIMEOUT(2);
constexpr const char* READ_ANY_KEY = R"({"key": "AA=="})";

// Nobody else has it, so a port that is free on it stays free while a member is down.
std::string own_loopback_address() {
  // Spreads the process id over the last three bytes: 70000 gives 127.2.17.112. The added 1 keeps
  // the second byte above 0, and so clear of 127.0.0.1.
  const pid_t pid = getpid();
  return "127." + std::to_string(1 + (pid >> 16)) + "." + std::to_string((pid >> 8) & 0xFF) + "." +
         std::to_string(pid & 0xFF);
}

std::string field_of(const std::string& answer, const std::string& name) {
  std::smatch match;
  // The gateway writes 64-bit integers as quoted strings, hence the quotes around the digits:
  // "revision":"12" yields 12. An absent field yields an empty text.
  std::regex_search(answer, match, std::regex('"' + name + "\":\"([0-9]+)\""));
  return match.empty() ? "" : match.str(1);
}

}  // namespace

Descriptor listen_on_free_port(const std::string& address, uint16_t& port) {
  Descriptor listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // The port is left at zero, which lets the kernel choose one; getsockname then tells which. A
  // socket that could not be opened shows as a failed bind.
  sockaddr_in name{.sin_family = AF_INET};
  socklen_t size = sizeof name;
  inet_pton(AF_INET, address.c_str(), &name.sin_addr);
  if (bind(listener.get(), reinterpret_cast<sockaddr*>(&name), size) != 0 ||
      listen(listener.get(), SOMAXCONN) != 0 ||
      getsockname(listener.get(), reinterpret_cast<sockaddr*>(&name), &size) != 0) {
    throw std::runtime_error("no free port on " + address);
  }
  port = ntohs(name.sin_port);
  return listener;
}

Etcd::Etcd(EtcdOptions options)
    : options_(std::move(options)), ports_(2 * options_.members), processes_(options_.members) {
  const std::string host = options_.addresses.empty() ? own_loopback_address() : "127.0.0.1";
  // Fills the list up to one address per member. With none given, all members share one host and
  // differ by port.
  options_.addresses.resize(options_.members, host);
  std::vector<Descriptor> reserved;
  // The sockets are held together until the last port is chosen, so that no port is handed out
  // twice, and are let go before etcd has to bind them.
  for (uint16_t& each : ports_) reserved.push_back(listen_on_free_port(host, each));
  reserved.clear();
  if (options_.tls) make_certificate();
  start_all();
}

std::string Etcd::address(uint32_t member) const { return options_.addresses.at(member - 1); }

std::string Etcd::url(uint32_t member) const {
  return (options_.tls ? "https://" : "http://") + address(member) + ":" +
         std::to_string(port(member));
}

std::string Etcd::peer_url(uint32_t member) const {
  // Ports lie in pairs, client then peer: member 2 has its client port at index 2 and its peer
  // port at index 3. Peers speak plain http even when clients use TLS.
  return "http://" + address(member) + ":" + std::to_string(ports_.at(2 * member - 1));
}

std::string Etcd::url_list() const {
  std::string list = url(1);
  for (uint32_t member = 2; member <= options_.members; ++member) list += "," + url(member);
  return list;
}

MembershipConfig Etcd::config() const {
  MembershipConfig config{.provider = MembershipConfig::Provider::ETCD, .prefix = "/test"};
  for (uint32_t member = 1; member <= options_.members; ++member) {
    config.endpoints.push_back(url(member));
  }
  if (options_.tls) {
    config.ca_file = config.cert_file = directory_ / "certificate.pem";
    config.key_file = directory_ / "key.pem";
  }
  return config;
}

// One that is its own authority, and serves both etcd and its clients.
void Etcd::make_certificate() const {
  // Only the file names are taken from here, so it does not matter that the files do not exist
  // yet. The certificate is issued for member 1's address, which the other members share when no
  // addresses were given.
  const MembershipConfig files = config();
  const Outcome made =
      run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
           "-nodes", "-subj", "/O=test", "-addext", "subjectAltName=IP:" + address(), "-keyout",
           files.key_file, "-out", files.cert_file});
  if (made.status != 0) throw std::runtime_error("no certificate: " + made.output);
}

Arguments Etcd::command(uint32_t member) const {
  const auto name = [](uint32_t number) { return "etcd" + std::to_string(number); };
  std::string peers = name(1) + "=" + peer_url(1);
  for (uint32_t other = 2; other <= options_.members; ++other) {
    peers += "," + name(other) + "=" + peer_url(other);
  }
  // The launcher's words go in front, so that etcd and its options become the program they run.
  Arguments command = options_.launcher ? options_.launcher(member) : Arguments{};
  command.insert(command.end(),
                 {"etcd", "--name=" + name(member), "--data-dir=" + directory_ / name(member),
                  "--listen-client-urls=" + url(member), "--advertise-client-urls=" + url(member),
                  "--listen-peer-urls=" + peer_url(member),
                  "--initial-advertise-peer-urls=" + peer_url(member), "--initial-cluster=" + peers,
                  "--heartbeat-interval=50", "--election-timeout=500", "--pre-vote",
                  // Only processes die here; a busy disk must not pass for a dead member.
                  "--unsafe-no-fsync"});
  if (options_.tls) {
    const MembershipConfig files = config();
    command.insert(command.end(),
                   {"--client-cert-auth", "--trusted-ca-file=" + files.ca_file,
                    "--cert-file=" + files.cert_file, "--key-file=" + files.key_file});
  }
  return command;
}

std::string Etcd::post(uint32_t member, const char* path, const std::string& body) const {
  using Progress = membership::HttpConnection::Progress;
  membership::HttpConnection connection;
  // Etcd takes this header as a demand for a leader and refuses the call on a member that knows of
  // none.
  if (!connection.open(config(), "Grpc-Metadata-Hasleader: true")) {
    throw std::runtime_error(connection.error());
  }
  connection.post(url(member) + path, body);
  const bool over =
      wait_until([&] { return connection.advance({}) != Progress::UNDER_WAY; }, CALL_TIMEOUT);
  return over ? connection.received() : "";
}

void Etcd::kill_all() {
  for (const auto& each : processes_) each->kill();
}

void Etcd::start_all() {
  // Go would send the members' own traffic through a proxy that the environment names.
  const Environment environment = {{"NO_PROXY", "*"}, {"no_proxy", "*"}};
  // Starts them all before waiting for one: with several members, a read is answered only once a
  // majority is up, so the first could not become ready alone.
  for (uint32_t member = 1; member <= options_.members; ++member) {
    std::unique_ptr<Process>& slot = processes_[member - 1];
    if (!slot || !slot->running()) slot = std::make_unique<Process>(command(member), environment);
  }
  for (uint32_t member = 1; member <= options_.members; ++member) {
    const auto settled = [&] {
      // An ended process counts as settled too, so that a failed start is reported at once and not
      // after the full wait.
      return !process(member).running() ||
             contains(post(member, "/v3/kv/range", READ_ANY_KEY), "revision");
    };
    if (!wait_until(settled) || !process(member).running()) {
      throw std::runtime_error("etcd did not start: " + process(member).output());
    }
  }
}

uint32_t Etcd::leader() {
  uint32_t member = 0;
  const bool elected = wait_until([&] {
    // Asks the members in turn, for three of them 1, 2, 3, 1, and stops with `member` at the one
    // that names itself as leader.
    member = member % options_.members + 1;
    const std::string status = post(member, "/v3/maintenance/status", "{}");
    // Without this check an empty answer would pass, since both fields would be empty and
    // therefore equal.
    return contains(status, "\"leader\"") &&
           field_of(status, "leader") == field_of(status, "member_id");
  });
  if (!elected) throw std::runtime_error("etcd has no leader");
  return member;
}

void Etcd::compact() {
  const std::string put = post(1, "/v3/kv/put", R"({"key": "AA=="})");
  // The put has just made the newest revision, so compacting at it leaves no older one to read or
  // watch from.
  const std::string request = R"({"revision": ")" + field_of(put, "revision") + R"("})";
  const std::string answer = post(1, "/v3/kv/compaction", request);
  if (!contains(answer, "header")) throw std::runtime_error("etcd did not compact: " + answer);
}
