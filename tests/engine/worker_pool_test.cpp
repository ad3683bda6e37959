// The workers' own backend pools: each worker keeps its share of the idle connections, sees the
// backend's close of one as it happens, expires them on its own timer, and follows a reload that
// drops their target.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support/clock.h"
#include "support/net.h"
#include "support/proxy_fixture.h"
#include "support/report.h"
#include "support/scripted_backend.h"

namespace {

Scripted ok_answer(const std::string &)
{
    return {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", false};
}

// One request on a connection of its own, answered whole.
void one_request(int port, const std::string &path)
{
    int fd = connect_loopback(port);
    ASSERT_NE(fd, -1);
    set_socket_timeout(fd, 5000);
    ASSERT_TRUE(send_text(fd, "GET " + path + " HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
    std::string answer;
    EXPECT_TRUE(recv_to_close(fd, &answer));
    close(fd);
    EXPECT_EQ(answer.substr(0, 15), "HTTP/1.1 200 OK") << path;
}

// Answers once want requests are in at the same time (or 3 s have passed), so that each of them
// holds a backend connection of its own.
Responder gathering(std::atomic<int> *arrived, int want)
{
    return [arrived, want](const std::string &head) {
        arrived->fetch_add(1);
        long long end = now_ms() + 3000;
        while (arrived->load() < want && now_ms() < end)
            usleep(2000);
        return ok_answer(head);
    };
}

// count clients at once, each with one request; they return once all are answered.
void clients_at_once(int port, int count)
{
    std::vector<std::thread> clients;
    for (int i = 0; i < count; i++)
        clients.emplace_back([port] { one_request(port, "/"); });
    for (std::thread &client : clients)
        client.join();
}

// Polls until the backend has exactly want connections open (the proxy's, as the backend sees
// them), within timeout_ms.
bool wait_backend_open(const ScriptBackend &backend, int want, int timeout_ms)
{
    long long end = now_ms() + timeout_ms;
    for (;;) {
        if (backend.open.load() == want)
            return true;
        if (now_ms() >= end)
            return false;
        usleep(5000);
    }
}

}  // namespace

class WorkerPool : public ProxyRunTest {
protected:
    ScriptBackend api;
    ScriptBackend site;

    void TearDown() override
    {
        proxy_stop();
        script_stop(&api);
        script_stop(&site);
        ProxyRunTest::TearDown();
    }

    // /api/ to api, the rest to site, on the engine in the per-request mode; extra: more members,
    // each followed by a comma.
    std::string config_for(int workers, const std::string &extra, bool with_api = true)
    {
        std::vector<TestRoute> routes;
        if (with_api)
            routes.push_back({"", "/api/", api.port, ""});
        routes.push_back({"", "/", site.port, ""});
        std::string config = routes_config(port, routes);
        return config.insert(1, "\"per_request\":true,\"workers\":" + std::to_string(workers) + "," + extra);
    }

    void start_engine(int workers, Responder site_answers, const std::string &extra = "")
    {
        ASSERT_TRUE(script_start(&api, ok_answer));
        ASSERT_TRUE(script_start(&site, std::move(site_answers)));
        port = free_port();
        ASSERT_EQ(proxy_start(config_for(workers, extra).c_str()), 0) << proxy_last_error();
    }
};

// Eight clients at once on two workers leave eight connections behind; each worker keeps up to
// backend_idle_max of them and closes the rest at once.
TEST_F(WorkerPool, EachWorkerKeepsUpToTheIdleLimit)
{
    std::atomic<int> arrived{0};
    start_engine(2, gathering(&arrived, 8), "\"backend_idle_max\":2,");
    clients_at_once(port, 8);
    EXPECT_EQ(site.accepted.load(), 8);
    ASSERT_TRUE(wait_status_number("active_connections", 0, 3000));
    // Whichever worker took how many clients, no more than 2 + 2 stay open.
    long long end = now_ms() + 3000;
    while (site.open.load() > 4 && now_ms() < end)
        usleep(5000);
    EXPECT_LE(site.open.load(), 4);
    EXPECT_GE(site.open.load(), 1);
}

// The backend's close of an idle connection is an event: the proxy closes its end then, long
// before the connection's idle time is over.
TEST_F(WorkerPool, AnIdleConnectionTheBackendClosesIsClosedAtOnce)
{
    start_engine(1, [](const std::string &) { return Scripted{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", true, 100}; },
                 "\"backend_idle_ms\":60000,");
    int fds_idle = open_fd_count();
    one_request(port, "/");
    // The client is gone; the proxy's end of the backend connection is the one descriptor more,
    // and goes once the backend has closed its own.
    ASSERT_TRUE(wait_backend_open(site, 0, 3000));
    long long end = now_ms() + 2000;
    while (open_fd_count() != fds_idle && now_ms() < end)
        usleep(5000);
    EXPECT_EQ(open_fd_count(), fds_idle);
    // The next request gets a new connection, not the closed one.
    one_request(port, "/");
    EXPECT_EQ(site.accepted.load(), 2);
    EXPECT_EQ(route_status_number(proxy_runtime_status(), 1, "errors"), 0);
}

// The worker's timer closes an idle connection once backend_idle_ms is over, with no request to
// notice it.
TEST_F(WorkerPool, AnIdleConnectionIsClosedWhenItsTimeIsOver)
{
    start_engine(1, ok_answer, "\"backend_idle_ms\":300,");
    one_request(port, "/");
    long long idle_since = now_ms();
    ASSERT_EQ(site.open.load(), 1);
    ASSERT_TRUE(wait_backend_open(site, 0, 3000));
    long long took = now_ms() - idle_since;
    EXPECT_GE(took, 250);
    EXPECT_LT(took, 1500);
}

// A reload that drops a target closes that target's idle connections on every worker at once; an
// unchanged target's stay, and serve its next request.
TEST_F(WorkerPool, AReloadClosesTheIdleConnectionsOfATargetItDrops)
{
    start_engine(1, ok_answer);
    one_request(port, "/api/x");
    one_request(port, "/");
    ASSERT_EQ(api.open.load(), 1);
    ASSERT_EQ(site.open.load(), 1);
    ASSERT_EQ(proxy_reload(config_for(1, "", false).c_str()), 0) << proxy_last_error();
    EXPECT_TRUE(wait_backend_open(api, 0, 2000));
    EXPECT_EQ(site.open.load(), 1);
    one_request(port, "/");
    EXPECT_EQ(site.accepted.load(), 1);
}

// A reload that turns reuse off closes every idle connection; one that keeps it but lowers the
// limit closes what is beyond the new share.
TEST_F(WorkerPool, AReloadThatLowersTheLimitClosesWhatIsBeyondIt)
{
    std::atomic<int> arrived{0};
    start_engine(1, gathering(&arrived, 4), "\"backend_idle_max\":4,");
    clients_at_once(port, 4);
    ASSERT_TRUE(wait_status_number("active_connections", 0, 3000));
    ASSERT_EQ(site.open.load(), 4);
    struct Case {
        const char *limit;
        int left;
    };
    const Case cases[] = {{"\"backend_idle_max\":2,", 2}, {"\"backend_idle_max\":0,", 0}};
    for (const Case &c : cases) {
        ASSERT_EQ(proxy_reload(config_for(1, c.limit).c_str()), 0) << proxy_last_error();
        EXPECT_TRUE(wait_backend_open(site, c.left, 2000)) << c.limit << ": " << site.open.load() << " open";
    }
}
