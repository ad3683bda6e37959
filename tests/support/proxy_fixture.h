// Fixture for tests that run the proxy: each test's run is stopped afterwards, and every
// descriptor and thread it opened must be gone again.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "quorvel_proxy.h"
#include "support/configs.h"
#include "support/net.h"
#include "support/process.h"

class ProxyRunTest : public ::testing::Test {
protected:
    // Sanitizer runtimes start a helper thread along with the first thread of the process; it has
    // to exist before the first thread count is taken.
    static void start_runtime_threads()
    {
        std::thread([] {}).join();
        // join returns before the kernel has dropped the thread from /proc/self/task; the count
        // that SetUp takes must not include it. Settled: three equal counts 2 ms apart.
        int count = thread_count();
        for (int same = 0, round = 0; same < 3 && round < 500; round++) {
            usleep(2000);
            int now = thread_count();
            same = now == count ? same + 1 : 0;
            count = now;
        }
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
        port = free_port();
        ASSERT_EQ(proxy_start(routes_config(port, routes).c_str()), 0) << proxy_last_error();
    }

    int port = 0;
    int fds_before = 0;
    int threads_before = 0;
};
