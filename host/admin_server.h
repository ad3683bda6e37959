// The admin endpoint: GET / (the status page), GET /status (the report) and GET /metrics
// (Prometheus text) over HTTP.
#pragma once

#include <atomic>
#include <string>
#include <thread>

#include "host/admin_address.h"

namespace httplib {
class Server;
}

struct AdminServer {
    httplib::Server *server;
    std::thread thread;
    std::atomic<bool> serving_ended; // set by the serving thread when its loop returns
    AdminAddress address;            // with the port actually bound
};

// Binds the listening socket (port 0: a free one, written back into admin->address). On
// failure returns false with the reason.
bool admin_server_open(AdminServer *admin, const AdminAddress &address, std::string *reason);

// Serves on a thread of its own until admin_server_close.
void admin_server_start(AdminServer *admin);

// Stops serving, waits for the serving threads and releases the socket. Safe on a server that
// was opened but never started, or never opened.
void admin_server_close(AdminServer *admin);
