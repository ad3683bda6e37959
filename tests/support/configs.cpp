// Building the JSON configurations of the tests.
#include "support/configs.h"

#include <stdlib.h>
#include <string.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "quorvel_proxy.h"

// Builds JSON configuration texts for the proxy by joining strings, and starts the proxy with
// them. The builders end in engine_config, which may put a worker count in front of the other
// members. start_on_free_ports passes the callback's text through it again, which changes nothing
// once "workers" is there. Strings go in without JSON escaping, so hosts and paths must not need
// any.
std::string engine_config(const std::string &config)
{
    const char *workers = getenv("QUORVEL_TEST_WORKERS");
    // A text that names its workers already keeps them.
    if (workers == nullptr || workers[0] == '\0' || config.empty() || config[0] != '{' ||
        config.find("\"workers\"") != std::string::npos)
        return config;
    std::string members = std::string("\"workers\":") + workers;
    // The old opening brace is dropped and a new one written. With 4 workers, {"a":1} becomes
    // {"workers":4,"a":1}, while {} is only two characters long and becomes {"workers":4} without
    // a comma.
    return "{" + members + (config.size() > 2 ? "," : "") + config.substr(1);
}

int engine_workers(void)
{
    const char *workers = getenv("QUORVEL_TEST_WORKERS");
    return workers != nullptr ? atoi(workers) : 0;
}

std::string on_one_worker(const std::string &config)
{
    const char *workers = getenv("QUORVEL_TEST_WORKERS");
    if (engine_workers() == 0)
        return config;
    std::string member = std::string("\"workers\":") + workers;
    size_t at = config.find(member);
    if (at == std::string::npos)
        return config;
    return std::string(config).replace(at, member.size(), "\"workers\":1");
}

#include "support/net.h"

// Starts on ports taken between the probe and the bind are this rare; five misses in a row
// mean something else is wrong.
static const int START_ATTEMPTS = 5;

std::string plain_config(int listen_port, int backend_port)
{
    return engine_config("{\"listen_port\":" + std::to_string(listen_port) + ",\"routes\":[{\"target_port\":" +
                         std::to_string(backend_port) + "}]}");
}

std::string routes_config(int listen_port, const std::vector<TestRoute> &routes)
{
    std::string text = "{\"listen_port\":" + std::to_string(listen_port) + ",\"routes\":[";
    for (size_t i = 0; i < routes.size(); i++) {
        const TestRoute &route = routes[i];
        text += i == 0 ? "{" : ",{";
        if (!route.host.empty())
            text += "\"host\":\"" + route.host + "\",";
        if (!route.path_prefix.empty())
            text += "\"path_prefix\":\"" + route.path_prefix + "\",";
        if (!route.target_ip.empty())
            text += "\"target_ip\":\"" + route.target_ip + "\",";
        // target_port is written for every route and comes last, so each optional member before it
        // can carry its own trailing comma.
        text += "\"target_port\":" + std::to_string(route.target_port) + "}";
    }
    return engine_config(text + "]}");
}

std::string tls_config(int listen_port, int backend_port, const std::string &cert, const std::string &key,
                       int redirect_port)
{
    std::string redirect =
        redirect_port != 0 ? ",\"http_redirect_port\":" + std::to_string(redirect_port) : std::string();
    return engine_config("{\"listen_port\":" + std::to_string(listen_port) + ",\"tls_cert\":\"" + cert +
                         "\",\"tls_key\":\"" + key + "\"" + redirect + ",\"routes\":[{\"target_port\":" +
                         std::to_string(backend_port) + "}]}");
}

std::vector<int> start_on_free_ports(size_t count, const std::function<std::string(const std::vector<int> &)> &config_for)
{
    for (int attempt = 0; attempt < START_ATTEMPTS; attempt++) {
        std::vector<int> ports;
        for (size_t i = 0; i < count; i++)
            ports.push_back(free_port());
        // free_port closes its probe before it returns, so two calls may give the same number. The
        // set is then smaller than count, and this attempt is used up without a start.
        if (std::set<int>(ports.begin(), ports.end()).size() < count)
            continue;
        if (proxy_start(engine_config(config_for(ports)).c_str()) == 0)
            return ports;
        // Only a failed bind can be cured by other ports; another error would come back on each
        // attempt.
        if (strncmp(proxy_last_error(), "bind port ", strlen("bind port ")) != 0)
            break;
    }
    return std::vector<int>();
}

int start_on_free_port(const std::function<std::string(int port)> &config_for)
{
    std::vector<int> ports = start_on_free_ports(1, [&](const std::vector<int> &got) { return config_for(got[0]); });
    return ports.empty() ? -1 : ports[0];
}
