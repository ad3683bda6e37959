// The admin endpoint on cpp-httplib: three GET handlers (the status page, the report, the
// metrics) over the locked library calls, short time limits for every client, and one serving
// thread that the close joins.
#include "host/admin_server.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include "host/library_access.h"
#include "host/metrics_text.h"
#include "host/reload_record.h"
#include "host/site_certificates.h"
#include "host/status_page.h"
#include "host/status_snapshot.h"

// A scraper sends one short request at once; a client that is slower or sends more is refused,
// so that an idle or hostile client holds a serving thread (and the program's exit) only briefly.
constexpr time_t ADMIN_IDLE_TIMEOUT_SECONDS = 1;
constexpr time_t ADMIN_IO_TIMEOUT_SECONDS = 2;
constexpr size_t ADMIN_MAX_BODY_BYTES = 4096;
// How often admin_server_start looks whether the serving loop is up.
constexpr useconds_t ADMIN_START_POLL_US = 1000;

static void serve_page(const httplib::Request &, httplib::Response &response)
{
    response.set_header("Content-Security-Policy", STATUS_PAGE_POLICY);
    response.set_header("X-Content-Type-Options", "nosniff");
    response.set_header("Cache-Control", "no-store");
    response.set_content(status_page_html(), STATUS_PAGE_CONTENT_TYPE);
}

static void serve_status(const httplib::Request &, httplib::Response &response)
{
    const std::string report = reload_record_add_to_report(library_report(), reload_record_read());
    response.set_content(site_certificates_add_to_report(report, site_certificates_current()) + "\n", "application/json");
}

static void serve_metrics(const httplib::Request &, httplib::Response &response)
{
    StatusSnapshot status;
    std::string reason;
    if (!status_snapshot_parse(library_report(), &status, &reason)) {
        response.status = 500;
        response.set_content("cannot read the status report: " + reason + "\n", "text/plain");
        return;
    }
    response.set_content(metrics_render(status) + metrics_render_reloads(reload_record_read()), METRICS_CONTENT_TYPE);
}

// cpp-httplib's default sets SO_REUSEPORT, with which a second program binds the same port and
// the kernel splits the connections between both. SO_REUSEADDR alone still allows a restart
// while old connections linger in TIME_WAIT, but refuses a port that another socket listens on.
static void set_listen_options(socket_t sock)
{
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

// Gives the answers without a handler (404 for unknown paths, 400, 413 ...) a readable body.
static void serve_error(const httplib::Request &request, httplib::Response &response)
{
    if (!response.body.empty())
        return;
    if (response.status == 404)
        response.set_content("not found: " + request.path + " (try /, /status or /metrics)\n", "text/plain");
    else
        response.set_content("error " + std::to_string(response.status) + "\n", "text/plain");
}

bool admin_server_open(AdminServer *admin, const AdminAddress &address, std::string *reason)
{
    admin->address = address;
    admin->serving_ended = false;
    admin->server = new httplib::Server();
    httplib::Server &server = *admin->server;
    server.set_keep_alive_max_count(1);
    server.set_keep_alive_timeout(ADMIN_IDLE_TIMEOUT_SECONDS);
    server.set_read_timeout(ADMIN_IO_TIMEOUT_SECONDS, 0);
    server.set_write_timeout(ADMIN_IO_TIMEOUT_SECONDS, 0);
    server.set_payload_max_length(ADMIN_MAX_BODY_BYTES);
    server.Get("/", serve_page);
    server.Get("/status", serve_status);
    server.Get("/metrics", serve_metrics);
    server.set_error_handler(serve_error);
    server.set_socket_options(set_listen_options);
    errno = 0;
    if (address.port == 0) {
        const int port = server.bind_to_any_port(address.host);
        if (port > 0)
            admin->address.port = port;
    } else if (!server.bind_to_port(address.host, address.port)) {
        admin->address.port = -1;
    }
    if (admin->address.port > 0)
        return true;
    *reason = std::string("cannot listen on ") + address.host + ":" + std::to_string(address.port) +
              (errno != 0 ? std::string(": ") + strerror(errno) : std::string());
    delete admin->server;
    admin->server = nullptr;
    return false;
}

void admin_server_start(AdminServer *admin)
{
    AdminServer *self = admin;
    admin->thread = std::thread([self] {
        self->server->listen_after_bind();
        self->serving_ended = true;
    });
    // stop() only acts on a server whose loop is up; wait for it so that a close right after
    // this cannot miss it and leave the loop running.
    while (!admin->server->is_running() && !admin->serving_ended)
        usleep(ADMIN_START_POLL_US);
}

void admin_server_close(AdminServer *admin)
{
    if (admin->server == nullptr)
        return;
    admin->server->stop();
    if (admin->thread.joinable())
        admin->thread.join();
    delete admin->server;
    admin->server = nullptr;
}
