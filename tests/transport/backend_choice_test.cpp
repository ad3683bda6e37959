// Tests of the backend choice and the target health over a route record filled by hand: the
// shares of each balance, the order of tries, and how failures and checks move a target.
#include <gtest/gtest.h>

#include <stdio.h>

#include <list>
#include <map>
#include <string>
#include <vector>

#include "transport/backend_choice.h"
#include "support/record_access.h"

namespace {

struct TargetEntry {
    const char *ip;
    int port;
    int weight;
};

// The target states of the routes the tests make, kept for the whole run (a list keeps their places).
std::list<TargetState> g_states;

// A route of these targets, balanced as given, with max_fails and fail_timeout_ms set.
Route make_route(const std::vector<TargetEntry> &entries, Balance balance, int max_fails = 1, int fail_timeout_ms = 1000)
{
    Route route;
    memset(static_cast<void *>(&route), 0, sizeof route);
    route.lock = PTHREAD_MUTEX_INITIALIZER;
    for (const TargetEntry &entry : entries) {
        Target *target = &route.targets[route.target_count++];
        snprintf(target->ip, sizeof target->ip, "%s", entry.ip);
        target->port = entry.port;
        target->weight = entry.weight;
        target->state = &g_states.emplace_back();
        target->state->lock = PTHREAD_MUTEX_INITIALIZER;
    }
    route.has_targets = 1;
    route.balance = balance;
    route.max_fails = max_fails;
    route.fail_timeout_ms = fail_timeout_ms;
    return route;
}

// One request's choice that is over at once.
int32_t choose_once(Route *route, const char *client = "127.0.0.1", long long now = 1000)
{
    int32_t chosen = target_choose(route, client, 0, now);
    if (chosen != -1)
        target_release(route, chosen);
    return chosen;
}

TEST(RoundRobin, SharesAreExactAndWeightsInterleave)
{
    Route route = make_route({{"10.0.0.1", 80, 1}, {"10.0.0.2", 80, 2}, {"10.0.0.3", 80, 3}}, BALANCE_ROUND_ROBIN);
    int picks[3] = {0, 0, 0};
    for (int i = 0; i < 3000; i++)
        picks[choose_once(&route)]++;
    EXPECT_EQ(picks[0], 500);
    EXPECT_EQ(picks[1], 1000);
    EXPECT_EQ(picks[2], 1500);

    // 3 against 1 spreads the light one between the heavy ones rather than after a burst.
    Route pair = make_route({{"10.0.0.1", 80, 3}, {"10.0.0.2", 80, 1}}, BALANCE_ROUND_ROBIN);
    std::string order;
    for (int i = 0; i < 8; i++)
        order += (char)('A' + choose_once(&pair));
    EXPECT_EQ(order, "AABAAABA");
}

TEST(TargetChoice, TriesEachTargetOnceHealthyFirstAndDownOnesLast)
{
    Route route = make_route({{"10.0.0.1", 80, 1}, {"10.0.0.2", 80, 1}, {"10.0.0.3", 80, 1}}, BALANCE_ROUND_ROBIN);
    long long now = 5000;
    target_failed(&route, 1, now);
    EXPECT_FALSE(target_is_up(&route.targets[1], now));
    // A request's tries: the two healthy targets, then the one that is down, then none.
    TargetSet tried = 0;
    std::vector<int32_t> order;
    for (int i = 0; i < 4; i++) {
        int32_t chosen = target_choose(&route, "c", tried, now);
        order.push_back(chosen);
        if (chosen == -1)
            break;
        target_release(&route, chosen);
        tried |= 1U << chosen;
    }
    ASSERT_EQ(order.size(), 4U);
    EXPECT_NE(order[0], 1);
    EXPECT_NE(order[1], 1);
    EXPECT_NE(order[0], order[1]);
    EXPECT_EQ(order[2], 1);
    EXPECT_EQ(order[3], -1);

    // Every target down: they are all tried rather than refused.
    target_failed(&route, 0, now);
    target_failed(&route, 2, now);
    int picks[3] = {0, 0, 0};
    for (int i = 0; i < 30; i++)
        picks[choose_once(&route, "c", now)]++;
    EXPECT_EQ(picks[0], 10);
    EXPECT_EQ(picks[1], 10);
    EXPECT_EQ(picks[2], 10);
}

TEST(PassiveHealth, MaxFailsWithinTheWindowTakeATargetOutForTheTimeout)
{
    Route route = make_route({{"10.0.0.1", 80, 1}, {"10.0.0.2", 80, 1}}, BALANCE_ROUND_ROBIN, 3, 1000);
    const Target *target = &route.targets[0];
    // Two failures, then the window passes: the count starts again and three more are needed.
    target_failed(&route, 0, 0);
    target_failed(&route, 0, 500);
    target_failed(&route, 0, 1000);
    EXPECT_TRUE(target_is_up(target, 1000));
    target_failed(&route, 0, 1100);
    EXPECT_TRUE(target_is_up(target, 1100));
    target_failed(&route, 0, 1200);
    EXPECT_FALSE(target_is_up(target, 1200));
    EXPECT_FALSE(target_is_up(target, 2199));
    EXPECT_TRUE(target_is_up(target, 2200));
    for (int i = 0; i < 20; i++)
        EXPECT_EQ(choose_once(&route, "c", 1500), 1);

    // An answer that began puts it back at once, with a clean count.
    target_failed(&route, 0, 3000);
    target_failed(&route, 0, 3001);
    target_failed(&route, 0, 3002);
    EXPECT_FALSE(target_is_up(target, 3002));
    target_answered(&route, 0);
    EXPECT_TRUE(target_is_up(target, 3003));
    target_failed(&route, 0, 3004);
    EXPECT_TRUE(target_is_up(target, 3004));
}

TEST(ActiveHealth, MaxFailedChecksInARowTakeItOutUntilOnePasses)
{
    Route route = make_route({{"10.0.0.1", 80, 1}, {"10.0.0.2", 80, 1}}, BALANCE_ROUND_ROBIN, 2, 1000);
    const Target *target = &route.targets[0];
    target_checked(&route, 0, false);
    target_checked(&route, 0, true);
    target_checked(&route, 0, false);
    EXPECT_TRUE(target_is_up(target, 0)) << "failures with a pass between them are not in a row";
    target_checked(&route, 0, false);
    EXPECT_FALSE(target_is_up(target, 0));
    EXPECT_FALSE(target_is_up(target, 1000000)) << "a failed check holds until a check passes";
    // A passing check also ends an outage that requests caused.
    target_failed(&route, 0, 100);
    target_failed(&route, 0, 100);
    target_checked(&route, 0, true);
    EXPECT_TRUE(target_is_up(target, 101));
}

TEST(LeastConnections, FewestInFlightWinsAndTiesGoByWeight)
{
    Route route = make_route({{"10.0.0.1", 80, 1}, {"10.0.0.2", 80, 3}}, BALANCE_LEAST_CONNECTIONS);
    // Requests over at once always tie at zero: the weights share them.
    int picks[2] = {0, 0};
    for (int i = 0; i < 400; i++)
        picks[choose_once(&route)]++;
    EXPECT_EQ(picks[0], 100);
    EXPECT_EQ(picks[1], 300);
    // Requests that stay: each goes to the target with fewer in flight.
    std::vector<int32_t> held;
    for (int i = 0; i < 6; i++)
        held.push_back(target_choose(&route, "c", 0, 1000));
    EXPECT_EQ(atomic_load_i64(&route.targets[0].state->in_flight), 3);
    EXPECT_EQ(atomic_load_i64(&route.targets[1].state->in_flight), 3);
    // A slow target keeps its requests: the next ones all go to the other.
    for (int32_t chosen : held) {
        if (chosen == 1)
            target_release(&route, chosen);
    }
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(target_choose(&route, "c", 0, 1000), 1);
}

std::string client_address(int i)
{
    return "10." + std::to_string(i / 65536 % 256) + "." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256);
}

// Which target (by address) each of n clients gets.
std::vector<std::string> client_targets(Route *route, int n)
{
    std::vector<std::string> out;
    for (int i = 0; i < n; i++) {
        int32_t chosen = choose_once(route, client_address(i).c_str());
        out.push_back(route->targets[chosen].ip);
    }
    return out;
}

TEST(ClientHash, AClientKeepsItsTargetAndARemovedTargetMovesOnlyItsClients)
{
    constexpr int CLIENTS = 20000;
    std::vector<TargetEntry> four = {{"10.1.0.1", 80, 1}, {"10.1.0.2", 80, 1}, {"10.1.0.3", 80, 2}, {"10.1.0.4", 80, 4}};
    Route route = make_route(four, BALANCE_CLIENT_IP);
    std::vector<std::string> before = client_targets(&route, CLIENTS);
    EXPECT_EQ(client_targets(&route, CLIENTS), before) << "the same client always gets the same target";

    // Shares follow the weights (1:1:2:4 of 20000) within a few percent.
    std::map<std::string, int> share;
    for (const std::string &ip : before)
        share[ip]++;
    const double expected[] = {2500, 2500, 5000, 10000};
    for (int i = 0; i < 4; i++)
        EXPECT_NEAR(share[four[(size_t)i].ip], expected[i], expected[i] * 0.05) << four[(size_t)i].ip;

    // Removed from the configuration (the rest shift down) or down: only its clients move, and
    // they spread over the others.
    std::vector<TargetEntry> three = {four[0], four[1], four[3]};
    Route smaller = make_route(three, BALANCE_CLIENT_IP);
    std::vector<std::string> after = client_targets(&smaller, CLIENTS);
    target_failed(&route, 2, 1000);
    std::vector<std::string> without = client_targets(&route, CLIENTS);
    int moved = 0;
    std::map<std::string, int> moved_to;
    for (int i = 0; i < CLIENTS; i++) {
        EXPECT_EQ(after[(size_t)i], without[(size_t)i]);
        if (before[(size_t)i] == "10.1.0.3") {
            moved++;
            moved_to[after[(size_t)i]]++;
        } else {
            EXPECT_EQ(after[(size_t)i], before[(size_t)i]) << client_address(i);
        }
    }
    EXPECT_EQ(moved, share["10.1.0.3"]);
    EXPECT_EQ(moved_to.count("10.1.0.3"), 0U);
    EXPECT_EQ(moved_to.size(), 3U) << "a removed target's clients spread over every other one";
}

}  // namespace
