// Types for the values that several threads share, and the only functions that touch them.
#pragma once

#include <stdint.h>

// Each type wraps one integer so that a plain read or write of a shared field does not compile
// (assignment is deleted, even from a braced value); `raw` is touched only by the accessors
// below, each with the memory order its use needs.
struct AtomicI32 {
    int32_t raw;
    AtomicI32 &operator=(const AtomicI32 &) = delete;
};
struct AtomicI64 {
    int64_t raw;
    AtomicI64 &operator=(const AtomicI64 &) = delete;
};
struct AtomicU32 {
    uint32_t raw;
    AtomicU32 &operator=(const AtomicU32 &) = delete;
};
struct AtomicPtr {
    void *raw;
    AtomicPtr &operator=(const AtomicPtr &) = delete;
};

// Flags and descriptors: a store publishes what the storing thread wrote before it (the record a
// start filled in, a relay direction that has ended), and a load that sees it sees that too.
inline int32_t atomic_load_i32(const AtomicI32 *field) { return __atomic_load_n(&field->raw, __ATOMIC_ACQUIRE); }
inline void atomic_store_i32(AtomicI32 *field, int32_t value) { __atomic_store_n(&field->raw, value, __ATOMIC_RELEASE); }

// Moves a flag from expected to desired only if it still holds expected; true when it did.
inline bool atomic_swap_if_i32(AtomicI32 *field, int32_t expected, int32_t desired)
{
    return __atomic_compare_exchange_n(&field->raw, &expected, desired, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}

// A pointer that one thread replaces while others read it: a load that sees the new value sees
// the record it points to as the storing thread filled it in.
inline void *atomic_load_ptr(const AtomicPtr *field) { return __atomic_load_n(&field->raw, __ATOMIC_ACQUIRE); }
inline void atomic_store_ptr(AtomicPtr *field, void *value) { __atomic_store_n(&field->raw, value, __ATOMIC_RELEASE); }

// Counters change by sequentially consistent read-modify-writes. The load acquires: the stop
// reads the active count going to zero as the sign that the last session is done with the TLS
// context and the record.
inline int64_t atomic_load_i64(const AtomicI64 *field) { return __atomic_load_n(&field->raw, __ATOMIC_ACQUIRE); }
inline void atomic_add_i64(AtomicI64 *field, int64_t delta) { __atomic_fetch_add(&field->raw, delta, __ATOMIC_SEQ_CST); }
// A value that one writer sets while others read it (a time, a count put back).
inline void atomic_store_i64(AtomicI64 *field, int64_t value) { __atomic_store_n(&field->raw, value, __ATOMIC_SEQ_CST); }
// The same, returning the value after the change: a reference count that reaches 0 frees.
inline int64_t atomic_add_fetch_i64(AtomicI64 *field, int64_t delta) { return __atomic_add_fetch(&field->raw, delta, __ATOMIC_SEQ_CST); }

// A turn number that orders nothing else: relaxed.
inline uint32_t atomic_next_u32(AtomicU32 *field) { return __atomic_fetch_add(&field->raw, 1, __ATOMIC_RELAXED); }
inline uint32_t atomic_load_u32(const AtomicU32 *field) { return __atomic_load_n(&field->raw, __ATOMIC_RELAXED); }

// Puts a counter back to zero while no other thread uses it (a start that clears the record).
inline void atomic_reset_i64(AtomicI64 *field) { __atomic_store_n(&field->raw, 0, __ATOMIC_RELAXED); }
inline void atomic_reset_u32(AtomicU32 *field) { __atomic_store_n(&field->raw, 0, __ATOMIC_RELAXED); }
