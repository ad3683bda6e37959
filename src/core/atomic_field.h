// Types for the values that several threads share, and the only functions that touch them.
#pragma once

#include <stdint.h>

// Each type wraps one integer so that a plain use of a shared field does not compile: `raw` is
// private to the accessors below, each with the memory order its use needs; copying a field (a
// snapshot that would read it plainly) and assigning to one are deleted; and since the type is
// not trivially copyable, a memset or memcpy over it (or over a record holding one) is an error
// under -Werror=class-memaccess, which the build sets. A zero-initialised field (static storage,
// calloc) starts at 0.
struct AtomicI32 {
    AtomicI32() = default;
    AtomicI32(const AtomicI32 &) = delete;
    AtomicI32 &operator=(const AtomicI32 &) = delete;

private:
    int32_t raw;
    friend int32_t atomic_load_i32(const AtomicI32 *field);
    friend void atomic_store_i32(AtomicI32 *field, int32_t value);
    friend int32_t atomic_load_i32_sc(const AtomicI32 *field);
    friend void atomic_store_i32_sc(AtomicI32 *field, int32_t value);
    friend bool atomic_swap_if_i32(AtomicI32 *field, int32_t expected, int32_t desired);
};
struct AtomicI64 {
    AtomicI64() = default;
    AtomicI64(const AtomicI64 &) = delete;
    AtomicI64 &operator=(const AtomicI64 &) = delete;

private:
    int64_t raw;
    friend int64_t atomic_load_i64(const AtomicI64 *field);
    friend void atomic_add_i64(AtomicI64 *field, int64_t delta);
    friend int64_t atomic_add_fetch_i64(AtomicI64 *field, int64_t delta);
    friend void atomic_store_i64(AtomicI64 *field, int64_t value);
    friend void atomic_reset_i64(AtomicI64 *field);
};
struct AtomicU32 {
    AtomicU32() = default;
    AtomicU32(const AtomicU32 &) = delete;
    AtomicU32 &operator=(const AtomicU32 &) = delete;

private:
    uint32_t raw;
    friend uint32_t atomic_next_u32(AtomicU32 *field);
    friend uint32_t atomic_load_u32(const AtomicU32 *field);
    friend void atomic_reset_u32(AtomicU32 *field);
};
struct AtomicPtr {
    AtomicPtr() = default;
    AtomicPtr(const AtomicPtr &) = delete;
    AtomicPtr &operator=(const AtomicPtr &) = delete;

private:
    void *raw;
    friend void *atomic_load_ptr(const AtomicPtr *field);
    friend void atomic_store_ptr(AtomicPtr *field, void *value);
};

// Flags and descriptors: a store publishes what the storing thread wrote before it (the record a
// start filled in, a relay direction that has ended), and a load that sees it sees that too.
inline int32_t atomic_load_i32(const AtomicI32 *field) { return __atomic_load_n(&field->raw, __ATOMIC_ACQUIRE); }
inline void atomic_store_i32(AtomicI32 *field, int32_t value) { __atomic_store_n(&field->raw, value, __ATOMIC_RELEASE); }

// For two threads that each store one flag and then load the other's (the idle/stop handshake):
// a release store followed by an acquire load may be reordered, so that both loads miss both
// stores. In the single order of sequentially consistent operations one of the two loads comes
// after the other thread's store and sees it.
inline int32_t atomic_load_i32_sc(const AtomicI32 *field) { return __atomic_load_n(&field->raw, __ATOMIC_SEQ_CST); }
inline void atomic_store_i32_sc(AtomicI32 *field, int32_t value) { __atomic_store_n(&field->raw, value, __ATOMIC_SEQ_CST); }

// Moves a flag from expected to desired only if it still holds expected; true when it did.
// Sequentially consistent, so that it takes part in the handshake above.
inline bool atomic_swap_if_i32(AtomicI32 *field, int32_t expected, int32_t desired)
{
    return __atomic_compare_exchange_n(&field->raw, &expected, desired, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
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
