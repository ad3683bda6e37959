// The idle/stop handshake of the session registry, as a litmus test: a session entering its idle
// wait and a stop beginning at the same moment must never both miss each other.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <sched.h>

#include <atomic>
#include <thread>

#include "core/proxy_state.h"
#include "transport/session_registry.h"

namespace {

// Both threads arrive, then leave together; each round one of them waits a little longer, so
// that over the rounds the two sides meet at every offset of a few hundred nanoseconds.
// Three arrivals a round: both sides before it, the session's side after it.
void wait_for(const std::atomic<int> *arrived, int count)
{
    for (int spins = 0; arrived->load() < count; spins++)
        if (spins > 1000)
            sched_yield();   // a loaded machine may not run both threads at once
}

void meet(std::atomic<int> *arrived, int round, int delay)
{
    arrived->fetch_add(1);
    wait_for(arrived, 3 * round + 2);
    for (volatile int spin = 0; spin < delay; spin = spin + 1) {
    }
}

// The session side stores idle and loads stopping; the stop side stores stopping and then looks
// for idle sessions. A session that saw no stop and that the stop did not see would wait out the
// whole drain. With a release store and an acquire load on the session's side, x86's store
// buffer lets its load overtake its store: then a run of these rounds counts a hundred to a few
// thousand misses. The sequentially consistent handshake allows none. The test cannot reach the
// orders that only a weaker processor would show.
TEST(SessionRegistry, IdleSessionAndStopNeverMissEachOther)
{
    constexpr int ROUNDS = 200000;
    constexpr int OFFSETS = 64;
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
    SessionEntry entry;
    std::atomic<int> arrived{0};
    std::atomic<int> stopped{-1};
    std::thread stop([&] {
        for (int round = 0; round < ROUNDS; round++) {
            meet(&arrived, round, round % OFFSETS);
            atomic_store_i32_sc(&g.stopping, 1);
            sessions_end_idle();
            stopped.store(round);
            // The next round's reset happens on the session's side while this one waits here.
            wait_for(&arrived, 3 * round + 3);
        }
    });
    int missed = 0;
    for (int round = 0; round < ROUNDS; round++) {
        session_register(&entry, ends[0]);
        atomic_store_i32(&g.stopping, 0);
        meet(&arrived, round, (round / OFFSETS) % OFFSETS);
        bool saw_no_stop = session_enter_idle(&entry);
        for (int spins = 0; stopped.load() != round; spins++)
            if (spins > 1000)
                sched_yield();
        // Still idle after the stop looked: nobody ended the session.
        if (saw_no_stop && session_leave_idle(&entry))
            missed++;
        session_unregister(&entry);
        arrived.fetch_add(1);
    }
    stop.join();
    atomic_store_i32(&g.stopping, 0);
    close(ends[0]);
    close(ends[1]);
    EXPECT_EQ(missed, 0) << "rounds in which the session and the stop missed each other";
}

}  // namespace
