/*
 * Talks to etcd through its JSON gateway, where keys and values travel as base64 and 64-bit
 * numbers as decimal strings. A call builds a request, drives the connection until an answer or
 * the deadline, and sorts the reply into success, an expected refusal or a failure, which is held
 * against the endpoint. The watch has a connection of its own and turns a stream of lines into
 * batches of changes, one for each revision. It moves only while `advance` is called, and once it
 * has ended it needs a new `start`.
 */
#include "platform/membership/etcd_client.h"

#include <openssl/evp.h>

#include <charconv>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace membership {
namespace {

using nlohmann::json;
using Progress = HttpConnection::Progress;

// A member that is cut off from its leader then refuses a call and ends a watch, where it would
// otherwise let them wait.
constexpr const char* REQUIRE_LEADER = "Grpc-Metadata-Hasleader: true";

// gRPC's status codes.
constexpr int NO_ERROR = 0;
// For a call that names a lease: the lease does not exist, or no longer does.
constexpr int NOT_FOUND = 5;
// For a grant: a lease with this number exists already.
constexpr int FAILED_PRECONDITION = 9;

const unsigned char* bytes_of(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

std::string to_base64(std::string_view bytes) {
  // Four characters for every three bytes begun, and one for the NUL that EVP_EncodeBlock adds: 5
  // bytes need 9, of which 8 are kept.
  std::string text((bytes.size() + 2) / 3 * 4 + 1, '\0');
  text.resize(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes_of(bytes),
                              static_cast<int>(bytes.size())));
  return text;
}

// The readers of a reply throw at what they do not understand. The gateway leaves out a field that
// is zero, false or empty.
std::string bytes_field(const json& object, const char* name) {
  const std::string text = object.value(name, "");
  std::string bytes(text.size(), '\0');
  const int size = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()), bytes_of(text),
                                   static_cast<int>(text.size()));
  // EVP_DecodeBlock counts the padding as bytes: four characters that end in two equals signs give
  // 3, of which 1 is real. Malformed text gives -1, which the check below turns away too.
  const int padding = int{text.ends_with('=')} + int{text.ends_with("==")};
  if (size < padding) throw std::invalid_argument(name);
  bytes.resize(size - padding);
  return bytes;
}

uint64_t number_field(const json& object, const char* name) {
  const std::string text = object.value(name, "0");
  uint64_t number = 0;
  // Text that does not start with a digit and a number beyond 64 bits both end here; a missing
  // field reads as 0.
  if (std::from_chars(text.data(), text.data() + text.size(), number).ec != std::errc()) {
    throw std::invalid_argument(name);
  }
  return number;
}

EtcdEntry read_entry(const json& pair) {
  return {bytes_field(pair, "key"), bytes_field(pair, "value"), number_field(pair, "mod_revision")};
}

json prefix_range(const std::string& prefix) {
  std::string end = prefix;
  // The end of a range is exclusive, so the prefix with its last byte raised by one covers all
  // that starts with it: "cm/" ends at "cm0". The prefix must not be empty, nor end in the byte
  // 0xFF.
  ++end.back();
  return {{"key", to_base64(prefix)}, {"range_end", to_base64(end)}};
}

json lease_request(uint64_t lease) { return {{"ID", std::to_string(lease)}}; }

std::string error_text(const json& reply) {
  // A plain call puts the message at the top level, a streaming one inside `error`. A reply with
  // neither throws, and `call` reports it as not coming from etcd.
  const json& error = reply.contains("message") ? reply : reply.at("error");
  return error.is_object() ? error.value("message", "refused") : error.get<std::string>();
}

}  // namespace

std::string EtcdEndpoints::url(size_t index, std::string_view path) const {
  const std::string& base = urls_[index];
  // Drops trailing slashes from the configured address, since each path brings its own.
  return base.substr(0, base.find_last_not_of('/') + 1).append(path);
}

std::string EtcdEndpoints::list() const {
  std::string text;
  for (const std::string& each : urls_) text += (text.empty() ? "" : ", ") + each;
  return text;
}

// ---- Calls ----

bool EtcdClient::open(const MembershipConfig& config) {
  const bool opened = connection_.open(config, REQUIRE_LEADER);
  if (!opened) error_ = connection_.error();
  return opened;
}

bool EtcdClient::exchange(const char* path, const std::string& request, Timeout timeout) {
  // The timeout covers the whole exchange, however many steps it takes. With a timeout of 0 the
  // request is posted but the call fails at once.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  connection_.post(endpoints_.url(endpoint_, path), request);
  Progress progress = Progress::UNDER_WAY;
  while (progress == Progress::UNDER_WAY && timeout.count() > 0) {
    progress = connection_.advance(timeout);
    // Rounded up, so that a remaining fraction of a unit does not end the wait early.
    timeout = std::chrono::ceil<Timeout>(deadline - std::chrono::steady_clock::now());
  }
  if (progress == Progress::COMPLETE) return true;
  error_ = progress == Progress::FAILED ? connection_.error() : "no answer in time";
  return false;
}

// A refusal with `expected_error` is an answer too, but is not read.
template <typename ReadReply>
bool EtcdClient::call(size_t endpoint, const char* path, const json& request, Timeout timeout,
                      int expected_error, ReadReply read_reply) {
  // Remembered for `keep_alive`, which goes on with the endpoint of the latest call.
  endpoint_ = endpoint;
  try {
    if (exchange(path, request.dump(), timeout)) {
      const json reply = json::parse(connection_.received());
      if (reply.contains("header") || reply.contains("result")) {
        read_reply(reply);
        return true;
      }
      // Returns true without running `read_reply`, so the caller's results keep the values they
      // had before the call.
      if (expected_error != NO_ERROR && reply.value("code", NO_ERROR) == expected_error)
        return true;
      error_ = error_text(reply);
    }
  } catch (const std::exception&) {
    error_ = "the answer is not that of etcd's v3 gateway";
  }
  endpoints_.failed(endpoint_);
  return false;
}

bool EtcdClient::grant(uint64_t lease, std::chrono::seconds time_to_live, Timeout timeout) {
  json request = lease_request(lease);
  request["TTL"] = std::to_string(time_to_live.count());
  // An existing lease counts as success, so a grant whose answer was lost can be repeated with the
  // same number.
  return call(endpoints_.preferred(), "/v3/lease/grant", request, timeout, FAILED_PRECONDITION,
              [](const json&) {});
}

bool EtcdClient::keep_alive(uint64_t lease, std::chrono::seconds& time_to_live, Timeout timeout) {
  return call(endpoint_, "/v3/lease/keepalive", lease_request(lease), timeout, NO_ERROR,
              [&](const json& reply) {
                // A lease that has run out is answered without a TTL, which reads as 0, so the
                // call succeeds and the caller must look at the time.
                time_to_live = std::chrono::seconds(number_field(reply.at("result"), "TTL"));
              });
}

bool EtcdClient::revoke(uint64_t lease, Timeout timeout) {
  // A lease that is already gone is what was wanted, so NOT_FOUND is a success.
  return call(endpoints_.preferred(), "/v3/lease/revoke", lease_request(lease), timeout, NOT_FOUND,
              [](const json&) {});
}

bool EtcdClient::list(const std::string& prefix, bool with_values, EtcdEntries& listing,
                      Timeout timeout) {
  json request = prefix_range(prefix);
  request["keys_only"] = !with_values;
  return call(endpoints_.preferred(), "/v3/kv/range", request, timeout, NO_ERROR,
              [&](const json& reply) {
                // Replaces the old listing. The revision is that of the store as it was read, so a
                // watch that starts one above it continues without a gap. When no key matches,
                // `kvs` is left out and the list stays empty.
                listing = {number_field(reply.at("header"), "revision")};
                for (const json& pair : reply.value("kvs", json::array())) {
                  listing.entries.push_back(read_entry(pair));
                }
              });
}

// Writes `key` only if `guard_key` was last changed at exactly `guard_revision`, where 0 stands
// for a key that does not exist. `result` counts only when the call returns true; after a timeout
// the write may still have been made.
bool EtcdClient::put(const GuardedPut& put, PutResult& result, Timeout timeout) {
  const json guard = {{"key", to_base64(put.guard_key)},
                      {"target", "MOD"},
                      {"result", "EQUAL"},
                      {"mod_revision", std::to_string(put.guard_revision)}};
  const json write = {{"request_put",
                       {{"key", to_base64(put.key)},
                        {"value", to_base64(put.value)},
                        {"lease", std::to_string(put.lease)}}}};
  const json request = {{"compare", json::array({guard})}, {"success", json::array({write})}};
  // Set beforehand because a NOT_FOUND refusal skips the reader below. That refusal is expected
  // only when the write names a lease.
  result = PutResult::NO_LEASE;
  return call(endpoints_.preferred(), "/v3/kv/txn", request, timeout,
              put.lease != 0 ? NOT_FOUND : NO_ERROR, [&](const json& reply) {
                result =
                    reply.value("succeeded", false) ? PutResult::DONE : PutResult::GUARD_FAILED;
              });
}

// ---- The watch ----

bool EtcdWatch::open(const MembershipConfig& config) {
  return connection_.open(config, REQUIRE_LEADER);
}

void EtcdWatch::start(const std::string& url, const std::string& prefix, uint64_t first_revision) {
  json create = prefix_range(prefix);
  create["start_revision"] = std::to_string(first_revision);
  connection_.post(url, json{{"create_request", create}}.dump());
  state_ = State::STARTING;
}

// etcd never splits a revision between two messages.
void EtcdWatch::read_message(std::string_view line, std::deque<EtcdEntries>& revisions) {
  // An error sent in place of a result has no such field and throws, which `advance` turns into
  // BROKEN.
  const json result = json::parse(line).at("result");
  if (result.value("canceled", false)) {
    // A compact revision means that etcd has discarded the history asked for. Starting again at
    // the same revision would fail the same way, unlike after other cancellations.
    state_ = number_field(result, "compact_revision") != 0 ? State::COMPACTED : State::BROKEN;
    return;
  }
  // Gathered apart, so that a message that throws halfway hands on none of its changes.
  std::vector<EtcdEntries> arrived;
  for (const json& event : result.value("events", json::array())) {
    EtcdEntry entry = read_entry(event.at("kv"));
    entry.deleted = event.value("type", "PUT") == "DELETE";
    // Events of revisions 7, 7 and 9 become two batches, the first with two entries.
    if (arrived.empty() || arrived.back().revision != entry.revision) {
      arrived.push_back({entry.revision});
    }
    arrived.back().entries.push_back(std::move(entry));
  }
  std::ranges::move(arrived, std::back_inserter(revisions));
  // The message that confirms the watch carries no events and ends STARTING as well.
  state_ = State::RUNNING;
}

EtcdWatch::State EtcdWatch::advance(std::chrono::milliseconds patience,
                                    std::deque<EtcdEntries>& revisions) {
  const auto alive = [&] { return state_ == State::STARTING || state_ == State::RUNNING; };
  if (!alive()) return state_;
  const Progress progress = connection_.advance(patience);
  std::string& unread = connection_.received();
  try {
    // Handles complete lines only; the start of an unfinished one stays in the buffer for the next
    // call. A message that ends the watch also ends the loop.
    for (size_t end = 0; alive() && (end = unread.find('\n')) != std::string::npos;) {
      read_message(std::string_view(unread).substr(0, end), revisions);
      unread.erase(0, end + 1);
    }
  } catch (const std::exception&) {
    state_ = State::BROKEN;
  }
  // Checked after the lines, so that changes received just before the connection ended are still
  // handed on. A completed response counts as broken too, because a watch has no regular end.
  if (alive() && progress != Progress::UNDER_WAY) state_ = State::BROKEN;
  return state_;
}

}  // namespace membership
