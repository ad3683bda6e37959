// The timer heap against a plain reference: random sets, moves and cancels, and the nearest
// deadline must always be at the top, every set timer found at its own index.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <vector>

#include "engine/timer_heap.h"

TEST(TimerHeap, NearestDeadlineStaysOnTopThroughSetsMovesAndCancels)
{
    constexpr int TIMERS = 300;
    std::vector<Timer> timers(TIMERS);
    for (Timer &timer : timers)
        timer_init(&timer, &timer);
    TimerHeap heap = {};
    srand(23);
    for (int step = 0; step < 20000; step++) {
        Timer *timer = &timers[(size_t)(rand() % TIMERS)];
        if (rand() % 3 == 0) {
            timer_heap_cancel(&heap, timer);
        } else {
            ASSERT_TRUE(timer_heap_set(&heap, timer, rand() % 1000));
        }

        const Timer *nearest = nullptr;
        int set = 0;
        for (const Timer &t : timers) {
            if (t.index < 0)
                continue;
            set++;
            ASSERT_LT(t.index, heap.count);
            ASSERT_EQ(heap.items[t.index].timer, &t) << "step " << step;
            ASSERT_EQ(heap.items[t.index].at_ms, t.at_ms) << "step " << step;
            if (nearest == nullptr || t.at_ms < nearest->at_ms)
                nearest = &t;
        }
        ASSERT_EQ(heap.count, set);
        const Timer *first = timer_heap_first(&heap);
        ASSERT_EQ(first == nullptr, nearest == nullptr);
        if (first != nullptr) {
            ASSERT_EQ(first->at_ms, nearest->at_ms) << "step " << step;
        }
    }
    timer_heap_free(&heap);
    for (const Timer &t : timers)
        EXPECT_EQ(t.index, -1);
}
