// The time limits of one event loop: a binary min-heap of deadlines, so that a loop wakes only
// for the nearest one, however many connections it holds.
#pragma once

#include <stdint.h>

// One deadline, embedded in the record it times; index is its place in the heap, -1 when unset.
struct Timer {
    long long at_ms;             // a monotonic_ms moment
    int32_t index;
    void *owner;
};

// A place of the heap: the deadline beside its timer, so that sifting compares without
// following the pointers.
struct HeapSlot {
    long long at_ms;
    Timer *timer;
};

struct TimerHeap {
    HeapSlot *items;
    int32_t count;
    int32_t capacity;
};

// A timer that is set nowhere, for owner.
void timer_init(Timer *timer, void *owner);

// Sets or moves timer to at_ms. False when the heap cannot grow; the timer is unset then.
bool timer_heap_set(TimerHeap *heap, Timer *timer, long long at_ms);

// Unsets timer; nothing happens when it is not set.
void timer_heap_cancel(TimerHeap *heap, Timer *timer);

// The nearest timer, or null when none is set.
Timer *timer_heap_first(const TimerHeap *heap);

// Frees the heap's storage; the timers in it are left unset.
void timer_heap_free(TimerHeap *heap);
