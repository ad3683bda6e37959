// Building the JSON configurations of the tests.
#include "support/configs.h"

#include <string>
#include <vector>

std::string plain_config(int listen_port, int backend_port)
{
    return "{\"listen_port\":" + std::to_string(listen_port) + ",\"routes\":[{\"target_port\":" +
           std::to_string(backend_port) + "}]}";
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
    return text + "]}";
}

std::string tls_config(int listen_port, int backend_port, const std::string &cert, const std::string &key,
                       int redirect_port)
{
    std::string redirect =
        redirect_port != 0 ? ",\"http_redirect_port\":" + std::to_string(redirect_port) : std::string();
    return "{\"listen_port\":" + std::to_string(listen_port) + ",\"tls_cert\":\"" + cert + "\",\"tls_key\":\"" + key +
           "\"" + redirect + ",\"routes\":[{\"target_port\":" + std::to_string(backend_port) + "}]}";
}
