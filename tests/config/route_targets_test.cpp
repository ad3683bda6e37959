// Tests of the route keys for several backends: each refusal with its message, and what a
// route with or without "targets" stores.
#include <gtest/gtest.h>

#include <string>

#include "config/config_load.h"
#include "config/route_targets.h"
#include "core/proxy_state.h"
#include "support/record_access.h"

namespace {

// Each test sends one route through load(), which wraps it in a small document and runs
// config_load on the shared snapshot, then compares the return code, the text in g_err and the
// stored Route. The snapshot and g_err outlive a single load, so SetUp has to run before each one.
// gtest calls it once per test, and the loops that load repeatedly call it again themselves.
class RouteTargets : public ::testing::Test {
protected:
    void SetUp() override
    {
        clear_record();
        // An emptied message ensures that text compared later comes from the load just made and
        // not from an earlier refusal.
        g_err[0] = '\0';
    }
    // Loads a document whose second route is route (the first is a plain one).
    int load(const std::string &route)
    {
        // The plain route takes index 0, so the route under test is index 1. That is why the
        // expected messages begin with "route 1:".
        std::string text = "{\"listen_port\":1,\"routes\":[{\"target_port\":2}," + route + "]}";
        // config_load needs somewhere to write both paths, but no test here looks at them, so they
        // end with the call.
        char cert[CONFIG_PATH_SIZE];
        char key[CONFIG_PATH_SIZE];
        return config_load(text.c_str(), &test_snapshot(), cert, key);
    }
};

TEST_F(RouteTargets, EachWrongKeyFailsTheStartWithItsMessage)
{
    // A valid list on its own, so a row that adds another key to it fails because of that key.
    const std::string one = "\"targets\":[{\"target_port\":9}]";
    // A range check on the number alone would not catch all of these: json_read_int turns 1.5 into
    // 1 and the text of "5" into 5, both within range. 2147483648 is one more than an int32_t
    // holds.
    const std::string bad_whole[] = {"0", "-1", "\"5\"", "1.5", "true", "2147483648"};
    struct Case {
        std::string route;
        std::string message;
    };
    std::vector<Case> cases = {
        {"{\"target_port\":9," + one + "}", "route 1: targets and target_ip/target_port are exclusive"},
        {"{\"target_ip\":\"127.0.0.1\"," + one + "}", "route 1: targets and target_ip/target_port are exclusive"},
        {"{\"targets\":[]}", "route 1: targets must be an array of 1 to 16 objects"},
        {"{\"targets\":{\"target_port\":9}}", "route 1: targets must be an array of 1 to 16 objects"},
        {"{\"targets\":[{\"target_port\":9},5]}", "route 1: targets must be an array of 1 to 16 objects"},
        {"{\"targets\":[{\"target_port\":9},{\"target_ip\":\"127.0.0.2\"}]}", "route 1: target 1: target_port required"},
        {"{\"targets\":[{\"target_port\":0}]}", "route 1: target 0: target_port required"},
        {"{\"targets\":[{\"target_port\":9},{\"target_port\":8},{\"target_ip\":\"127.0.0.1\",\"target_port\":9}]}",
         "route 1: target 2 repeats target 0"},
        {"{\"targets\":[{\"target_port\":9,\"weight\":101}]}", "route 1: target 0: weight must be a whole number from 1 to 100"},
        {"{" + one + ",\"balance\":\"random\"}", "route 1: balance must be round_robin, least_connections or client_ip"},
        {"{" + one + ",\"balance\":1}", "route 1: balance must be round_robin, least_connections or client_ip"},
        {"{" + one + ",\"balance\":\"Round_robin\"}", "route 1: balance must be round_robin, least_connections or client_ip"},
        {"{" + one + ",\"max_fails\":101}", "route 1: max_fails must be a whole number from 1 to 100"},
        {"{" + one + ",\"fail_timeout_ms\":86400001}", "route 1: fail_timeout_ms must be a whole number from 1 to 86400000"},
        {"{" + one + ",\"health_check\":\"/h\"}", "route 1: health_check must be an object"},
        {"{" + one + ",\"health_check\":{}}", "route 1: health_check path must be text starting with /"},
        {"{" + one + ",\"health_check\":{\"path\":\"h\"}}", "route 1: health_check path must be text starting with /"},
        {"{" + one + ",\"health_check\":{\"path\":\"/a b\"}}", "route 1: health_check path must be text starting with /"},
        {"{" + one + ",\"health_check\":{\"path\":\"/" + std::string(255, 'a') + "\"}}",
         "route 1: health_check path must be text starting with /"},
        {"{" + one + ",\"health_check\":{\"path\":\"/\",\"interval_ms\":9}}",
         "route 1: health_check interval_ms must be a whole number from 10 to 86400000"},
        {"{" + one + ",\"health_check\":{\"path\":\"/\",\"timeout_ms\":60001}}",
         "route 1: health_check timeout_ms must be a whole number from 1 to 60000"},
        {"{\"target_port\":9,\"balance\":\"client_ip\"}", "route 1: balance, max_fails, fail_timeout_ms and health_check need targets"},
        {"{\"target_port\":9,\"health_check\":{\"path\":\"/\"}}", "route 1: balance, max_fails, fail_timeout_ms and health_check need targets"},
    };
    std::string seventeen;
    // Ports run from 1 to 17 without a repeat, so the count is the only thing wrong with this
    // list.
    for (int i = 0; i < 17; i++)
        seventeen += std::string(i == 0 ? "" : ",") + "{\"target_port\":" + std::to_string(i + 1) + "}";
    cases.push_back({"{\"targets\":[" + seventeen + "]}", "route 1: targets must be an array of 1 to 16 objects"});
    // Six values in three keys add 18 rows. A bad weight is reported with its target's index, the
    // other two with the route alone.
    for (const std::string &value : bad_whole) {
        cases.push_back({"{\"targets\":[{\"target_port\":9,\"weight\":" + value + "}]}",
                         "route 1: target 0: weight must be a whole number from 1 to 100"});
        cases.push_back({"{" + one + ",\"max_fails\":" + value + "}", "route 1: max_fails must be a whole number from 1 to 100"});
        cases.push_back({"{" + one + ",\"fail_timeout_ms\":" + value + "}",
                         "route 1: fail_timeout_ms must be a whole number from 1 to 86400000"});
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(c.route);
        SetUp();
        EXPECT_EQ(load(c.route), -1);
        EXPECT_EQ(std::string(g_err), c.message);
        // The plain route at index 0 was already accepted, so the count stays at 1 instead of
        // dropping to 0.
        EXPECT_EQ(test_snapshot().route_count, 1) << "a refused route is not counted";
    }
}

TEST_F(RouteTargets, TargetsAndTheirKeysAreStoredWithDefaults)
{
    // The first target_ip, the second weight, fail_timeout_ms and timeout_ms are left out on
    // purpose, so the checks below see defaults beside given values. Nothing after a failed load
    // would be meaningful, hence the ASSERT.
    ASSERT_EQ(load("{\"host\":\"h\",\"targets\":[{\"target_port\":9001,\"weight\":3},{\"target_ip\":\"127.0.0.2\","
                   "\"target_port\":9002}],\"balance\":\"least_connections\",\"max_fails\":4,"
                   "\"health_check\":{\"path\":\"/healthz?x=1\",\"interval_ms\":250}}"),
              0)
        << g_err;
    const Route &route = test_snapshot().routes[1];
    EXPECT_EQ(route.has_targets, 1);
    ASSERT_EQ(route.target_count, 2);
    EXPECT_STREQ(route.targets[0].ip, "127.0.0.1");
    EXPECT_EQ(route.targets[0].port, 9001);
    EXPECT_EQ(route.targets[0].weight, 3);
    EXPECT_STREQ(route.targets[1].ip, "127.0.0.2");
    EXPECT_EQ(route.targets[1].port, 9002);
    EXPECT_EQ(route.targets[1].weight, 1);
    // The route's own fields name the first target.
    EXPECT_STREQ(route.target_ip, "127.0.0.1");
    EXPECT_EQ(route.target_port, 9001);
    EXPECT_EQ(route.balance, BALANCE_LEAST_CONNECTIONS);
    EXPECT_EQ(route.max_fails, 4);
    EXPECT_EQ(route.fail_timeout_ms, FAIL_TIMEOUT_DEFAULT_MS);
    EXPECT_STREQ(route.health.path, "/healthz?x=1");
    EXPECT_EQ(route.health.interval_ms, 250);
    EXPECT_EQ(route.health.timeout_ms, CHECK_TIMEOUT_DEFAULT_MS);

    // A route of its own address has that one target, no list and no check.
    const Route &plain = test_snapshot().routes[0];
    // A list may also hold just one target, so target_count cannot tell the two forms apart;
    // has_targets does.
    EXPECT_EQ(plain.has_targets, 0);
    ASSERT_EQ(plain.target_count, 1);
    EXPECT_STREQ(plain.targets[0].ip, "127.0.0.1");
    EXPECT_EQ(plain.targets[0].port, 2);
    EXPECT_EQ(plain.balance, BALANCE_ROUND_ROBIN);
    // An empty path is how a route without a health check is stored.
    EXPECT_EQ(plain.health.path[0], '\0');

    // Sixteen targets fit, and every balance name is known.
    std::string sixteen;
    // Both upper limits are met at once: 16 targets, each with weight 100.
    for (int i = 0; i < 16; i++)
        sixteen += std::string(i == 0 ? "" : ",") + "{\"target_port\":" + std::to_string(i + 1) + ",\"weight\":100}";
    // std::pair deduces const char* for each name, so literals of different lengths still give one
    // element type, which the braced list requires.
    for (const auto &[name, balance] : {std::pair{"round_robin", BALANCE_ROUND_ROBIN},
                                        std::pair{"least_connections", BALANCE_LEAST_CONNECTIONS},
                                        std::pair{"client_ip", BALANCE_CLIENT_IP}}) {
        SetUp();
        ASSERT_EQ(load("{\"targets\":[" + sixteen + "],\"balance\":\"" + name + "\"}"), 0) << g_err;
        EXPECT_EQ(test_snapshot().routes[1].target_count, 16);
        // Ports start at 1, so index 15 holds port 16; this shows the last entry was stored, not
        // just counted.
        EXPECT_EQ(test_snapshot().routes[1].targets[15].port, 16);
        EXPECT_EQ(test_snapshot().routes[1].balance, balance);
    }
}

}  // namespace
