// The tags at the start of the records whose addresses callers hand back.
#pragma once

using RecordTag = char[9];

inline constexpr RecordTag QELIX_CTX_TAG = "QELIXCTX";
inline constexpr RecordTag QELIX_KEY_TAG = "QELIXKEY";
inline constexpr RecordTag QELIX_BATCH_TAG = "QELIXBAT";
inline constexpr RecordTag QELIX_OPERATION_TAG = "QELIXOPR";
inline constexpr RecordTag QELIX_RESULT_TAG = "QELIXRES";
inline constexpr RecordTag QELIX_SEC_CTX_TAG = "QLSECCTX";
