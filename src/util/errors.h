// The error records of a context. Each call works on the calling thread's own record when it has
// registered one, as the server's workers do, and else on the record that all others share.
#pragma once

#include <cstdint>
#include <string>

#include "platform/diag.h"
#include "platform/msgfile.h"
#include "platform/os.h"
#include "qelix.h"
#include "records/error.h"

struct qelix_err_ctx;

inline constexpr uint32_t QELIX_LAST_PUBLIC_CODE = QELIX_ERR_UNTRUSTED_HOME;

qelix_err_ctx* u_create_error_ctx();  // null when memory runs out
void u_destroy_error_ctx(qelix_err_ctx* errors);

// Gives the calling thread a record of its own, and takes it away.
bool u_insert_error(qelix_ctx* ctx);
void u_delete_error(qelix_ctx* ctx);

void u_reset_error(qelix_ctx* ctx);
// Each leaves what the other has recorded.
void u_set_vux_error(qelix_ctx* ctx, uint32_t code, MessageArguments arguments = {});
void u_set_comp_error(qelix_ctx* ctx, uint32_t comp_type, uint32_t comp_code,
                      MessageArguments arguments = {});

// As u_set_vux_error without arguments, but a code that the layer which met it has already worded
// keeps that text: only that layer knew what it names, such as the nodes that cannot use a
// location, the bound that a request met or the server's own words for a refusal.
void u_set_vux_error_unless_worded(qelix_ctx* ctx, uint32_t code);

// The record is copied out and in, since other threads may be writing it.
qelix_err u_get_error(qelix_ctx* ctx);
void u_copy_error(qelix_ctx* ctx, const qelix_err& error);  // its texts need not be terminated

// "QELC-4: " and the message of the code.
std::string u_code_text(const qelix_ctx* ctx, uint32_t code, MessageArguments arguments = {});
// The code with another of its texts, the message `number`.
std::string u_code_text_as(const qelix_ctx* ctx, uint32_t code, uint32_t number,
                           MessageArguments arguments = {});
// The message `number`, worded with the arguments.
std::string u_fill_errorbuf(qelix_ctx* ctx, uint32_t number, MessageArguments arguments = {});

// Logs the status and returns its text.
std::string a_log_rodi(const os_status& status, diag_comp comp);

// Reads the shared record as text.
uint32_t qela_get_last_error(qelix_ctx* ctx, uint32_t* code, char* buffer, uint32_t* size);

uint32_t qela_dump_qelix_msg_err(const qelix_err* error);
uint32_t qela_dump_qelix_err_ctx(qelix_err_ctx* errors);
