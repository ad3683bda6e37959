// Fixture for tests that run the proxy: each test's run is stopped afterwards, and every
// descriptor and thread it opened must be gone again.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "quorvel_proxy.h"
#include "support/configs.h"
#include "support/counts.h"
#include "support/net.h"

class ProxyRunTest : public ::testing::Test {
protected:
    // Sanitizer runtimes start a helper thread along with the first thread of the process; it has
    // to exist, and the thread that started it has to be gone, before the first count is taken.
    static void start_runtime_threads()
    {
        ASSERT_TRUE(start_runtime_threads_at_rest(3000)) << "a joined thread stayed listed";
    }
    static void SetUpTestSuite() { start_runtime_threads(); }

    void SetUp() override
    {
        fds_before = open_fd_count();
        threads_before = thread_count();
    }
    void TearDown() override
    {
        proxy_stop();
        EXPECT_TRUE(wait_process_counts(fds_before, threads_before, 3000))
            << "descriptors " << open_fd_count() << " (before " << fds_before << "), threads " << thread_count()
            << " (before " << threads_before << ")";
    }
    void start(const std::vector<TestRoute> &routes)
    {
        port = start_on_free_port([&](int free) { return routes_config(free, routes); });
        ASSERT_NE(port, -1) << proxy_last_error();
    }

    int port = 0;
    int fds_before = 0;
    int threads_before = 0;
};
