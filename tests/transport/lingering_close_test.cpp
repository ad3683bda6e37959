// The read-away step of the lingering close: it goes on while the client is only quiet, and ends
// at the client's close or once the byte bound is reached, counting across calls.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "transport/lingering_close.h"

namespace {

struct LingerCase {
    const char *name;
    size_t sent;                 // bytes the client sends before the step
    bool client_closes;          // and then closes its side
    size_t discarded_before;     // what earlier steps counted
    size_t bound;                // the caller's byte bound
    LingerRead expected;
    size_t discarded_after;
};

TEST(LingerDiscard, EndsAtTheClientsCloseOrTheBoundAndOnlyThen)
{
    const LingerCase cases[] = {
        {"nothing sent", 0, false, 0, LINGER_MAX_BYTES, LINGER_WAITS, 0},
        {"bytes, client still open", 3000, false, 0, LINGER_MAX_BYTES, LINGER_WAITS, 3000},
        {"more than one read's worth", 3 * LINGER_READ_SIZE + 1, false, 0, LINGER_MAX_BYTES, LINGER_WAITS,
         3 * LINGER_READ_SIZE + 1},
        {"bytes, then the close", 100, true, 0, LINGER_MAX_BYTES, LINGER_OVER, 100},
        {"the close alone", 0, true, 0, LINGER_MAX_BYTES, LINGER_OVER, 0},
        {"the bound reached across calls", 100, false, LINGER_MAX_BYTES - 50, LINGER_MAX_BYTES, LINGER_OVER,
         LINGER_MAX_BYTES + 50},
        {"just below the bound", 49, false, LINGER_MAX_BYTES - 50, LINGER_MAX_BYTES, LINGER_WAITS, LINGER_MAX_BYTES - 1},
        // The caller's bound, not the usual one: an upload's rest after an early answer, a slice's.
        {"past the usual bound for an upload", 100, false, LINGER_MAX_BYTES - 50, LINGER_UPLOAD_MAX_BYTES, LINGER_WAITS,
         LINGER_MAX_BYTES + 50},
        {"a smaller bound", 3000, false, 0, 1000, LINGER_OVER, 3000},
    };
    for (const LingerCase &c : cases) {
        SCOPED_TRACE(c.name);
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        const std::string bytes(c.sent, 'x');
        ASSERT_EQ(send(pair[1], bytes.data(), bytes.size(), 0), (ssize_t)bytes.size());
        if (c.client_closes)
            close(pair[1]);
        size_t discarded = c.discarded_before;
        EXPECT_EQ(linger_discard(pair[0], &discarded, c.bound), c.expected);
        EXPECT_EQ(discarded, c.discarded_after);
        // A step that waits has read all there was: the next one finds nothing and waits too.
        if (c.expected == LINGER_WAITS) {
            EXPECT_EQ(linger_discard(pair[0], &discarded, c.bound), LINGER_WAITS);
            EXPECT_EQ(discarded, c.discarded_after);
        }
        close(pair[0]);
        if (!c.client_closes)
            close(pair[1]);
    }
}

TEST(LingerDiscard, AFailedSocketEndsTheLinger)
{
    size_t discarded = 0;
    EXPECT_EQ(linger_discard(-1, &discarded, LINGER_MAX_BYTES), LINGER_OVER);
    EXPECT_EQ(discarded, 0u);
}

}  // namespace
