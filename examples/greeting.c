/* With an argument, stores it in the key DATABASE.example.greeting; without, prints that key.
 * KYTREL_HOME names the node to ask. */
#include <qelix.h>
#include <stdio.h>
#include <string.h>

/* Prints the context's last error and gives 1, so that callers can return it as their exit status.
   If the text cannot be fetched, nothing is printed but the result is still 1. It is called right
   after the failing call, before any handle is closed, so the error is still the one meant. */
static int report(qelix_ctx* ctx) {
  char text[3 * QELIX_ERROR_TEXT_SIZE];
  uint32_t size = sizeof text;
  uint32_t code = 0;
  if (qelix_get_last_error(ctx, &code, text, &size) == QELIX_OK) fprintf(stderr, "%s\n", text);
  return 1;
}

static int write_greeting(qelix_ctx* ctx, const char* text) {
  const qelix_security only_me = {0}; /* an empty attribute asks for the default */
  QELIXKEY* parent = NULL;
  QELIXKEY* key = NULL;
  uint32_t disposition = 0;
  int status = 0;

  if (qelix_open_key(ctx, &parent, "DATABASE") != QELIX_OK) return report(ctx);
  /* The size counts the terminating null byte, so "hi" is stored as 3 bytes. */
  if (qelix_create_n_set_key(ctx, parent, "example.greeting", only_me, &key, &disposition,
                             QELIX_TYPE_TEXT, text, (uint32_t)strlen(text) + 1) == QELIX_OK) {
    qelix_close_key(ctx, key);
  } else {
    status = report(ctx);
  }
  qelix_close_key(ctx, parent);
  return status;
}

static int print_greeting(qelix_ctx* ctx) {
  /* Static because a value of the largest size could be a burden on the stack. */
  static char text[QELIX_MAX_VALUE_SIZE];
  uint32_t size = sizeof text;
  uint32_t type = 0;
  QELIXKEY* key = NULL;
  int status = 0;

  if (qelix_open_key(ctx, &key, "DATABASE.example.greeting") != QELIX_OK) return report(ctx);
  if (qelix_get_value(ctx, key, &type, text, &size) == QELIX_OK) {
    /* The precision stops printing at `size` bytes, so a value stored without a terminating null
       is handled as well. */
    printf("%.*s\n", (int)size, text);
  } else {
    status = report(ctx);
  }
  qelix_close_key(ctx, key);
  return status;
}

int main(int argc, char** argv) {
  char error[3 * QELIX_ERROR_TEXT_SIZE] = "";
  uint64_t error_size = sizeof error;
  qelix_ctx* ctx = NULL;
  int status = 0;

  /* Takes its own error buffer, because without a context report() has nothing to ask. */
  if (qelix_init_ext(&ctx, QELIX_LEVEL_CLIENT, error, &error_size) != QELIX_OK) {
    fprintf(stderr, "%s\n", error);
    return 1;
  }
  status = argc > 1 ? write_greeting(ctx, argv[1]) : print_greeting(ctx);
  qelix_terminate(ctx);
  return status;
}
