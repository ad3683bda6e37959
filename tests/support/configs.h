// Configuration texts for the proxy under test.
#pragma once

#include <stddef.h>

#include <functional>
#include <string>
#include <vector>

// The configuration for the engine under test: with QUORVEL_TEST_WORKERS set to a number, the
// event engine with that many workers ("workers" added as the first member), else unchanged,
// for the threads. Every builder below applies it.
std::string engine_config(const std::string &config);

// The workers of the engine under test; 0 for the threads.
int engine_workers(void);

// config (a text engine_config made) on one worker when it runs the engine, else unchanged: for
// a test that counts backend connections reused across clients. Each worker keeps idle
// connections of its own, so with several the count would depend on which worker took which
// client.
std::string on_one_worker(const std::string &config);

// The JSON configuration of one plain route to 127.0.0.1:backend_port.
std::string plain_config(int listen_port, int backend_port);

// One route of a test configuration; empty texts are left out, so the defaults apply.
struct TestRoute {
    std::string host;
    std::string path_prefix;
    int target_port;
    std::string target_ip;
};

// The JSON configuration of a plain proxy on listen_port with these routes, in order.
std::string routes_config(int listen_port, const std::vector<TestRoute> &routes);

// A TLS configuration with one route to 127.0.0.1:backend_port; redirect_port 0 leaves the
// redirect port out.
std::string tls_config(int listen_port, int backend_port, const std::string &cert, const std::string &key,
                       int redirect_port = 0);

// Starts the proxy with config_for(ports) on count ports that were free a moment ago. Another
// process may take one before the proxy binds it, so a start that fails with "bind port %d
// failed (in use?)" is made again on new ports, a bounded number of times. The ports, or an empty
// list when the start failed (proxy_last_error says why).
std::vector<int> start_on_free_ports(size_t count, const std::function<std::string(const std::vector<int> &)> &config_for);

// The same for one port: the port, or -1.
int start_on_free_port(const std::function<std::string(int port)> &config_for);
