// Building the JSON configurations of the tests.
#include "support/configs.h"

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "quorvel_proxy.h"

std::string engine_config(const std::string &config)
{
    const char *workers = getenv("QUORVEL_TEST_WORKERS");
    if (workers == nullptr || workers[0] == '\0' || config.empty() || config[0] != '{')
        return config;
    std::string members = std::string("\"workers\":") + workers;
    return "{" + members + (config.size() > 2 ? "," : "") + config.substr(1);
}

int engine_workers(void)
{
    const char *workers = getenv("QUORVEL_TEST_WORKERS");
    return workers != nullptr ? atoi(workers) : 0;
}

std::string engine_refusal(const std::string &members)
{
    // Port 0 and a route nobody uses: a start that succeeds is stopped at once.
    std::string config = engine_config("{" + members + ",\"listen_port\":0,\"routes\":[{\"target_port\":1}]}");
    if (proxy_start(config.c_str()) == 0) {
        proxy_stop();
        return std::string();
    }
    std::string reason = proxy_last_error();
    return strstr(reason.c_str(), "yet") != nullptr ? reason : std::string();
}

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
