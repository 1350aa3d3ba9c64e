/* Calls every exported function from plain C, through the shared library.
 * usage: every_call storage|client|server|restore [ARGUMENT] */
#include <qelix.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* The call is evaluated once, as the second argument; #call only turns its source text into the
   message. */
#define GIVES(code, call) expect_code(code, call, #call, __LINE__)
#define OK(call) GIVES(QELIX_OK, call)
#define HOLDS(condition) expect_code(1, (condition) ? 1 : 0, #condition, __LINE__)

static const qelix_security DEFAULT_ATTRIBUTE;
static char error[QELIX_ERROR_TEXT_SIZE];
static uint32_t error_size;

static void expect_code(uint32_t expected, uint32_t code, const char* what, int line) {
  /* Calls that are given &error_size may change it. It is set back after each checked call, before
     the early return, so that the next call that takes `error` is offered the full buffer again. */
  error_size = sizeof error;
  if (code == expected) return;
  printf("line %d: %s gave %u, not %u\n", line, what, code, expected);
  exit(1);
}

static void expect_text(qelix_ctx* ctx, const char* name, const char* expected) {
  QELIXKEY* key = NULL;
  char text[64];
  uint32_t size = sizeof text;
  uint32_t type = 0;
  OK(qelix_open_key_ext(ctx, &key, name, QELIX_FLAG_FAIL_FAST));
  OK(qelix_get_value_ext(ctx, key, &type, text, &size, QELIX_FLAG_FAIL_FAST));
  HOLDS(type == QELIX_TYPE_TEXT && strcmp(text, expected) == 0);
  OK(qelix_close_key(ctx, key));
}

static void use_single_keys(qelix_ctx* ctx, QELIXKEY* top) {
  QELIXKEY *folder = NULL, *key = NULL, *moved = NULL;
  qelix_security security;
  char name[16];
  uint32_t number = 7, disposition = 0, type = 0, size = 0, remaining = 0;

  OK(qelix_create_key(ctx, top, "folder", DEFAULT_ATTRIBUTE, &folder, &disposition));
  OK(qelix_create_n_set_key(ctx, folder, "key", DEFAULT_ATTRIBUTE, &key, &disposition,
                            QELIX_TYPE_U32, &number, sizeof number));
  HOLDS(disposition == QELIX_KEY_CREATED);
  /* `size` is still 0, so the value cannot fit, and `name` is there just to have a buffer to pass.
     The call has to fail and still report the size needed, 4 bytes for a uint32_t. */
  GIVES(QELIX_ERR_BUF_TOO_SMALL, qelix_get_value(ctx, key, &type, name, &size));
  HOLDS(size == sizeof number);
  OK(qelix_delete_value(ctx, key));
  /* The length counts the terminating zero, 3 + 1 for "one", which is what lets expect_text
     compare with strcmp. */
  OK(qelix_set_value(ctx, key, QELIX_TYPE_TEXT, "one", 4));

  OK(qelix_get_key_security(ctx, key, &security));
  /* Only one field of what was read is changed. The check on the moved key then shows that the
     other permission survived the round trip and that both went along with the move. */
  security.other_perm = QELIX_PERM_READ;
  OK(qelix_set_key_security(ctx, key, security));
  OK(qelix_move_key(ctx, key, folder, "renamed", &moved, 0));
  OK(qelix_get_key_security_ext(ctx, moved, &security, 0));
  HOLDS(security.user_perm == QELIX_PERM_ALL && security.other_perm == QELIX_PERM_READ);
  OK(qelix_close_key(ctx, moved));
  expect_text(ctx, "DATABASE.folder.renamed", "one");

  size = sizeof name;
  /* The folder holds a single key by now, so this call returns it with nothing remaining, and the
     next call on the same handle has to report the end. */
  OK(qelix_enum_subkey(ctx, folder, name, &size, &remaining));
  HOLDS(strcmp(name, "renamed") == 0 && remaining == 0);
  GIVES(QELIX_ERR_NO_MORE_SUBKEYS, qelix_enum_subkey_ext(ctx, folder, name, &size, &remaining, 0));
  /* The last argument decides about the keys below: 0 refuses a folder that still holds "renamed",
     1 removes both. */
  GIVES(QELIX_ERR_HAS_SUBKEYS, qelix_delete_key(ctx, folder, 0));
  OK(qelix_delete_key(ctx, folder, 1));
}

static void use_a_batch(qelix_ctx* ctx, QELIXKEY* top) {
  QELIXBAT* batch = NULL;
  QELIXKEY *kept = NULL, *doomed = NULL, *unused = NULL;
  uint32_t disposition = 0;

  OK(qelix_create_key(ctx, top, "kept", DEFAULT_ATTRIBUTE, &kept, &disposition));
  OK(qelix_create_key(ctx, top, "doomed", DEFAULT_ATTRIBUTE, &doomed, &disposition));
  OK(qelix_batch_init(ctx, &batch, 0));
  OK(qelix_create_key_ext(ctx, batch, top, "empty", DEFAULT_ATTRIBUTE, &unused, &disposition, 0));
  OK(qelix_create_n_set_key_ext(ctx, batch, top, "made", DEFAULT_ATTRIBUTE, &unused, &disposition,
                                QELIX_TYPE_TEXT, "two", 4, 0));
  /* The order counts: the value is deleted, then set, then its key is moved. DATABASE.moved can
     read "three" afterwards only if the set is not undone by the delete that was added before it. */
  OK(qelix_delete_value_ext(ctx, batch, kept, 0));
  OK(qelix_set_value_ext(ctx, batch, kept, QELIX_TYPE_TEXT, "three", 6, 0));
  OK(qelix_set_key_security_ext(ctx, batch, kept, DEFAULT_ATTRIBUTE, 0));
  OK(qelix_move_key_ext(ctx, batch, kept, top, "moved", &unused, 0));
  OK(qelix_delete_key_ext(ctx, batch, doomed, 0, 0));
  OK(qelix_batch_execute(ctx, batch, 0));
  OK(qelix_batch_terminate(ctx, batch, 0));
  OK(qelix_close_key(ctx, kept));
  expect_text(ctx, "DATABASE.made", "two");
  expect_text(ctx, "DATABASE.moved", "three");
}

static void use_keys(qelix_ctx* ctx) {
  QELIXKEY* top = NULL;
  char text[3 * QELIX_ERROR_TEXT_SIZE];
  uint32_t size = sizeof text, number = 0;

  /* This failure leaves behind the last error that the next lines read. Its text has to begin with
     the prefix, 8 characters long, and to contain the plain message for the same code. */
  GIVES(QELIX_ERR_NO_KEY, qelix_open_key(ctx, &top, "DATABASE.absent"));
  OK(qelix_get_last_error(ctx, &number, text, &size));
  OK(qelix_get_error_message(ctx, QELIX_ERR_NO_KEY, error, sizeof error));
  HOLDS(number == QELIX_ERR_NO_KEY && strncmp(text, "QELC-4: ", 8) == 0 && strstr(text, error));

  OK(qelix_get_max_valuesize(ctx, &number));
  HOLDS(number == QELIX_MAX_VALUE_SIZE);
  OK(qelix_get_max_valuesize_ext(ctx, &number, QELIX_FLAG_BATCH));
  HOLDS(number == QELIX_MAX_BATCH_VALUE_SIZE);
  OK(qelix_get_max_subkeys(ctx, &number));
  HOLDS(number == QELIX_MAX_SUBKEYS);

  OK(qelix_open_key(ctx, &top, "DATABASE"));
  use_single_keys(ctx, top);
  use_a_batch(ctx, top);
  OK(qelix_close_key(ctx, top));
}

static void use_blocks(qelix_ctx* ctx) {
  char block[1024], text[4096];
  uint32_t number = 0, size = sizeof block, text_size = sizeof text;
  OK(qelix_get_block(ctx, "DATABASE.made", QELIX_BLOCK_IN_USE, &number, block, &size,
                     QELIX_BLOCK_BY_NAME));
  OK(qelix_interpret_block(ctx, number, block, &size, text, &text_size, 0));
  HOLDS(strstr(text, "made"));
  /* The block goes back unchanged to the number it was found at, so the store's content stays as
     it was. */
  OK(qelix_set_block(ctx, &number, 1, block, &size, QELIX_BLOCK_BY_NUMBER));
}

static void use_devices(qelix_ctx* ctx, const char* spare_device) {
  pkg_ctx* process = pkg_process_init();
  qelix_status status;
  char devices[QELIX_MAX_DEVICES][QELIX_PATH_SIZE], home[QELIX_PATH_SIZE];
  /* `configured` starts at 0 and `local_only` at 1, the opposite of what is expected below, so a
     call that writes neither of them is noticed. */
  uint32_t id = 0, device_id = 0, configured = 0, local_only = 1;
  uint32_t ids[QELIX_MAX_DEVICES], configured_ids[QELIX_MAX_DEVICES];

  OK(qelix_get_status(ctx, &status, 0));
  HOLDS(status.device_states[1] == QELIX_DEVICE_SOUND && strcmp(status.format_version, "3") == 0);
  OK(qelix_get_id(ctx, &id, ids));
  OK(qelix_get_dev(configured_ids, error, &error_size, QELIX_KIND_VUX));
  /* All QELIX_MAX_DEVICES slots are compared though the cluster has two devices, so both calls
     have to fill the slots without a device alike. */
  HOLDS(memcmp(ids, configured_ids, sizeof ids) == 0);
  OK(qelix_get_conf(process, &configured, &local_only, home, devices[0], error, &error_size,
                    QELIX_KIND_VUX));
  HOLDS(configured && !local_only && strcmp(devices[1], status.devices[1]) == 0);
  OK(qelix_get_devid(process, devices[1], &device_id, QELIX_KIND_VUX));
  HOLDS(device_id == id);
  OK(qelix_compare_dev(devices[0], devices[1], error, &error_size, QELIX_KIND_VUX));

  OK(qelix_check_storage(process, spare_device, error, &error_size, QELIX_KIND_VUX));
  OK(qelix_repair_conf(process, "", spare_device, QELIX_KIND_VUX));
  OK(qelix_overwrite_conf(NULL, process, 0)); /* drops it again: it holds nothing */
  OK(qelix_get_dev(configured_ids, error, &error_size, QELIX_KIND_VUX));
  HOLDS(memcmp(ids, configured_ids, sizeof ids) == 0);
  pkg_process_term(process);
}

static void on_storage(const char* spare_device) {
  const qelix_if_rec interface = {0, "192.168.4.0", "192.168.4.1", "0.0.0.0"};
  qelix_ctx* ctx = NULL;
  uint32_t kind = 0, level = 1;
  OK(qelix_init(&ctx, QELIX_LEVEL_STORAGE));
  OK(qelix_get_ctx(ctx, &kind, &level));
  HOLDS(kind == QELIX_KIND_VUX && level == QELIX_LEVEL_STORAGE);
  /* This has to come before use_blocks: its batch leaves DATABASE.made in the store, which
     use_blocks looks up by name. */
  use_keys(ctx);
  use_blocks(ctx);
  use_devices(ctx, spare_device);
  OK(qelix_dump_ctx(ctx, QELIX_DUMP_ALL));
  OK(qelix_terminate(ctx));
  HOLDS(strcmp(qelix_if_class_name(qelix_get_if_class(&interface)), "PRIVATE") == 0);
}

static void as_client(const char* directory) {
  qelix_ctx* ctx = NULL;
  char path[QELIX_PATH_SIZE];
  uint64_t size = sizeof error;
  OK(qelix_init_ext(&ctx, QELIX_LEVEL_POOLED_CLIENT, error, &size));
  use_keys(ctx);

  OK(qelix_backup_loc(ctx, directory, 0));
  size = sizeof path;
  OK(qelix_get_backup_loc(ctx, path, &size, QELIX_KIND_VUX));
  HOLDS(strcmp(path, directory) == 0);
  /* The backup goes to the directory set above. The test that runs this mode joins that directory
     with the file name found in the store, and restores from there. */
  OK(qelix_backup(ctx));

  snprintf(path, sizeof path, "%s/mirror", directory);
  OK(qelix_replace_dev(ctx, "", path, 0));
  OK(qelix_upgrade_cluster(ctx, "11.2.0.4.0", 0));
  OK(qelix_terminate(ctx));
}

static uint32_t told_master;

static void on_master_change(uint32_t master_node, uint32_t incarnation) {
  (void)incarnation;
  told_master = master_node;
}

static void as_server(void) {
  qelix_ctx* ctx = NULL;
  uint64_t size = sizeof error;
  OK(qelix_init_ext2(&ctx, QELIX_LEVEL_SERVER, error, &size, NULL));
  use_keys(ctx);
  OK(qelix_register_master_change(ctx, on_master_change, 0));
  /* Nothing waits between the registration and this check, so the callback has to be called with
     the present master before the registration returns. The variable starts at 0, which is no
     node's number, so a callback that never came would be noticed. */
  HOLDS(told_master == 1);
  GIVES(QELIX_ERR_BAD_ARGUMENT, qelix_kill_peer(ctx, "node1", "itself", 0));
  OK(qelix_terminate(ctx));
}

static void restore(const char* backup_file) {
  pkg_ctx* process = pkg_process_init();
  /* No context is opened and NULL stands in its place: the test runs this mode once its servers
     are stopped. */
  OK(qelix_restore(NULL, process, backup_file, QELIX_KIND_VUX));
  pkg_process_term(process);
}

/* The exit status tells the cases apart: 2 for an unknown mode or a wrong number of arguments, 1
   for a failed check, 0 when all went as expected. */
int main(int argc, char** argv) {
  if (argc == 3 && strcmp(argv[1], "storage") == 0) {
    on_storage(argv[2]);
  } else if (argc == 3 && strcmp(argv[1], "client") == 0) {
    as_client(argv[2]);
  } else if (argc == 3 && strcmp(argv[1], "restore") == 0) {
    restore(argv[2]);
  } else if (argc == 2 && strcmp(argv[1], "server") == 0) {
    as_server();
  } else {
    return 2;
  }
  return 0;
}
