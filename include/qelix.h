/*
 * qelix: a hierarchical key store that every node of a cluster shares.
 *
 * A key is named by a dotted path below one of the top-level keys SYSTEM, DATABASE and YEB. It has
 * subkeys, at most one typed value and a security attribute. Names and values are compared byte
 * for byte; any byte but '.' and NUL may stand in a component of a name. A name is read up to its
 * NUL, and no further than its limit and one byte more: one with no NUL within that gives
 * QELIX_ERR_BAD_ARGUMENT.
 *
 * The environment variable KYTREL_HOME names the home directory of the node to work on.
 *
 * Results. Every function that returns uint32_t gives QELIX_OK or a QELIX_ERR_* code. After a call
 * that took a context failed, qelix_get_last_error tells why in words. A buffer that is too small
 * gives QELIX_ERR_BUF_TOO_SMALL, and its in/out size then holds the size needed.
 *
 * Threads. Any number of threads may use one context at once. A key handle or a batch is used by
 * one thread at a time. The threads of a program share the context's last error. No thread may be
 * cancelled inside a call. A forked child opens contexts of its own: there, each call with one of
 * its parent's gives QELIX_ERR_BAD_CONTEXT.
 *
 * Retries. At the client levels a call waits out a restart of the local server (about 15 seconds)
 * or a change of master (up to 3 minutes) unless it is given QELIX_FLAG_FAIL_FAST. A change that
 * returns QELIX_OK is durable and is seen by every later read on every node. One that was cut off
 * by a lost server, or given up with QELIX_ERR_FAIL_FAST, takes effect either whole or not at all,
 * and may still do so after the call has returned, so a read made at once to learn the outcome may
 * not see it yet. Once it has, its repetition meets the result (a delete then gives
 * QELIX_ERR_NO_KEY, a create QELIX_KEY_EXISTED).
 */
#ifndef QELIX_H
#define QELIX_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QELIX_API __attribute__((visibility("default")))

/* ---- Return codes ---------------------------------------------------------------------------- */

#define QELIX_OK 0U
#define QELIX_ERR_BAD_LEVEL 1U          /* the init level is not one of 0 to 8 */
#define QELIX_ERR_NOT_AT_LEVEL 2U       /* the context's level does not serve the operation */
#define QELIX_ERR_BAD_CONTEXT 3U        /* the context is NULL, terminated or no longer usable */
#define QELIX_ERR_NO_KEY 4U             /* no such key */
#define QELIX_ERR_PERMISSION 5U         /* permission denied */
#define QELIX_ERR_BAD_HANDLE 7U         /* a bad key or batch handle */
#define QELIX_ERR_BAD_ARGUMENT 8U       /* a bad name, value or flag; a conflict within a batch */
#define QELIX_ERR_BUF_TOO_SMALL 9U      /* the buffer is too small */
#define QELIX_ERR_HAS_SUBKEYS 10U       /* the key to delete or to replace has subkeys */
#define QELIX_ERR_NO_NAME 11U           /* the key name is NULL */
#define QELIX_ERR_NO_MEMORY 12U         /* out of memory */
#define QELIX_ERR_NULL_POINTER 13U      /* a required pointer is NULL */
#define QELIX_ERR_INTERNAL 14U          /* internal failure; the log tells more */
#define QELIX_ERR_NOT_INITIALISED 15U   /* a part of the library could not be initialised */
#define QELIX_ERR_NO_MORE_SUBKEYS 16U   /* the key has no (more) subkeys */
#define QELIX_ERR_UNKNOWN_OPERATION 17U /* the server does not offer the operation */
#define QELIX_ERR_VALUE_TOO_BIG 18U     /* the value exceeds QELIX_MAX_VALUE_SIZE */
#define QELIX_ERR_NO_HOME 20U           /* KYTREL_HOME is not set, or is too long */
#define QELIX_ERR_TOO_DEEP 21U          /* the key would exceed QELIX_MAX_KEY_DEPTH */
#define QELIX_ERR_NOT_SET_UP 22U        /* the store has not been set up */
#define QELIX_ERR_CLUSTER 23U           /* the membership service or the master is out of reach */
#define QELIX_ERR_COMMUNICATION 24U     /* a message could not be exchanged */
#define QELIX_ERR_NO_MESSAGES 25U       /* the message texts are missing */
#define QELIX_ERR_TRANSFER 26U          /* a long value or a batch could not be transferred */
#define QELIX_ERR_OS 27U                /* an unknown user or group; a failed system service */
#define QELIX_ERR_STORAGE 28U           /* a device could not be read or written */
#define QELIX_ERR_DISK_FULL 29U         /* a device has no room */
#define QELIX_ERR_ID_MISMATCH 30U       /* a device or a node belongs to another registry */
#define QELIX_ERR_CORRUPT 31U           /* a record is damaged on every device */
#define QELIX_ERR_NO_SERVER 32U         /* this node's server cannot be reached */
#define QELIX_ERR_NO_QUORUM 33U         /* too few of the devices work */
#define QELIX_ERR_VERSION 35U           /* a software, active or format version does not allow it */
#define QELIX_ERR_STALE_CONFIG 36U      /* this node's list of devices is out of date */
#define QELIX_ERR_BAD_FILE 37U          /* a backup or export file is missing or damaged */
#define QELIX_ERR_STORE_IN_USE 38U      /* a server has the store open */
#define QELIX_ERR_NOT_CONFIGURED 39U    /* the home has no usable etc/node.ini */
#define QELIX_ERR_BATCH_FULL 40U        /* the batch holds QELIX_MAX_BATCH_OPERATIONS */
#define QELIX_ERR_DEVICES_DIFFER 41U    /* two devices do not hold the same commit */
#define QELIX_ERR_NO_PRIVATE_ADDRESS 44U   /* the node's address is not known */
#define QELIX_ERR_DEPENDENCIES 45U         /* the server's resource could not be registered */
#define QELIX_ERR_BATCH_EMPTY 46U          /* the batch is empty, or has been executed */
#define QELIX_ERR_FAIL_FAST 48U            /* unavailable for now, and the caller would not wait */
#define QELIX_ERR_BACKUP_LOCATION 49U      /* a node cannot use the backup location */
#define QELIX_ERR_DEVICE_LOCATION 50U      /* a node cannot use the device location */
#define QELIX_ERR_TOO_MANY_CONNECTIONS 52U /* the user, or all users, hold all they may */
#define QELIX_ERR_NOT_THE_SERVER 53U       /* another user listens at the server's address */
#define QELIX_ERR_TOO_MUCH_WORK 54U        /* the request changes more keys than a user's may */
#define QELIX_ERR_UNTRUSTED_HOME 55U       /* a directory on the home's path is another user's */

/* ---- Init levels ----------------------------------------------------------------------------- */

/* Programs use a client level. The storage levels open the devices themselves and pass by the
 * servers' caches: they are for tools, and must not write while a server runs. */
#define QELIX_LEVEL_STORAGE 0U         /* read and write; sets up a store that is not set up */
#define QELIX_LEVEL_SERVER 1U          /* the process becomes the node's server */
#define QELIX_LEVEL_STORAGE_REREAD 2U  /* read only; follows device changes; writes no log */
#define QELIX_LEVEL_CLIENT 3U          /* through the node's server, over one connection */
#define QELIX_LEVEL_FORMAT 4U          /* as level 0, after ERASING the store */
#define QELIX_LEVEL_UNCHECKED_READ 5U  /* read only, without permission checks */
#define QELIX_LEVEL_UNCHECKED_WRITE 6U /* checks only a recursive delete; no moves, no batches */
#define QELIX_LEVEL_POOLED_CLIENT 7U   /* as level 3; each init adds a connection, up to 5 */
#define QELIX_LEVEL_STORAGE_READ 8U    /* read only */

/* The same level of the node-local registry, which keeps one node's own data. */
#define QELIX_LOCAL_LEVEL(level) ((level) == 0U ? 0x70000000U : (uint32_t)(level) << 16)

/* ---- Flags ----------------------------------------------------------------------------------- */

#define QELIX_KIND_VUX 0x20000U              /* the cluster registry */
#define QELIX_KIND_NAX 0x40000U              /* the node-local registry */
#define QELIX_FLAG_MOVE_OVER_TREE 0x1U       /* a move may replace a target that has subkeys */
#define QELIX_FLAG_FORCE 0x200U              /* upgrade without the nodes that are down */
#define QELIX_FLAG_FAIL_FAST 0x80000U        /* give QELIX_ERR_FAIL_FAST instead of retrying */
#define QELIX_FLAG_CLOSE_HANDLES 0x100000U   /* see qelix_batch_terminate */
#define QELIX_FLAG_BACKUP_LOCATION 0x800000U /* see qelix_check_storage */
#define QELIX_FLAG_BATCH 0x2000000U          /* see qelix_get_max_valuesize_ext */
#define QELIX_BLOCK_BY_HANDLE 0x10U          /* the key argument is a QELIXKEY* */
#define QELIX_BLOCK_BY_NAME 0x20U            /* the key argument is a full key name */
#define QELIX_BLOCK_BY_NUMBER 0x40U /* the key argument points at a uint32_t block number */

/* ---- Value types, permission levels, dispositions -------------------------------------------- */

#define QELIX_TYPE_EMPTY 0U     /* no value; size 0 */
#define QELIX_TYPE_U32 1U       /* size 4 */
#define QELIX_TYPE_U64 2U       /* size 8 */
#define QELIX_TYPE_TEXT 3U      /* ends in a NUL, which the size counts */
#define QELIX_TYPE_TEXT_LIST 4U /* texts one after another; ends in two NULs */
#define QELIX_TYPE_BYTES 5U     /* anything */

/* Levels are numbers, not bit masks: each grants what the lower ones do. */
#define QELIX_PERM_NONE 0U
#define QELIX_PERM_READ 1U      /* open; read the value and the attribute */
#define QELIX_PERM_ENUMERATE 2U /* list the subkeys */
#define QELIX_PERM_BROWSE 3U    /* what the system's own keys grant to everyone */
#define QELIX_PERM_WRITE 4U     /* set or delete the value; set the attribute */
#define QELIX_PERM_CREATE 32U   /* create a subkey */
#define QELIX_PERM_DELETE 40U   /* delete the key */
#define QELIX_PERM_MOVE 52U     /* move the key through a server; write its raw block */
#define QELIX_PERM_ALL 63U

#define QELIX_KEY_CREATED 0U
#define QELIX_KEY_EXISTED 51U

/* ---- Limits ---------------------------------------------------------------------------------- */

#define QELIX_MAX_KEY_NAME 1023U /* characters of a full name */
#define QELIX_MAX_COMPONENT 255U /* characters between two dots */
#define QELIX_MAX_KEY_DEPTH 127U /* components of a full name */
#define QELIX_MAX_VALUE_SIZE 65536U
#define QELIX_MAX_BATCH_VALUE_SIZE 4096U
#define QELIX_MAX_BATCH_OPERATIONS 1024U
#define QELIX_MAX_SUBKEYS 4096U /* as reported by qelix_get_max_subkeys; advice, not enforced */
#define QELIX_MAX_DEVICES 5U
#define QELIX_MAX_CONNECTIONS 5U
#define QELIX_PATH_SIZE 261U /* the sizes count the NUL */
#define QELIX_HOST_NAME_SIZE 256U
#define QELIX_USER_NAME_SIZE 64U
#define QELIX_VERSION_SIZE 60U
#define QELIX_ERROR_TEXT_SIZE 1024U

/* ---- Types ----------------------------------------------------------------------------------- */

typedef struct qelix_ctx qelix_ctx; /* a context: from qelix_init to qelix_terminate */
typedef struct QELIXKEY QELIXKEY;   /* an open key: it stands for its name, and locks nothing */
typedef struct QELIXBAT QELIXBAT;   /* a batch: from qelix_batch_init to qelix_batch_terminate */
typedef struct pkg_ctx pkg_ctx;     /* a process context, for the calls that need no qelix_ctx */

/* Who may do what to a key. The owner's level applies to the owner, the group's to the group's
 * other members, and the third to everyone else; root and the owner of the home may do everything.
 * An attribute with both names empty asks for the default: the caller owns the key with
 * QELIX_PERM_ALL and nobody else has access. An unprivileged caller may name only itself and a
 * group that it belongs to. Both names end in a NUL. */
typedef struct qelix_security {
  uint32_t user_perm;
  uint32_t group_perm;
  uint32_t other_perm;
  char user_name[QELIX_USER_NAME_SIZE];
  char group_name[QELIX_USER_NAME_SIZE];
} qelix_security;

#define QELIX_DEVICE_UNUSED 0U  /* the slot is empty */
#define QELIX_DEVICE_SOUND 1U   /* it holds the newest commit */
#define QELIX_DEVICE_BEHIND 2U  /* it lacks commits, until the next recovery */
#define QELIX_DEVICE_FAILED 3U  /* it cannot be opened, read or written */
#define QELIX_DEVICE_CORRUPT 5U /* it holds a damaged record */

typedef struct qelix_status {
  char devices[QELIX_MAX_DEVICES][QELIX_PATH_SIZE];
  uint32_t device_states[QELIX_MAX_DEVICES]; /* QELIX_DEVICE_* */
  char format_version[28];                   /* decimal text */
} qelix_status;

/* Runs on one of the server's own threads: it must return soon and not call the registry. */
typedef void (*qelix_master_change_cb)(uint32_t master_node, uint32_t incarnation);

/* ---- Contexts and errors --------------------------------------------------------------------- */

/* Opens a context at a QELIX_LEVEL_*. A process has one context per registry for the levels 1, 3
 * and 7 together: a further init hands out the same one, and each is matched by a terminate. On
 * failure *ctx is NULL, except when only a further level-7 connection failed: the caller then
 * holds the context all the same. An init does not wait for a server that is down. */
QELIX_API uint32_t qelix_init(qelix_ctx** ctx, uint32_t level);

/* The same; a failure leaves its text in errbuf (may be NULL), whose capacity is *errbufsize.
 * The further arguments, and `extra`, are not read. */
QELIX_API uint32_t qelix_init_ext(qelix_ctx** ctx, uint32_t level, char* errbuf,
                                  uint64_t* errbufsize, ...);
QELIX_API uint32_t qelix_init_ext2(qelix_ctx** ctx, uint32_t level, char* errbuf,
                                   uint64_t* errbufsize, void* extra);

/* Gives up one reference; the last ends the context. Close its keys and batches first, and let no
 * other thread be inside a call. A server stops serving and leaves the cluster; what its threads
 * use stays allocated until the process ends. */
QELIX_API uint32_t qelix_terminate(qelix_ctx* ctx);

/* The context's QELIX_KIND_* and QELIX_LEVEL_*. */
QELIX_API uint32_t qelix_get_ctx(qelix_ctx* ctx, uint32_t* type, uint32_t* bootlevel);

#define QELIX_DUMP_ALL 0U
#define QELIX_DUMP_CACHE 2U   /* level 1 only */
#define QELIX_DUMP_THREADS 4U /* level 1 only */
#define QELIX_DUMP_STORAGE 8U

/* Writes the context to the diagnostic log. Levels 0, 1 and 4. */
QELIX_API uint32_t qelix_dump_ctx(qelix_ctx* ctx, uint32_t flags);

/* The code and text that the last call left; code 0 and an empty text when it succeeded. */
QELIX_API uint32_t qelix_get_last_error(qelix_ctx* ctx, uint32_t* code, char* buffer,
                                        uint32_t* size);

/* The text of a code from 1 to 55, cut when it does not fit; `size` is at least 16. */
QELIX_API uint32_t qelix_get_error_message(qelix_ctx* ctx, uint32_t code, char* buffer,
                                           uint32_t size);

/* ---- Reading keys ---------------------------------------------------------------------------- */

/* The _ext forms take QELIX_FLAG_FAIL_FAST. */

/* Opens a key by its full name. The caller owns *key until it closes, deletes or moves it. The
 * handle belongs to `ctx`: with any other context a call gives QELIX_ERR_BAD_HANDLE, and so does
 * executing or ending a batch that holds it. */
QELIX_API uint32_t qelix_open_key(qelix_ctx* ctx, QELIXKEY** key, const char* name);
QELIX_API uint32_t qelix_open_key_ext(qelix_ctx* ctx, QELIXKEY** key, const char* name,
                                      uint32_t flags);
QELIX_API uint32_t qelix_close_key(qelix_ctx* ctx, QELIXKEY* key);

/* *size is the buffer's capacity going in and the value's size coming out. A key without a value
 * gives QELIX_TYPE_EMPTY and size 0. */
QELIX_API uint32_t qelix_get_value(qelix_ctx* ctx, QELIXKEY* key, uint32_t* type, void* buffer,
                                   uint32_t* size);
QELIX_API uint32_t qelix_get_value_ext(qelix_ctx* ctx, QELIXKEY* key, uint32_t* type, void* buffer,
                                       uint32_t* size, uint32_t flags);

/* Hands out one subkey's last component per call, from the list as it stood at the first call,
 * and the number still to come. After the last it gives QELIX_ERR_NO_MORE_SUBKEYS; the call after
 * that starts over. Set *size before every call; 0 is refused without the size needed. */
QELIX_API uint32_t qelix_enum_subkey(qelix_ctx* ctx, QELIXKEY* key, char* buffer, uint32_t* size,
                                     uint32_t* remaining);
QELIX_API uint32_t qelix_enum_subkey_ext(qelix_ctx* ctx, QELIXKEY* key, char* buffer,
                                         uint32_t* size, uint32_t* remaining, uint32_t flags);

QELIX_API uint32_t qelix_get_key_security(qelix_ctx* ctx, QELIXKEY* key, qelix_security* security);
QELIX_API uint32_t qelix_get_key_security_ext(qelix_ctx* ctx, QELIXKEY* key,
                                              qelix_security* security, uint32_t flags);

/* With QELIX_FLAG_BATCH, the limit for a value in a batch. */
QELIX_API uint32_t qelix_get_max_valuesize(qelix_ctx* ctx, uint32_t* size);
QELIX_API uint32_t qelix_get_max_valuesize_ext(qelix_ctx* ctx, uint32_t* size, uint32_t flags);
QELIX_API uint32_t qelix_get_max_subkeys(qelix_ctx* ctx, uint32_t* count);

/* ---- Changing keys --------------------------------------------------------------------------- */

/* The _ext forms take QELIX_FLAG_FAIL_FAST and a batch. With a NULL batch they act at once. With a
 * batch they only queue the change: their outputs must be given but are not written, and the key
 * handles must stay open until the batch has been executed. */

/* Creates `name` below `parent`, with any missing keys between them. A name that begins with the
 * parent's top-level key is taken as a full name. *disposition is QELIX_KEY_CREATED, or
 * QELIX_KEY_EXISTED for a key that was there and keeps its attribute. The caller owns *key. */
QELIX_API uint32_t qelix_create_key(qelix_ctx* ctx, QELIXKEY* parent, const char* name,
                                    qelix_security security, QELIXKEY** key, uint32_t* disposition);
QELIX_API uint32_t qelix_create_key_ext(qelix_ctx* ctx, QELIXBAT* batch, QELIXKEY* parent,
                                        const char* name, qelix_security security, QELIXKEY** key,
                                        uint32_t* disposition, uint32_t flags);

/* The same, and sets the value in the same step. The caller needs QELIX_PERM_WRITE under
 * `security` and, when the key exists, on the key as well. */
QELIX_API uint32_t qelix_create_n_set_key(qelix_ctx* ctx, QELIXKEY* parent, const char* name,
                                          qelix_security security, QELIXKEY** key,
                                          uint32_t* disposition, uint32_t type, const void* value,
                                          uint32_t size);
QELIX_API uint32_t qelix_create_n_set_key_ext(qelix_ctx* ctx, QELIXBAT* batch, QELIXKEY* parent,
                                              const char* name, qelix_security security,
                                              QELIXKEY** key, uint32_t* disposition, uint32_t type,
                                              const void* value, uint32_t size, uint32_t flags);

/* `value` is never NULL, even for size 0. */
QELIX_API uint32_t qelix_set_value(qelix_ctx* ctx, QELIXKEY* key, uint32_t type, const void* value,
                                   uint32_t size);
QELIX_API uint32_t qelix_set_value_ext(qelix_ctx* ctx, QELIXBAT* batch, QELIXKEY* key,
                                       uint32_t type, const void* value, uint32_t size,
                                       uint32_t flags);

QELIX_API uint32_t qelix_set_key_security(qelix_ctx* ctx, QELIXKEY* key, qelix_security security);
QELIX_API uint32_t qelix_set_key_security_ext(qelix_ctx* ctx, QELIXBAT* batch, QELIXKEY* key,
                                              qelix_security security, uint32_t flags);

QELIX_API uint32_t qelix_delete_value(qelix_ctx* ctx, QELIXKEY* key);
QELIX_API uint32_t qelix_delete_value_ext(qelix_ctx* ctx, QELIXBAT* batch, QELIXKEY* key,
                                          uint32_t flags);

/* Deletes the key; with `recurse` 1, its subtree too. Success CLOSES `key`; in a batch, a
 * successful execution does. */
QELIX_API uint32_t qelix_delete_key(qelix_ctx* ctx, QELIXKEY* key, uint32_t recurse);
QELIX_API uint32_t qelix_delete_key_ext(qelix_ctx* ctx, QELIXBAT* batch, QELIXKEY* key,
                                        uint32_t recurse, uint32_t flags);

/* Moves `source` with its subtree below `parent`, as the single component `name` (empty: it keeps
 * its own). A key of that name is replaced; if it has subkeys, only with QELIX_FLAG_MOVE_OVER_TREE.
 * Outside a batch, success CLOSES `source`, and the caller owns *moved. */
QELIX_API uint32_t qelix_move_key(qelix_ctx* ctx, QELIXKEY* source, QELIXKEY* parent,
                                  const char* name, QELIXKEY** moved, uint32_t flags);
QELIX_API uint32_t qelix_move_key_ext(qelix_ctx* ctx, QELIXBAT* batch, QELIXKEY* source,
                                      QELIXKEY* parent, const char* name, QELIXKEY** moved,
                                      uint32_t flags);

/* ---- Batches (levels 0, 1, 3, 4 and 7) ------------------------------------------------------- */

/* A batch applies its changes in order, all or none. Permissions are checked against the keys as
 * they stand before it. A key that one change makes (by a create or a move) and a key that another
 * removes (by a delete or a move) must lie apart: when they are the same, or one is below the
 * other, the later change is refused as it is queued. A batch is executed once. */
QELIX_API uint32_t qelix_batch_init(qelix_ctx* ctx, QELIXBAT** batch, uint32_t flags);
QELIX_API uint32_t qelix_batch_execute(qelix_ctx* ctx, QELIXBAT* batch, uint32_t flags);

/* Frees the batch. QELIX_FLAG_CLOSE_HANDLES also closes, once each, the key handles that its
 * changes were given and that are still open (but not the target parent of a move). */
QELIX_API uint32_t qelix_batch_terminate(qelix_ctx* ctx, QELIXBAT* batch, uint32_t flags);

/* ---- Administration through the server (levels 3 and 7; root or the owner of the home) ------- */

/* The master writes a backup into the backup location and records it below
 * SYSTEM.VUX.MANUALBACKUP.ITEMS (node-local: SYSTEM.NAX). */
QELIX_API uint32_t qelix_backup(qelix_ctx* ctx);

/* Sets the backup location, a directory or a disk group "+NAME", once every node has checked it. */
QELIX_API uint32_t qelix_backup_loc(qelix_ctx* ctx, const char* location, uint32_t flags);

/* Reads it, at any level and by anyone who may read its key. `flags` holds one QELIX_KIND_*. */
QELIX_API uint32_t qelix_get_backup_loc(qelix_ctx* ctx, char* buffer, uint64_t* size,
                                        uint32_t flags);

/* Replaces a device while the cluster runs. An empty `old_device` adds a mirror, an empty
 * `new_device` removes one. The node-local server replaces none: QELIX_ERR_UNKNOWN_OPERATION. */
QELIX_API uint32_t qelix_replace_dev(qelix_ctx* ctx, const char* old_device, const char* new_device,
                                     uint32_t flags);

/* Asks the master to raise the active version to the lowest software version of the nodes, and
 * returns once the request is noted. SYSTEM.version.activeversion shows the outcome.
 * QELIX_ERR_VERSION refuses it while a node that counts has a version on record below the active
 * one: a node that a forced raise left out has, until it joins with the new software. */
QELIX_API uint32_t qelix_upgrade_cluster(qelix_ctx* ctx, const char* version, uint32_t flags);

/* ---- Administration inside the cluster registry's server (level 1) --------------------------- */

/* On the master: evicts a node. `druid` is a text for the alert that reports it. Each of `host`
 * and `druid` has fewer than QELIX_HOST_NAME_SIZE characters. */
QELIX_API uint32_t qelix_kill_peer(qelix_ctx* ctx, const char* host, const char* druid,
                                   uint32_t flags);

/* Registers the process's one callback. It is called at once, then at every change of master. */
QELIX_API uint32_t qelix_register_master_change(qelix_ctx* ctx, qelix_master_change_cb callback,
                                                uint32_t flags);

/* ---- Looking at storage ---------------------------------------------------------------------- */

/* The registry's id and, unless `device_ids` is NULL, the QELIX_MAX_DEVICES ids of its device
 * slots (0 for an empty one). Not at the levels 5 and 6. */
QELIX_API uint32_t qelix_get_id(qelix_ctx* ctx, uint32_t* id, uint32_t* device_ids);

/* Checks every record of every device. Levels 0, 2, 4 and 8. */
QELIX_API uint32_t qelix_get_status(qelix_ctx* ctx, qelix_status* status, uint32_t flags);

#define QELIX_BLOCK_IN_USE 100U /* as a location: the device that reads go to */

/* A block is one key's record as it is stored, with its checksum. `flags` holds one
 * QELIX_BLOCK_BY_*; `location` is a device slot or QELIX_BLOCK_IN_USE. Reading and rendering work
 * at the levels 0, 2, 4 and 8; writing, which stores the bytes unchecked, at 0 and 4. */
QELIX_API uint32_t qelix_get_block(qelix_ctx* ctx, const void* key, uint32_t location,
                                   uint32_t* block_number, void* buffer, uint32_t* size,
                                   uint32_t flags);
QELIX_API uint32_t qelix_interpret_block(qelix_ctx* ctx, uint32_t block_number, const void* block,
                                         const uint32_t* block_size, char* text,
                                         uint32_t* text_size, uint32_t flags);
QELIX_API uint32_t qelix_set_block(qelix_ctx* ctx, const void* key, uint32_t location,
                                   const void* block, uint32_t* size, uint32_t flags);

/* ---- Storage administration without a context ------------------------------------------------ */

/* These work on the devices and on the home's etc/node.ini directly. `flags` holds one
 * QELIX_KIND_*; `errbuf` receives the reason of a failure, and *errbuf_size is its capacity. */

/* A process context for the home that KYTREL_HOME names now; NULL when memory runs out. */
QELIX_API pkg_ctx* pkg_process_init(void);
QELIX_API void pkg_process_term(pkg_ctx* process);

/* Replaces the store by a backup, whole or not at all. Every server must be down. */
QELIX_API uint32_t qelix_restore(void* unused, pkg_ctx* process, const char* backup_file,
                                 uint32_t flags);

/* This node's configuration. `devices` (may be NULL) has room for QELIX_MAX_DEVICES locations of
 * QELIX_PATH_SIZE bytes each, `home` for one. QELIX_KIND_VUX needs `local_only`, QELIX_KIND_NAX
 * needs `home`. */
QELIX_API uint32_t qelix_get_conf(pkg_ctx* process, uint32_t* configured, uint32_t* local_only,
                                  char* home, char* devices, char* errbuf, uint32_t* errbuf_size,
                                  uint32_t flags);

/* Changes a device location in this node's configuration alone; the arguments are those of
 * qelix_replace_dev. */
QELIX_API uint32_t qelix_repair_conf(pkg_ctx* process, const char* old_device,
                                     const char* new_device, uint32_t flags);

/* Drops the cluster registry's devices that cannot be opened from this node's configuration, so
 * that the rest are a majority again. A commit that only the dropped ones held is lost. */
QELIX_API uint32_t qelix_overwrite_conf(void* unused, pkg_ctx* process, uint32_t unused_flags);

/* Whether this node could use `location` for a device or, with QELIX_FLAG_BACKUP_LOCATION, for
 * backups. */
QELIX_API uint32_t qelix_check_storage(pkg_ctx* process, const char* location, char* errbuf,
                                       uint32_t* errbuf_size, uint32_t flags);

/* The id of the registry that a device holds. */
QELIX_API uint32_t qelix_get_devid(pkg_ctx* process, const char* device, uint32_t* id,
                                   uint32_t flags);

/* The QELIX_MAX_DEVICES ids of this node's configured device slots. */
QELIX_API uint32_t qelix_get_dev(uint32_t* device_ids, char* errbuf, uint32_t* errbuf_size,
                                 uint32_t flags);

/* QELIX_OK when two devices hold the same commit of the same registry. */
QELIX_API uint32_t qelix_compare_dev(const char* device1, const char* device2, char* errbuf,
                                     uint32_t* errbuf_size, uint32_t flags);

/* ---- Network interfaces ---------------------------------------------------------------------- */

#define QELIX_IF_UNKNOWN 0
#define QELIX_IF_PRIVATE 1
#define QELIX_IF_PUBLIC 2
#define QELIX_IF_LOCAL 3

typedef struct qelix_if_rec {
  uint32_t if_type;      /* 1 declares the interface private */
  const char* if_net;    /* dotted network address */
  const char* if_addr_a; /* "0.0.0.0" or "255.255.255.255" marks a private interface */
  const char* if_addr_b; /* anything but "0.0.0.0" and "UNKNOWN" marks a public one */
} qelix_if_rec;

/* Classifies an interface as a QELIX_IF_*; and names a class (a static text). */
QELIX_API int32_t qelix_get_if_class(const qelix_if_rec* record);
QELIX_API const char* qelix_if_class_name(int32_t if_class);

#ifdef __cplusplus
}
#endif

#endif /* QELIX_H */
