/*
 * Makes random calls on pairs of sibling keys and records each with its start, end and outcome, in
 * the form that the history checker takes. A call is chosen at random or by read_pair; perform
 * opens the key if the call needs one, ask makes the request, and record times it and turns its
 * code into a result, no answer or a complaint. Written values carry the number of their write, so
 * a read tells which write it saw.
 */
#include "campaign/workload.h"

#include <cstring>
#include <set>
#include <thread>

namespace {

using enum Call::Kind;

constexpr uint32_t FAST = QELIX_FLAG_FAIL_FAST;
constexpr const char* KEY_NAMES[] = {"a", "b"};
constexpr uint32_t DEEP_PAIR_DEPTH = 31;  // its list is cached, its keys are not
constexpr uint32_t LONG_VALUE_EVERY = 16;
constexpr size_t LONG_VALUE_WORDS = 4000;

// What a lost server or master makes of a call.
const std::set<uint32_t> OUTAGE_CODES = {QELIX_ERR_FAIL_FAST, QELIX_ERR_COMMUNICATION};

// Shared by the clients, which may run at once, so that no two writes get the same number. It
// starts above the two contents that mean no key and no value.
std::atomic<Content> next_write = FIRST_WRITE;

// A value is the number of its write, over and over; some need bulk messages.
std::string value_of(const Call& call) {
  // Relies on the batches being last in the enum. Write 32 stores 4000 words as a put, but two
  // words in a batch, which keeps batch values short.
  const bool in_batch = call.kind >= PUT_BOTH;
  const size_t words = !in_batch && call.value % LONG_VALUE_EVERY == 0 ? LONG_VALUE_WORDS : 2;
  const std::vector<Content> value(words, call.value);
  return {reinterpret_cast<const char*>(value.data()), words * sizeof(Content)};
}

uint32_t size_of(const std::string& value) { return static_cast<uint32_t>(value.size()); }

bool needs_open_key(Call::Kind kind) {
  return kind != LIST && kind != CREATE && kind != PUT && kind != PUT_BOTH;
}

}  // namespace

std::string pair_name(uint32_t pair) {
  std::string name = "DATABASE.pair" + std::to_string(pair);
  // Only the last pair is deep: it gets 30 more levels, for depths 2 to 31, and its two keys lie
  // one level further down.
  for (uint32_t depth = 2; pair == PAIRS - 1 && depth <= DEEP_PAIR_DEPTH; ++depth) name += ".d";
  return name;
}

RecordingClient::RecordingClient(const std::string& home, uint32_t level, uint32_t node,
                                 uint32_t seed)
    : client_(home, level), node_(node), random_(seed) {
  for (uint32_t pair = 0; pair < PAIRS; ++pair) parents_.push_back(client_.open(pair_name(pair)));
}

void RecordingClient::random_call() {
  static constexpr Call::Kind MIX[] = {GET,  GET,    GET,      GET,          GET,         GET, GET,
                                       LIST, LIST,   CREATE,   PUT,          PUT,         SET, SET,
                                       MOVE, DELETE, PUT_BOTH, SET_AND_MOVE, DELETE_VALUE};
  // After a call without an answer the client slows down and only reads until one is answered.
  // Failed reads leave nothing open in the checker, whereas failed changes would take up its slots
  // during an outage.
  if (!answered_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const uint32_t pair = answered_ ? random_() % PAIRS : PAIRS - 1;  // which only the master knows
  perform(pair, answered_ ? MIX[random_() % std::size(MIX)] : GET, random_() % 2);
}

std::optional<PairState> RecordingClient::read_pair(uint32_t pair) {
  const std::optional<uint32_t> first = perform(pair, GET, 0);
  const std::optional<uint32_t> second = perform(pair, GET, 1);
  // The list only has to be answered here. Whether it agrees with the two reads is left to the
  // checker, which gets all three calls.
  if (!first || !second || !perform(pair, LIST, 0)) return std::nullopt;
  return PairState{*first, *second};
}

std::optional<uint32_t> RecordingClient::record(uint32_t pair, Call call,
                                                const std::function<Answer()>& make) {
  call.node = node_;
  // The times are taken directly around the request, so the instant at which an answered call took
  // effect lies between them. An interval cut shorter would let a correct history fail.
  call.start = std::chrono::steady_clock::now();
  const Answer answer = make();
  call.end = std::chrono::steady_clock::now();
  if (answer.code == QELIX_OK) {
    call.result = answer.result;
  } else if (answer.code == QELIX_ERR_NO_KEY && needs_open_key(call.kind)) {
    // The key vanished after it was opened. The 0 reads as absent content for a get and as "did
    // not exist" for a change.
    call.result = ABSENT;
  } else if (!OUTAGE_CODES.contains(answer.code)) {
    // An unexpected code is reported, and the call stays without a result, so the checker still
    // allows for its having taken effect.
    complaints_.push_back(call.text() + " but code " + std::to_string(answer.code));
  }
  answered_ = call.result.has_value();
  calls_[pair].push_back(call);
  return call.result;
}

std::optional<uint32_t> RecordingClient::perform(uint32_t pair, Call::Kind kind, uint32_t key) {
  QELIXKEY* opened = nullptr;
  if (needs_open_key(kind)) {
    const std::string name = pair_name(pair) + "." + KEY_NAMES[key];
    // Opening is recorded as a call of its own, since it too tells whether the key exists. If it
    // gives no handle the call ends here, with 0 for a missing key or nothing for a failure.
    const std::optional<uint32_t> exists = record(pair, {OPEN, key}, [&] {
      return Answer{qelix_open_key_ext(client_, &opened, name.c_str(), FAST), 1};
    });
    if (opened == nullptr) return exists;
  }
  Client::Key handle(client_, opened);
  const bool writes = kind == PUT || kind == SET || kind >= PUT_BOTH;
  // Calls that store no value take no number and carry ABSENT instead.
  const Call call{kind, key, writes ? next_write++ : ABSENT};
  return record(pair, call, [&] { return ask(pair, call, handle); });
}

RecordingClient::Answer RecordingClient::ask(uint32_t pair, const Call& call, Client::Key& key) {
  const std::string value = value_of(call);
  QELIXKEY* moved = nullptr;
  uint32_t code = QELIX_OK;
  switch (call.kind) {
    case GET: return get(key);
    case LIST: return list(pair);
    case CREATE:
    case PUT: return create(pair, call);
    case SET:
      // Success through an open handle means that the key existed, hence the result 1.
      return {qelix_set_value_ext(client_, nullptr, key, QELIX_TYPE_BYTES, value.data(),
                                  size_of(value), FAST),
              1};
    case DELETE_VALUE: return {qelix_delete_value_ext(client_, nullptr, key, FAST), 1};
    case DELETE: code = qelix_delete_key_ext(client_, nullptr, key, 0, FAST); break;
    case MOVE:
      code = qelix_move_key(client_, key, parents_[pair], KEY_NAMES[1 - call.key], &moved, FAST);
      break;
    default: return {run_batch(pair, call, key), 1};
  }
  const Client::Key closed(client_, moved);
  // The handle is given up only after a delete or move that succeeded; otherwise the wrapper
  // closes it.
  if (code == QELIX_OK) key.release();
  return {code, 1};
}

RecordingClient::Answer RecordingClient::create(uint32_t pair, const Call& call) {
  const std::string value = value_of(call);
  QELIXKEY* made = nullptr;
  uint32_t disposition = 0;
  const uint32_t code =
      call.kind == CREATE ? qelix_create_key_ext(client_, nullptr, parents_[pair],
                                                 KEY_NAMES[call.key], {}, &made, &disposition, FAST)
                          : qelix_create_n_set_key_ext(
                                client_, nullptr, parents_[pair], KEY_NAMES[call.key], {}, &made,
                                &disposition, QELIX_TYPE_BYTES, value.data(), size_of(value), FAST);
  const Client::Key closed(client_, made);
  return {code, disposition == QELIX_KEY_EXISTED ? 1U : 0U};
}

RecordingClient::Answer RecordingClient::get(QELIXKEY* key) {
  const Read<std::string> read = read_value(client_, key, FAST);
  // A value too short to hold a number counts as no value. If the read itself failed, record goes
  // by the code and ignores this content.
  if (read.data.size() < sizeof(Content)) return {read.code, NO_VALUE};
  Content content = 0;
  std::memcpy(&content, read.data.data(), sizeof content);
  // A value that begins with itself less its first word repeats that word throughout: 7 7 7 begins
  // with 7 7, but 7 7 8 does not begin with 7 8.
  if (!read.data.starts_with(read.data.substr(sizeof content))) {
    complaints_.push_back("node " + std::to_string(node_) + " answered a torn value");
  }
  return {read.code, content};
}

RecordingClient::Answer RecordingClient::list(uint32_t pair) {
  const Read<Names> read = read_subkeys(client_, parents_[pair], FAST);
  uint32_t bits = 0;
  for (const std::string& name : read.data) bits |= name == KEY_NAMES[0] ? 1 : 2;
  return {read.code, bits};
}

uint32_t RecordingClient::run_batch(uint32_t pair, const Call& call, QELIXKEY* key) {
  const std::string value = value_of(call);
  QELIXBAT* batch = nullptr;
  QELIXKEY* unused = nullptr;
  uint32_t disposition = 0;
  if (const uint32_t code = qelix_batch_init(client_, &batch, 0)) return code;
  if (call.kind == PUT_BOTH) {
    for (const char* name : KEY_NAMES) {
      qelix_create_n_set_key_ext(client_, batch, parents_[pair], name, {}, &unused, &disposition,
                                 QELIX_TYPE_BYTES, value.data(), size_of(value), 0);
    }
  } else {
    // The value is set before the move so that it travels along: the sibling ends with the new
    // value and this key is gone, as the checker's SET_AND_MOVE has it.
    qelix_set_value_ext(client_, batch, key, QELIX_TYPE_BYTES, value.data(), size_of(value), 0);
    qelix_move_key_ext(client_, batch, key, parents_[pair], KEY_NAMES[1 - call.key], &unused, 0);
  }
  const uint32_t code = qelix_batch_execute(client_, batch, FAST);
  // The flags are 0 here, so the key's handle stays with the caller's wrapper. The code returned
  // is that of the execution, not of this cleanup.
  qelix_batch_terminate(client_, batch, 0);
  return code;
}
