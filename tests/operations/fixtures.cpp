/*
 * Gives the operation tests their shared tools: snapshots of keys and backup records, readers of
 * configuration and status, a way to damage one block, and two helpers that work beside a test.
 * HostedServer drives a server process by commands through a named pipe and reads numbered answers
 * from its output. WriteLoad writes keys from a thread of its own and counts the acknowledged
 * ones, which a test later reads back. Many helpers check with gtest macros, so a failure in them
 * is recorded against the test that called them.
 */
#include "operations/fixtures.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <sstream>
#include <stdexcept>

#include "platform/durable_file.h"
#include "platform/node_config.h"

// The pointer ends the context through pkg_process_term. Callers that write
// process_context(home).get() inside a call rely on the temporary living until that call has
// returned.
ProcessContext process_context(const std::string& home) {
  return {pkg_process_init_at(home), pkg_process_term};
}

Tree read_tree(const Client& client, const std::string& name) {
  const Client::Key key = client.open(name);
  qelix_security security{};
  EXPECT_EQ(qelix_get_key_security(client, key, &security), QELIX_OK) << name;
  std::string value(QELIX_MAX_VALUE_SIZE, '\0');
  uint32_t type = QELIX_TYPE_EMPTY;
  // The size goes in as the room in the buffer and comes back as the length of the value, which is
  // why the text below takes only that many bytes.
  uint32_t size = QELIX_MAX_VALUE_SIZE;
  EXPECT_EQ(qelix_get_value(client, key, &type, value.data(), &size), QELIX_OK) << name;

  std::ostringstream text;
  text << security.user_name << ':' << security.group_name << ' ' << security.user_perm << '/'
       << security.group_perm << '/' << security.other_perm << " type " << type << ' '
       << value.substr(0, size);
  Tree tree{{name, text.str()}};
  for (const std::string& subkey : read_subkeys(client, key).data) {
    // The entries of a subkey carry its full name, such as DATABASE.a.b, so merging never meets a
    // name twice.
    tree.merge(read_tree(client, name + "." + subkey));
  }
  return tree;
}

// A failed ASSERT leaves only this function; the calling test goes on with fewer keys.
void plant_sample_keys(const Client& client) {
  ASSERT_EQ(client.create("DATABASE.empty"), QELIX_OK);
  ASSERT_EQ(client.put("DATABASE.a.b.c.deep", "down"), QELIX_OK);
  ASSERT_EQ(client.put("DATABASE.large", std::string(QELIX_MAX_VALUE_SIZE, 'x')), QELIX_OK);
  // The length 8 is needed: 4 letters, the NUL and 3 more. Without it the string would end at the
  // NUL.
  ASSERT_EQ(client.put("DATABASE.shared", std::string("with\0nul", 8)), QELIX_OK);

  qelix_security security{};
  ASSERT_EQ(client.get_security("DATABASE.shared", security), QELIX_OK);
  security.other_perm = QELIX_PERM_WRITE;
  ASSERT_EQ(client.set_security("DATABASE.shared", security), QELIX_OK);
  const uint32_t number = 42;
  // DATABASE.a exists already, as a parent made by the put of DATABASE.a.b.c.deep. Now it has a
  // value of its own as well as subkeys.
  ASSERT_EQ(qelix_set_value(client, client.open("DATABASE.a"), QELIX_TYPE_U32, &number, 4),
            QELIX_OK);
}

BackupRecord read_record(const Client& client, const std::string& key) {
  BackupRecord record;
  for (const BackupField& field : BACKUP_FIELDS) {
    record.*field.text = client.text(key + "." + field.subkey).data;
  }
  return record;
}

std::string backup_location(const Client& client, uint32_t kind) {
  char location[QELIX_PATH_SIZE]{};
  uint64_t size = sizeof location;
  EXPECT_EQ(qelix_get_backup_loc(client, location, &size, kind), QELIX_OK);
  return location;
}

// A directory is listed in no particular order, but the set sorts the names. Tests take the last
// one as the newest backup, since the names contain the time.
std::set<std::string> files_in(const std::string& directory) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    names.insert(entry.path().filename());
  }
  return names;
}

void add_disk_group(const std::string& home, const std::string& name,
                    const std::string& directory) {
  // A directory that already exists is no error here, so several homes can share one group.
  std::filesystem::create_directory(directory);
  std::string error;
  ASSERT_TRUE(node_config_update(
      home, [&](NodeConfig& config) { return config.disk_groups.emplace(name, directory).second; },
      error))
      << error;
}

Names configured_devices(const std::string& home) {
  uint32_t configured = 0;
  uint32_t local_only = 0;
  // The zeroed array makes unused slots read as empty. They are skipped below, so the result shows
  // the order of the devices but not their slot numbers.
  char devices[QELIX_MAX_DEVICES][QELIX_PATH_SIZE]{};
  char error[QELIX_ERROR_TEXT_SIZE];
  uint32_t error_size = sizeof error;
  EXPECT_EQ(qelix_get_conf(process_context(home).get(), &configured, &local_only, nullptr,
                           reinterpret_cast<char*>(devices), error, &error_size, QELIX_KIND_VUX),
            QELIX_OK);
  Names occupied;
  for (const char* device : devices) {
    if (*device != '\0') occupied.emplace_back(device);
  }
  return occupied;
}

qelix_status storage_status(const std::string& home) {
  qelix_status status{};
  EXPECT_EQ(qelix_get_status(Client(home, QELIX_LEVEL_STORAGE_READ), &status, 0), QELIX_OK);
  return status;
}

void damage_block(const std::string& home, const std::string& name, uint32_t slot) {
  const Client store(home, QELIX_LEVEL_STORAGE);
  char block[4096];
  uint32_t size = sizeof block;
  uint32_t number = 0;
  // The block is looked up by name, which also yields its number. Writing by that number puts the
  // altered copy, of the same size, back where it came from.
  ASSERT_EQ(qelix_get_block(store, name.c_str(), slot, &number, block, &size, QELIX_BLOCK_BY_NAME),
            QELIX_OK);
  block[size - 1] ^= 1;
  ASSERT_EQ(qelix_set_block(store, &number, slot, block, &size, QELIX_BLOCK_BY_NUMBER), QELIX_OK);
}

HostedServer::HostedServer(Cluster& cluster, uint32_t node) {
  const std::string pipe = cluster.scratch() / ("commands" + std::to_string(node));
  mkfifo(pipe.c_str(), S_IRUSR | S_IWUSR);
  // Opened for reading and writing, the pipe does not wait for its other end. Opened for writing
  // alone, it would block here, because the server that reads it starts only on the next line.
  commands_.reset(open(pipe.c_str(), O_RDWR | O_CLOEXEC));
  process_ = &cluster.start(node, {{{"TZ", "UTC"}}, {program_path("hosted_server"), pipe}});
}

uint32_t HostedServer::order(const std::string& command) {
  write_fully(commands_.get(), command + "\n");
  // The output keeps earlier answers, so each order waits for its own number. The colon keeps
  // "answer 1: " from matching "answer 10: ".
  const std::string label = "answer " + std::to_string(++orders_) + ": ";
  if (!process_->wait_for_output(label)) throw std::runtime_error("no answer to " + command);
  const std::string output = process_->output();
  return std::stoul(output.substr(output.find(label) + label.size()));
}

void HostedServer::advance(std::chrono::minutes span) {
  // The exchange returns the old value, so this order goes out once, before the clock first moves.
  // A span of 4 hours is then sent as "advance 240".
  if (!std::exchange(advanced_, true)) order("sleepers 2");  // backups and node-local copies
  order("advance " + std::to_string(span.count()));
}

// The thread starts in the initializer list and uses the other members at once. It has to stay the
// last member declared, so that they are ready before it runs.
WriteLoad::WriteLoad(const std::string& home, std::string parent)
    : client_(home), parent_(std::move(parent)), thread_([this] {
        while (!stopping_ && failure_ == QELIX_OK) {
          // The number goes up only after success, so keys 0 to acknowledged_ - 1 are known to be
          // written. After a failure the loop ends and keeps the status.
          failure_ = client_.put(key(acknowledged_), key(acknowledged_));
          if (failure_ == QELIX_OK) ++acknowledged_;
        }
      }) {}

void WriteLoad::await_more_writes() const {
  // One write may already be under way at the call. Three more acknowledgements therefore mean at
  // least two writes that began after it.
  const int enough = acknowledged_ + 3;
  EXPECT_TRUE(wait_until([&] { return acknowledged_ >= enough || failure_ != QELIX_OK; }));
}

void WriteLoad::stop() {
  stopping_ = true;
  // The join lets a write under way finish and be counted. The check allows a second call, which
  // the destructor makes after an explicit stop.
  if (thread_.joinable()) thread_.join();
}

void WriteLoad::expect_nothing_lost(const Client& reader) const {
  EXPECT_EQ(failure_, QELIX_OK) << client_.last_error();
  for (int number = 0; number < acknowledged_; ++number) {
    // The value of a key is its own name, so a read that returns another key's value is noticed
    // too. The first mismatch ends the check.
    ASSERT_EQ(reader.get(key(number)), key(number));
  }
}

std::string WriteLoad::key(int number) const { return parent_ + "." + std::to_string(number); }
