// Tests of the status report: exact text, route separators, raw texts, 64-bit counters, the size limit.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <string>

#include "control/status_report.h"
#include "core/proxy_state.h"
#include "quorvel_proxy.h"
#include "support/record_access.h"

namespace {

// The tests fill the process-wide record, the route snapshot and g_err, render them as one
// JSON-like text, and compare it with a literal or with a text built separately. Most go through
// render(), which surrounds the output with this byte; a few call proxy_runtime_status() to cover
// its own buffer. The guard is the letter 'Z', which no report text here contains, so stray text
// or a stray terminator past the capacity changes it.
constexpr char GUARD = '\x5a';

const char IDLE_REPORT[] =
    "{\"running\":0,\"tls\":0,\"listen_port\":0,\"redirect_port\":0,\"active_connections\":0,"
    "\"total_connections\":0,\"routes\":[],\"last_error\":\"\"}";

// Fills one slot of the snapshot but leaves route_count alone, so a slot shows up in the report
// only once the test sets the count above its index.
void set_route(int index, const std::string &host, const std::string &prefix, const std::string &ip, int port,
               int64_t hits, int64_t errors)
{
    Route *route = &test_snapshot().routes[index];
    // The "%s" format copies the text literally, so a host or prefix containing percent signs
    // arrives unchanged. Text longer than the field is cut to fit.
    snprintf(route->host, sizeof route->host, "%s", host.c_str());
    snprintf(route->path_prefix, sizeof route->path_prefix, "%s", prefix.c_str());
    snprintf(route->target_ip, sizeof route->target_ip, "%s", ip.c_str());
    route->target_port = port;
    set_counter(&route->counters->hits, hits);
    set_counter(&route->counters->errors, errors);
}

// Renders with the given capacity into a larger guarded array and checks that nothing past the
// capacity was written.
std::string render(size_t capacity)
{
    // The extra 64 bytes give an overrun somewhere to land, where the loop below finds it. They
    // also keep &area[0] a real byte when capacity is 0.
    std::string area(capacity + 64, GUARD);
    status_render(&area[0], capacity);
    for (size_t i = capacity; i < area.size(); i++) {
        if (area[i] != GUARD) {
            ADD_FAILURE() << "byte " << i << " written with capacity " << capacity;
            break;
        }
    }
    // Building from c_str() stops at the terminator and drops the unused guard bytes. If the
    // renderer left out the terminator, guard bytes would join the result and the caller's
    // comparison would fail. With capacity 0 no terminator is expected, so the whole area is
    // returned for inspection.
    return capacity == 0 ? area : std::string(area.c_str());
}

// The record and g_err are globals that outlive a test. Resetting them before each test gives a
// known start, and resetting them again afterwards keeps these values from reaching tests outside
// this fixture.
class StatusReport : public ::testing::Test {
protected:
    void SetUp() override
    {
        clear_record();
        g_err[0] = '\0';
    }
    void TearDown() override
    {
        clear_record();
        g_err[0] = '\0';
    }
};

TEST_F(StatusReport, FreshRecordGivesTheIdleText)
{
    // Checks the literal itself, so an accidental edit to the expected text is caught before it is
    // used to judge the renderer.
    ASSERT_EQ(strlen(IDLE_REPORT), 128u);
    EXPECT_EQ(render(STATUS_BUF_SIZE), IDLE_REPORT);
    const char *text = proxy_runtime_status();
    EXPECT_STREQ(text, IDLE_REPORT);
    // Later calls reuse the same buffer and show the current state.
    g.listen_port = 81;
    // This call also rewrites the buffer; the next line then reads the new port through the
    // pointer from the first call. A caller that needs an older report must copy it before calling
    // again.
    EXPECT_EQ(proxy_runtime_status(), text);
    EXPECT_NE(strstr(text, "\"listen_port\":81,"), nullptr);
}

TEST_F(StatusReport, SettingsRoutesAndErrorAppearInOrder)
{
    struct Case {
        int route_count;
        const char *want;
    };
    atomic_store_i32(&g.running, 1);
    g.tls_enabled = 1;
    g.listen_port = 8443;
    g.redirect_port = 8080;
    set_counter(&g.active_connections, 2);
    set_counter(&g.total_connections, 17);
    set_route(0, "a.example", "/api", "10.0.0.2", 9001, 5, 1);
    set_route(1, "", "/", "127.0.0.1", 9002, 0, 3);
    set_route(2, "never", "/shown", "1.2.3.4", 3, 0, 0);  // beyond route_count
    snprintf(g_err, sizeof g_err, "%s", "bind port 8080 failed (in use?)");
    const Case cases[] = {
        {0, "{\"running\":1,\"tls\":1,\"listen_port\":8443,\"redirect_port\":8080,\"active_connections\":2,"
            "\"total_connections\":17,\"routes\":[],\"last_error\":\"bind port 8080 failed (in use?)\"}"},
        {1, "{\"running\":1,\"tls\":1,\"listen_port\":8443,\"redirect_port\":8080,\"active_connections\":2,"
            "\"total_connections\":17,\"routes\":[{\"host\":\"a.example\",\"path_prefix\":\"/api\",\"target_ip\":"
            "\"10.0.0.2\",\"target_port\":9001,\"hits\":5,\"errors\":1}],\"last_error\":\"bind port 8080 failed (in "
            "use?)\"}"},
        {2, "{\"running\":1,\"tls\":1,\"listen_port\":8443,\"redirect_port\":8080,\"active_connections\":2,"
            "\"total_connections\":17,\"routes\":[{\"host\":\"a.example\",\"path_prefix\":\"/api\",\"target_ip\":"
            "\"10.0.0.2\",\"target_port\":9001,\"hits\":5,\"errors\":1},{\"host\":\"\",\"path_prefix\":\"/\","
            "\"target_ip\":\"127.0.0.1\",\"target_port\":9002,\"hits\":0,\"errors\":3}],"
            "\"last_error\":\"bind port 8080 failed (in use?)\"}"},
    };
    // Only route_count changes between rounds, while all three slots stay filled. The counts 0, 1
    // and 2 cover an empty array, one route without a comma, and one comma between two routes.
    for (const Case &c : cases) {
        test_snapshot().route_count = c.route_count;
        EXPECT_EQ(render(STATUS_BUF_SIZE), c.want) << c.route_count << " routes";
    }
}

TEST_F(StatusReport, ARouteWithTargetsListsThemAndOnlyThatRoute)
{
    set_route(0, "", "/", "127.0.0.1", 9000, 4, 0);
    set_route(1, "b", "/", "10.0.0.1", 9001, 7, 2);
    test_snapshot().route_count = 2;
    Route *route = &test_snapshot().routes[1];
    route->has_targets = 1;
    route->target_count = 2;
    const struct {
        const char *ip;
        int port, weight;
        int64_t hits, errors;
    } targets[] = {{"10.0.0.1", 9001, 3, 5, 0}, {"10.0.0.2", 9002, 1, 2, 2}};
    for (int i = 0; i < 2; i++) {
        Target *target = &route->targets[i];
        snprintf(target->ip, sizeof target->ip, "%s", targets[i].ip);
        target->port = targets[i].port;
        target->weight = targets[i].weight;
        set_counter(&target->state->hits, targets[i].hits);
        set_counter(&target->state->errors, targets[i].errors);
    }
    // Taken out by failures, until long after this test.
    set_counter(&route->targets[1].state->down_until_ms, INT64_MAX);
    // Connects the proxy could not make for want of a descriptor: the route's, no target's.
    set_counter(&route->counters->local_errors, 3);
    EXPECT_EQ(render(STATUS_BUF_SIZE),
              "{\"running\":0,\"tls\":0,\"listen_port\":0,\"redirect_port\":0,\"active_connections\":0,"
              "\"total_connections\":0,\"routes\":[{\"host\":\"\",\"path_prefix\":\"/\",\"target_ip\":\"127.0.0.1\","
              "\"target_port\":9000,\"hits\":4,\"errors\":0},{\"host\":\"b\",\"path_prefix\":\"/\",\"target_ip\":"
              "\"10.0.0.1\",\"target_port\":9001,\"hits\":7,\"errors\":2,\"local_errors\":3,\"targets\":[{\"ip\":\"10.0.0.1\",\"port\":9001,"
              "\"weight\":3,\"up\":1,\"hits\":5,\"errors\":0},{\"ip\":\"10.0.0.2\",\"port\":9002,\"weight\":1,"
              "\"up\":0,\"hits\":2,\"errors\":2}]}],\"last_error\":\"\"}");
    // A failed health check also shows as down; a passed one as up.
    set_counter(&route->targets[1].state->down_until_ms, 0);
    atomic_store_i32(&route->targets[0].state->check_down, 1);
    std::string report = render(STATUS_BUF_SIZE);
    EXPECT_NE(report.find("\"port\":9001,\"weight\":3,\"up\":0"), std::string::npos) << report;
    EXPECT_NE(report.find("\"port\":9002,\"weight\":1,\"up\":1"), std::string::npos) << report;
}

// A configured listen address comes right after the port; without one the text is unchanged.
TEST_F(StatusReport, ListenAddressAppearsOnlyWhenConfigured)
{
    std::string idle = render(STATUS_BUF_SIZE);
    snprintf(g.listen_address, sizeof g.listen_address, "%s", "::1");
    std::string with = render(STATUS_BUF_SIZE);
    std::string marker = "\"listen_port\":0,";
    ASSERT_NE(idle.find(marker), std::string::npos);
    // The expected text is the idle report with one member inserted right after the marker, so
    // this also proves that nothing else moved or changed. The marker matches because the port is
    // still 0.
    EXPECT_EQ(with, std::string(idle).insert(idle.find(marker) + marker.size(), "\"listen_address\":\"::1\","));
}

TEST_F(StatusReport, FlagsReadAsZeroOrOneAndNumbersAreSignedAndFull)
{
    // Flags are reduced to 0 or 1: both the 7 here and the -1 below must print as 1.
    atomic_store_i32(&g.running, 7);
    g.tls_enabled = -1;
    g.listen_port = -5;
    g.redirect_port = INT32_MIN;
    set_counter(&g.active_connections, -1);
    set_counter(&g.total_connections, INT64_MAX);
    test_snapshot().route_count = 1;
    // 5000000000 does not fit in 32 bits; cut to that width it would print as 705032704. INT32_MAX
    // and INT64_MIN test the ends of their ranges.
    set_route(0, "h", "/", "ip", INT32_MAX, 5000000000LL, INT64_MIN);
    EXPECT_EQ(render(STATUS_BUF_SIZE),
              "{\"running\":1,\"tls\":1,\"listen_port\":-5,\"redirect_port\":-2147483648,\"active_connections\":-1,"
              "\"total_connections\":9223372036854775807,\"routes\":[{\"host\":\"h\",\"path_prefix\":\"/\","
              "\"target_ip\":\"ip\",\"target_port\":2147483647,\"hits\":5000000000,\"errors\":-9223372036854775808}],"
              "\"last_error\":\"\"}");
}

TEST_F(StatusReport, TextsPassThroughWithoutEscaping)
{
    test_snapshot().route_count = 1;
    // The "%s%n" would be acted on if a text were ever used as a format string. The bare quote in
    // the address comes out bare, so this expected report is not parseable JSON.
    set_route(0, "a\\\"b\tc", "/p\\/q%s%n", "x\"y", 1, 0, 0);
    snprintf(g_err, sizeof g_err, "%s", "cannot load key: /k\tey%d (-0x3d00)");
    EXPECT_EQ(render(STATUS_BUF_SIZE),
              "{\"running\":0,\"tls\":0,\"listen_port\":0,\"redirect_port\":0,\"active_connections\":0,"
              "\"total_connections\":0,\"routes\":[{\"host\":\"a\\\"b\tc\",\"path_prefix\":\"/p\\/q%s%n\","
              "\"target_ip\":\"x\"y\",\"target_port\":1,\"hits\":0,\"errors\":0}],"
              "\"last_error\":\"cannot load key: /k\tey%d (-0x3d00)\"}");
}

// Sixteen routes of maximal texts and a maximal message: about 11,900 characters in full.
void fill_largest_record()
{
    test_snapshot().route_count = ROUTE_MAX;
    // Each route gets its own letters and counters, so a skipped, repeated or swapped route shows
    // up in the comparison. The 255 and 63 character texts must fit their fields whole, because
    // full_largest_report() expects them uncut.
    for (int i = 0; i < ROUTE_MAX; i++)
        set_route(i, std::string(255, (char)('a' + i)), std::string(255, (char)('A' + i)), std::string(63, '9'), 65535,
                  5000000000LL + i, i);
    // Fills all but the last byte, which holds the terminator, giving the longest message the
    // buffer can carry.
    memset(g_err, 'e', ERROR_BUF_SIZE - 1);
    g_err[ERROR_BUF_SIZE - 1] = '\0';
}

// The full report built independently of the renderer.
std::string full_largest_report()
{
    // The values here must be kept in step with fill_largest_record(); changing one without the
    // other fails the comparison.
    std::string text = "{\"running\":0,\"tls\":0,\"listen_port\":0,\"redirect_port\":0,\"active_connections\":0,"
                       "\"total_connections\":0,\"routes\":[";
    for (int i = 0; i < ROUTE_MAX; i++) {
        text += i == 0 ? "" : ",";
        text += "{\"host\":\"" + std::string(255, (char)('a' + i)) + "\",\"path_prefix\":\"" +
                std::string(255, (char)('A' + i)) + "\",\"target_ip\":\"" + std::string(63, '9') +
                "\",\"target_port\":65535,\"hits\":" + std::to_string(5000000000LL + i) +
                ",\"errors\":" + std::to_string(i) + "}";
    }
    return text + "],\"last_error\":\"" + std::string(ERROR_BUF_SIZE - 1, 'e') + "\"}";
}

TEST_F(StatusReport, OversizedReportIsCutToTheBufferAndNothingPastItIsWritten)
{
    fill_largest_record();
    std::string full = full_largest_report();
    // Makes sure the report is well over the limit. If the limits changed so that it fitted, the
    // checks below would no longer exercise cutting.
    ASSERT_GT(full.size(), STATUS_BUF_SIZE + 3000);
    // With room for the text and its terminator the report comes out whole, which shows that the
    // shorter result below is due to the capacity alone.
    EXPECT_EQ(render(full.size() + 1), full);
    std::string cut = render(STATUS_BUF_SIZE);
    // One byte of the capacity goes to the terminator, so the text is one character shorter than
    // the buffer.
    EXPECT_EQ(cut.size(), STATUS_BUF_SIZE - 1);
    EXPECT_EQ(cut, full.substr(0, STATUS_BUF_SIZE - 1));
    const char *exported = proxy_runtime_status();
    EXPECT_EQ(strlen(exported), STATUS_BUF_SIZE - 1);
    EXPECT_EQ(std::string(exported), cut);
}

TEST_F(StatusReport, EveryCapacityGivesThePrefixThatFits)
{
    // Two routes: every cut point, inside the head, a route, the separator and the tail, is met.
    g.listen_port = 8080;
    test_snapshot().route_count = 2;
    set_route(0, "a", "/x", "10.0.0.1", 1, 12, 0);
    set_route(1, "b", "/y", "10.0.0.2", 2, 0, 34);
    snprintf(g_err, sizeof g_err, "%s", "last");
    std::string full = render(STATUS_BUF_SIZE);
    // Pins the full text first, since every prefix below is taken from it.
    ASSERT_EQ(full,
              "{\"running\":0,\"tls\":0,\"listen_port\":8080,\"redirect_port\":0,\"active_connections\":0,"
              "\"total_connections\":0,\"routes\":[{\"host\":\"a\",\"path_prefix\":\"/x\",\"target_ip\":"
              "\"10.0.0.1\",\"target_port\":1,\"hits\":12,\"errors\":0},{\"host\":\"b\",\"path_prefix\":\"/y\","
              "\"target_ip\":\"10.0.0.2\",\"target_port\":2,\"hits\":0,\"errors\":34}],\"last_error\":\"last\"}");
    // Capacity 1 holds only the terminator and gives an empty string; capacity 5 gives the first
    // four characters. At full.size() + 1 the whole report fits, and at one more the text must
    // stay the same, as substr() stops at the end.
    for (size_t capacity = 1; capacity <= full.size() + 2; capacity++)
        ASSERT_EQ(render(capacity), full.substr(0, capacity - 1)) << "capacity " << capacity;
    // A capacity of 0 leaves the buffer alone entirely.
    EXPECT_EQ(render(0), std::string(64, GUARD));
}

}  // namespace
