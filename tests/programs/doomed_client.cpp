// Stays inside long exchanges until it is killed: it writes DATABASE.doomed.long, all of one byte,
// reads it back, and gives every subkey of DATABASE.doomed.batch one value in one batch.
#include <cstdio>
#include <string>

#include "support/client.h"

namespace {

constexpr int BATCH_KEYS = 20;

void write_batch(const Client& client, QELIXKEY* parent, char byte) {
  QELIXBAT* batch = nullptr;
  QELIXKEY* unused = nullptr;
  uint32_t disposition = 0;
  qelix_batch_init(client, &batch, 0);
  for (int i = 0; i < BATCH_KEYS; ++i) {
    qelix_create_n_set_key_ext(client, batch, parent, std::to_string(i).c_str(), {}, &unused,
                               &disposition, QELIX_TYPE_BYTES, &byte, 1, 0);
  }
  qelix_batch_execute(client, batch, 0);
  qelix_batch_terminate(client, batch, 0);
}

}  // namespace

int main(int argc, char** argv) try {
  const Client client(argc == 2 ? argv[1] : "");
  const Client::Key parent = client.open("DATABASE.doomed.batch");
  puts("busy");
  fflush(stdout);
  for (unsigned char byte = 0;; ++byte) {
    client.put("DATABASE.doomed.long", std::string(QELIX_MAX_VALUE_SIZE, static_cast<char>(byte)));
    static_cast<void>(client.get("DATABASE.doomed.long"));
    write_batch(client, parent, static_cast<char>(byte));
  }
} catch (const std::exception& error) {
  puts(error.what());
  return 1;
}
