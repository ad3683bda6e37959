// A binary min-heap of timers by deadline: setting, moving and cancelling are O(log n), and the
// nearest deadline is at the top.
#include "engine/timer_heap.h"

#include <stdlib.h>

constexpr int32_t HEAP_FIRST_CAPACITY = 64;

void timer_init(Timer *timer, void *owner)
{
    timer->at_ms = 0;
    timer->index = -1;
    timer->owner = owner;
}

static void place(TimerHeap *heap, int32_t index, HeapSlot slot)
{
    heap->items[index] = slot;
    slot.timer->index = index;
}

static void sift_up(TimerHeap *heap, int32_t index)
{
    HeapSlot slot = heap->items[index];
    while (index > 0) {
        int32_t parent = (index - 1) / 2;
        if (heap->items[parent].at_ms <= slot.at_ms)
            break;
        place(heap, index, heap->items[parent]);
        index = parent;
    }
    place(heap, index, slot);
}

static void sift_down(TimerHeap *heap, int32_t index)
{
    HeapSlot slot = heap->items[index];
    for (;;) {
        int32_t child = 2 * index + 1;
        if (child >= heap->count)
            break;
        if (child + 1 < heap->count && heap->items[child + 1].at_ms < heap->items[child].at_ms)
            child++;
        if (slot.at_ms <= heap->items[child].at_ms)
            break;
        place(heap, index, heap->items[child]);
        index = child;
    }
    place(heap, index, slot);
}

static bool grow(TimerHeap *heap)
{
    int32_t capacity = heap->capacity > 0 ? heap->capacity * 2 : HEAP_FIRST_CAPACITY;
    HeapSlot *items = (HeapSlot *)realloc(heap->items, (size_t)capacity * sizeof *items);
    if (items == nullptr)
        return false;
    heap->items = items;
    heap->capacity = capacity;
    return true;
}

bool timer_heap_set(TimerHeap *heap, Timer *timer, long long at_ms)
{
    if (timer->index >= 0) {
        long long before = timer->at_ms;
        timer->at_ms = at_ms;
        heap->items[timer->index].at_ms = at_ms;
        if (at_ms < before)
            sift_up(heap, timer->index);
        else
            sift_down(heap, timer->index);
        return true;
    }
    if (heap->count == heap->capacity && !grow(heap))
        return false;
    timer->at_ms = at_ms;
    place(heap, heap->count++, HeapSlot{at_ms, timer});
    sift_up(heap, timer->index);
    return true;
}

void timer_heap_cancel(TimerHeap *heap, Timer *timer)
{
    int32_t index = timer->index;
    if (index < 0)
        return;
    timer->index = -1;
    HeapSlot last = heap->items[--heap->count];
    if (index == heap->count)
        return;
    place(heap, index, last);
    sift_up(heap, index);
    sift_down(heap, last.timer->index);
}

Timer *timer_heap_first(const TimerHeap *heap)
{
    return heap->count > 0 ? heap->items[0].timer : nullptr;
}

void timer_heap_free(TimerHeap *heap)
{
    for (int32_t i = 0; i < heap->count; i++)
        heap->items[i].timer->index = -1;
    free(heap->items);
    heap->items = nullptr;
    heap->count = 0;
    heap->capacity = 0;
}
