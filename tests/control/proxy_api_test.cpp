// Tests of proxy_version, proxy_status and proxy_last_error, and of the two entry checks of proxy_start.
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "core/proxy_state.h"
#include "quorvel_proxy.h"
#include "support/record_access.h"

namespace {

// Drives the public functions against the process-wide record g and the message buffer g_err, in
// part by writing the record by hand and in part by really starting the proxy. Hand-written states
// show what the queries report and what a refused start leaves alone; real starts show how
// settings, message and running flag change from failure to success to stop. Since all tests share
// that state, the fixture clears it on both sides of each one.
const char IDLE_REPORT[] =
    "{\"running\":0,\"tls\":0,\"listen_port\":0,\"redirect_port\":0,\"active_connections\":0,"
    "\"total_connections\":0,\"routes\":[],\"last_error\":\"\"}";

// A plain configuration whose listener takes a port the system picks.
const char ANY_PORT_CONFIG[] = "{\"listen_port\":0,\"routes\":[{\"target_port\":1}]}";

// Settings and counters of an earlier run, as a stopped proxy leaves them.
void fill_previous_run(void)
{
    g.tls_enabled = 1;
    g.listen_port = 8443;
    g.redirect_port = 8080;
    test_snapshot().route_count = 1;
    snprintf(test_snapshot().routes[0].host, sizeof test_snapshot().routes[0].host, "%s", "old.example");
    snprintf(test_snapshot().routes[0].path_prefix, sizeof test_snapshot().routes[0].path_prefix, "%s", "/old");
    snprintf(test_snapshot().routes[0].target_ip, sizeof test_snapshot().routes[0].target_ip, "%s", "10.9.9.9");
    test_snapshot().routes[0].target_port = 9999;
    // The counters are reached through a pointer in the route, which must already lead to storage
    // when this runs.
    set_counter(&test_snapshot().routes[0].counters->hits, 41);
    set_counter(&test_snapshot().routes[0].counters->errors, 2);
    set_counter(&g.total_connections, 43);
    atomic_store_i32(&g.listen_fd, -1);
    atomic_store_i32(&g.redirect_fd, -1);
    // A recognisable text, so a call that fails to replace the message is noticed.
    snprintf(g_err, sizeof g_err, "%s", "previous message");
}

class ProxyApi : public ::testing::Test {
protected:
    void SetUp() override
    {
        clear_record();
        g_err[0] = '\0';
    }
    // Tests set g.running by hand, so that flag cannot prove a real run; accept_thread_started
    // can. The stop precedes the clearing because live threads still use the record.
    void TearDown() override
    {
        // Only a run that this test really started has threads and sockets to take down.
        if (g.accept_thread_started)
            proxy_stop();
        clear_record();
        g_err[0] = '\0';
    }
};

TEST_F(ProxyApi, QueriesBeforeAnyStart)
{
    EXPECT_STREQ(proxy_version(), "1.0.0");
    EXPECT_EQ(proxy_status(), 0);
    EXPECT_STREQ(proxy_last_error(), "");
    // Compares addresses, not text: the caller gets the buffer itself, so a later error shows
    // through a pointer fetched earlier.
    EXPECT_EQ(proxy_last_error(), g_err);
    EXPECT_STREQ(proxy_runtime_status(), IDLE_REPORT);
}

TEST_F(ProxyApi, StatusFollowsTheRunningFlag)
{
    const struct {
        // Any nonzero flag is reported as exactly 1, as 7 and -1 show.
        int32_t running;
        int want;
    } cases[] = {{0, 0}, {1, 1}, {7, 1}, {-1, 1}};
    for (const auto &c : cases) {
        atomic_store_i32(&g.running, c.running);
        EXPECT_EQ(proxy_status(), c.want) << c.running;
    }
    atomic_store_i32(&g.running, 0);
}

TEST_F(ProxyApi, EntryChecksRefuseWithoutTouchingTheRecord)
{
    struct Case {
        int32_t running;
        const char *config;
        const char *message;
    };
    const Case cases[] = {
        {0, nullptr, "config_json is NULL"},
        {1, ANY_PORT_CONFIG, "already running"},
        {1, nullptr, "already running"},  // the running check comes first
    };
    for (const Case &c : cases) {
        // Called again by hand because the framework runs it once per test, not once per table
        // entry.
        SetUp();
        fill_previous_run();
        atomic_store_i32(&g.running, c.running);
        static ProxyState before;
        // Copied after the running flag is set, so that write does not count as a change. memcpy
        // also copies padding bytes, which a plain assignment need not do and which memcmp below
        // compares.
        memcpy(static_cast<void *>(&before), &g, sizeof g);
        EXPECT_EQ(proxy_start(c.config), -1);
        EXPECT_STREQ(proxy_last_error(), c.message);
        EXPECT_EQ(memcmp(&before, &g, sizeof g), 0) << c.message << ": record changed";
        EXPECT_EQ(proxy_status(), c.running);
        // No real run stands behind the flag, and the report after the loop expects 0.
        atomic_store_i32(&g.running, 0);
    }
    // The refused start still shows the previous run's settings and counters.
    EXPECT_STREQ(proxy_runtime_status(),
                 "{\"running\":0,\"tls\":1,\"listen_port\":8443,\"redirect_port\":8080,\"active_connections\":0,"
                 "\"total_connections\":43,\"routes\":[{\"host\":\"old.example\",\"path_prefix\":\"/old\","
                 "\"target_ip\":\"10.9.9.9\",\"target_port\":9999,\"hits\":41,\"errors\":2}],"
                 "\"last_error\":\"already running\"}");
}

TEST_F(ProxyApi, ConfigurationFailureClearsThePreviousRunFirst)
{
    fill_previous_run();
    // The port is stored before the missing routes are noticed, so the report shows 5 while the
    // old TLS flag, redirect port, route and counters are gone.
    EXPECT_EQ(proxy_start("{\"listen_port\":5}"), -1);
    EXPECT_EQ(proxy_status(), 0);
    EXPECT_STREQ(proxy_last_error(), "routes array required");
    EXPECT_STREQ(proxy_runtime_status(),
                 "{\"running\":0,\"tls\":0,\"listen_port\":5,\"redirect_port\":0,\"active_connections\":0,"
                 "\"total_connections\":0,\"routes\":[],\"last_error\":\"routes array required\"}");
}

TEST_F(ProxyApi, SuccessfulStartAfterAFailureClearsTheMessage)
{
    ASSERT_EQ(proxy_start("{}"), -1);
    EXPECT_STREQ(proxy_last_error(), "listen_port required");

    ASSERT_EQ(proxy_start(ANY_PORT_CONFIG), 0) << proxy_last_error();
    EXPECT_STREQ(proxy_last_error(), "");
    EXPECT_EQ(proxy_status(), 1);
    // listen_port stays 0 as configured, not the port the system picked. Host, path prefix and
    // target address are defaults, as the configuration gives only the target port.
    const char *running =
        "{\"running\":1,\"tls\":0,\"listen_port\":0,\"redirect_port\":0,\"active_connections\":0,"
        "\"total_connections\":0,\"routes\":[{\"host\":\"\",\"path_prefix\":\"/\",\"target_ip\":\"127.0.0.1\","
        "\"target_port\":1,\"hits\":0,\"errors\":0}],\"last_error\":\"\"}";
    EXPECT_STREQ(proxy_runtime_status(), running);

    EXPECT_EQ(proxy_stop(), 0);
    EXPECT_EQ(proxy_status(), 0);
    EXPECT_STREQ(proxy_last_error(), "");
    // The stopped run stays visible: only the running flag changed.
    std::string stopped = running;
    // 11 is the length of "running":1 with its quotes.
    stopped.replace(stopped.find("\"running\":1"), 11, "\"running\":0");
    EXPECT_EQ(proxy_runtime_status(), stopped);
}

TEST_F(ProxyApi, ErrorMessageKeepsItsFirst511Characters)
{
    // The text before the path has 25 characters and the text after it 10. Lengths 0 and 1
    // therefore fit whole, at 35 and 36, while from 510 on the cut falls inside the path: 25 + 486
    // letters make 511, and the error code is lost.
    const size_t lengths[] = {0, 1, 510, 511, 512, 600};
    for (size_t length : lengths) {
        std::string path(length, 'p');
        set_error("cannot load certificate: %s (-0x%04x)", path.c_str(), 0x3e00);
        std::string full = "cannot load certificate: " + path + " (-0x3e00)";
        EXPECT_EQ(std::string(proxy_last_error()), full.substr(0, ERROR_BUF_SIZE - 1)) << length;
    }
}

}  // namespace
