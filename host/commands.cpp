// The run and check commands: start, the watch view or the wait for a signal, and the stop.
#include "host/commands.h"

#include <ctype.h>
#include <errno.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "host/admin_server.h"
#include "host/config_file.h"
#include "host/config_json.h"
#include "host/exit_codes.h"
#include "host/library_access.h"
#include "host/listening_ports.h"
#include "host/messages.h"
#include "host/reload_record.h"
#include "host/site_certificates.h"
#include "host/signals.h"
#include "host/status_snapshot.h"
#include "host/status_text.h"

constexpr int WATCH_INTERVAL_MS = 1000;
// How often the main thread looks whether the stop has finished while it watches for a SIGINT.
constexpr int STOP_POLL_MS = 100;
// Clears the terminal and moves the cursor home before each redraw of the watch view.
constexpr const char *TERMINAL_CLEAR = "\x1b[H\x1b[2J";

// Reads the file and checks that it is strict JSON; the library, which reads leniently, still
// decides on everything else. On failure returns false with the message that names the file.
static bool read_config(const std::string &path, std::string *text, std::string *message)
{
    std::string reason;
    if (!config_file_read(path.c_str(), text, &reason)) {
        *message = "configuration file '" + path + "': " + reason;
        return false;
    }
    reason = config_json_problem(*text);
    if (reason.empty())
        return true;
    *message = "configuration file '" + path + "': not valid JSON: " + reason;
    return false;
}

static bool load_config(const std::string &path, std::string *text)
{
    std::string message;
    if (read_config(path, text, &message))
        return true;
    say("%s", message.c_str());
    return false;
}

static void say_lines(const std::string &lines)
{
    size_t start = 0;
    while (start < lines.size()) {
        size_t end = lines.find('\n', start);
        if (end == std::string::npos)
            end = lines.size();
        say("%s", lines.substr(start, end - start).c_str());
        start = end + 1;
    }
}

// Why the port bound differs from the configured number, as the start summary says it.
static std::string port_note(const char *key, int configured, bool check)
{
    if (configured == 0)
        return std::string("; ") + key + " 0: " + (check ? "the system picks a free port at each start" : "the system picked the port");
    if (configured < 0 || configured > 65535)
        return std::string("; ") + key + " " + std::to_string(configured) + " is " +
               (configured < 0 ? "below 0" : "above 65535") + ": its low 16 bits are bound";
    return "";
}

// The port the started proxy listens on, read back from the listening sockets that the start
// opened (those not in before); derived from the configured number, as the library binds it,
// when that finds none.
static int bound_listen_port(const StatusSnapshot &status, const std::vector<int> &before)
{
    const int derived = config_bound_port(status.listen_port);
    const int redirect = status.redirect_port > 0 ? config_bound_port(status.redirect_port) : -1;
    std::vector<int> opened;
    for (int port : listening_ports()) {
        if (std::find(before.begin(), before.end(), port) == before.end() && port != redirect)
            opened.push_back(port);
    }
    if (std::find(opened.begin(), opened.end(), derived) != opened.end())
        return derived;
    if (derived == 0 && !opened.empty())
        return opened[0];
    return derived;
}

// The start summary of a run: the ports as bound.
static void say_start_summary(const std::vector<int> &ports_before)
{
    StatusSnapshot status;
    std::string reason;
    if (!status_snapshot_parse(library_report(), &status, &reason)) {
        say("started (%s)", reason.c_str());
        return;
    }
    SummaryPorts ports;
    ports.listen = bound_listen_port(status, ports_before);
    ports.listen_note = port_note("listen_port", status.listen_port, false);
    ports.redirect = status.redirect_port > 0 ? config_bound_port(status.redirect_port) : 0;
    ports.check = false;
    say_lines(status_start_summary(status, ports));
}

static double monotonic_seconds(void)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)now.tv_sec + (double)now.tv_nsec / 1e9;
}

// The configuration as the library gets it: the file's text, with --access-log's path.
static std::string effective_config(const std::string &text, const RunOptions &options)
{
    return options.access_log_path.empty() ? text : config_with_access_log(text, options.access_log_path);
}

// SIGHUP: the configuration file read again, by the same strict reader as a start, and handed
// to proxy_reload. On any failure the running configuration stays, and the program says why.
// *running is the text the library runs.
static void reload_from_file(const RunOptions &options, std::string *running)
{
    std::string config;
    std::string outcome;
    std::string reason;
    if (read_config(options.config_path, &config, &outcome) &&
        (config = effective_config(config, options), !library_reload(config, &reason)))
        outcome = reason;
    if (outcome.empty()) {
        *running = config;
        reload_record_success();
        site_certificates_publish(site_certificates(config));
        say("reloaded");
        return;
    }
    reload_record_failure(outcome);
    say("reload failed: %s; kept the running configuration", outcome.c_str());
}

// State kept between two refreshes of the watch view, for the rates.
struct WatchState {
    bool have_before;
    StatusSnapshot before;
    double before_time;
};

static void watch_refresh(WatchState *watch, bool terminal)
{
    const std::string report = library_report();
    if (!terminal) {
        // The text GET /status answers, reload counts included.
        fprintf(stderr, "%s\n", reload_record_add_to_report(report, reload_record_read()).c_str());
        return;
    }
    StatusSnapshot now;
    std::string reason;
    const double time_now = monotonic_seconds();
    std::string view;
    if (status_snapshot_parse(report, &now, &reason)) {
        view = status_watch_view(now, watch->have_before ? &watch->before : nullptr, time_now - watch->before_time);
        watch->before = now;
        watch->before_time = time_now;
        watch->have_before = true;
    } else {
        view = "cannot read the status report: " + reason + "\n" + report + "\n";
    }
    view += site_certificates_text(site_certificates_current());
    const ReloadRecord reloads = reload_record_read();
    view += "reloads: " + std::to_string(reloads.reloads) + (reloads.last.empty() ? "" : ", last " + reloads.last) + "\n";
    fprintf(stderr, "%s%s\n(refreshed every second; Ctrl-C stops the proxy, SIGHUP reloads)\n", TERMINAL_CLEAR,
            view.c_str());
}

// SIGUSR1: the running configuration handed to proxy_reload once more, which opens the access
// log's file anew: after a rotation renamed it, writing goes on in a new file of its name.
static void reopen_access_log(const std::string &running)
{
    std::string reason;
    if (library_reload(running, &reason))
        say("access log reopened");
    else
        say("access log reopen failed: %s; the log goes on in the file it had", reason.c_str());
}

// Waits for SIGINT or SIGTERM, reloading on each SIGHUP, reopening the access log on each
// SIGUSR1 and refreshing the watch view once a second when asked to.
static int wait_for_stop_signal(const RunOptions &options, std::string running)
{
    const bool watch = options.watch;
    const bool terminal = isatty(STDERR_FILENO) == 1;
    WatchState state{};
    double next = monotonic_seconds();
    for (;;) {
        int timeout_ms = -1;
        if (watch) {
            const double now = monotonic_seconds();
            if (now >= next) {
                watch_refresh(&state, terminal);
                next += WATCH_INTERVAL_MS / 1000.0;
                if (next < now)
                    next = now + WATCH_INTERVAL_MS / 1000.0;
            }
            timeout_ms = (int)((next - monotonic_seconds()) * 1000) + 1;
        }
        const int signal_number = signals_wait(timeout_ms);
        if (signal_number == SIGUSR1) {
            reopen_access_log(running);
        } else if (signal_number == SIGHUP) {
            reload_from_file(options, &running);
            // The view shows the outcome at once.
            next = monotonic_seconds();
        } else if (signal_number != 0) {
            return signal_number;
        }
    }
}

// The configured number of a top-level port member, read as the library reads it; absent, 0.
static int configured_number(const std::string &config, const char *key)
{
    size_t start, end;
    if (!config_member_value(config, key, &start, &end))
        return 0;
    return config_value_number(config.substr(start, end - start));
}

// The configured listen_address as written between its quotes; absent, "".
static std::string configured_address(const std::string &config)
{
    size_t start, end;
    if (!config_member_value(config, "listen_address", &start, &end) || end - start < 2 || config[start] != '"')
        return "";
    return config.substr(start + 1, end - start - 2);
}

// Why the admin endpoint cannot have its port beside the proxy started with config (the proxy
// listens on every address or on the admin's own, so the second bind of the port fails), or ""
// when it can.
static std::string admin_port_clash(const std::string &config, const AdminAddress &admin)
{
    const int listen = config_bound_port(configured_number(config, "listen_port"));
    const std::string address = configured_address(config);
    const bool overlap = address.empty() || address == "0.0.0.0" || address == "::" || address == admin.host;
    if (admin.port == 0 || admin.port != listen || !overlap)
        return "";
    return "--admin port " + std::to_string(admin.port) +
           " is the configuration's listen_port too; give the admin endpoint a port of its own";
}

// Stops the proxy, then closes the admin endpoint, on another thread, so that this one can still
// act on a SIGINT while the stop waits for open connections. Admin requests that arrive during
// the stop wait for it and then report the stopped proxy.
static void stop_everything(AdminServer *admin)
{
    std::atomic<bool> done(false);
    std::thread stopper([admin, &done] {
        library_stop();
        admin_server_close(admin);
        done = true;
    });
    bool told = false;
    while (!done) {
        const int signal_number = signals_wait(STOP_POLL_MS);
        if (signal_number == SIGINT) {
            say("second SIGINT: exiting without waiting for open connections");
            _exit(EXIT_STOP_INTERRUPTED);
        }
        if (signal_number == SIGTERM && !told) {
            say("already stopping; SIGINT exits at once");
            told = true;
        }
    }
    stopper.join();
}

int command_run(const RunOptions &options)
{
    std::string config;
    if (!load_config(options.config_path, &config))
        return EXIT_USAGE;
    config = effective_config(config, options);
    // Before any thread exists, so that every thread inherits the blocked signals.
    signals_take_over();

    const std::string clash = options.admin_enabled ? admin_port_clash(config, options.admin) : "";
    if (!clash.empty()) {
        say("cannot start the proxy: %s", clash.c_str());
        return EXIT_USAGE;
    }
    AdminServer admin{};
    std::string reason;
    if (options.admin_enabled && !admin_server_open(&admin, options.admin, &reason)) {
        say("admin endpoint: %s", reason.c_str());
        return EXIT_ADMIN_FAILED;
    }
    std::string error;
    const std::vector<int> ports_before = listening_ports();
    if (!library_start(config, &error)) {
        say("cannot start the proxy: %s", error.c_str());
        admin_server_close(&admin);
        return EXIT_START_FAILED;
    }
    say_start_summary(ports_before);
    site_certificates_publish(site_certificates(config));
    say_lines(site_certificates_text(site_certificates_current()));
    if (options.admin_enabled) {
        admin_server_start(&admin);
        say("admin endpoint on http://%s:%d/ (status page; GET /status, GET /metrics)", admin.address.host, admin.address.port);
        if (!admin.address.loopback)
            say("warning: the admin endpoint is not on a loopback address; other machines can read it");
    }
    say("running; SIGINT or SIGTERM stops it, SIGHUP reloads the configuration file");

    const int signal_number = wait_for_stop_signal(options, config);
    // Only a SIGINT cuts the stop short (stop_everything), whichever signal began it.
    say("%s received, stopping (a %sSIGINT exits at once)", signal_number == SIGINT ? "SIGINT" : "SIGTERM",
        signal_number == SIGINT ? "second " : "");
    stop_everything(&admin);
    say("stopped");
    return EXIT_OK;
}

// A configured port as the check sees it: its key and the port a start binds for it.
struct CheckedPort {
    const char *key;
    int bound;
};

// The configuration with a top-level member's value replaced, the rest byte for byte as written.
static std::string with_member(const std::string &config, const char *key, const char *value)
{
    size_t start, end;
    if (!config_member_value(config, key, &start, &end))
        return config;
    return config.substr(0, start) + value + config.substr(end);
}

// Why a listening socket could not take the port on every address now, as the library's
// tcp_listen would open it, or "" when it could.
static std::string port_in_use(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int error = fd < 0 ? errno : 0;
    if (fd >= 0) {
        int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        struct sockaddr_in address;
        memset(&address, 0, sizeof address);
        address.sin_family = AF_INET;
        address.sin_port = htons((uint16_t)port);
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        if (bind(fd, (const struct sockaddr *)&address, sizeof address) != 0 || listen(fd, 1) != 0)
            error = errno;
        close(fd);
    }
    if (error == 0)
        return "";
    std::string reason = strerror(error);
    reason[0] = (char)tolower((unsigned char)reason[0]);
    return reason;
}

// Says on one line whether the configured ports are free now; returns whether all of them are.
static bool say_port_state(const std::vector<CheckedPort> &ports)
{
    std::string line;
    bool all_free = true;
    for (const CheckedPort &port : ports) {
        line += line.empty() ? "ports: " : "; ";
        if (port.bound == 0) {
            line += std::string(port.key) + " 0, the system picks a free one at start";
            continue;
        }
        const std::string in_use = port_in_use(port.bound);
        line += std::string(port.key) + " " + std::to_string(port.bound);
        if (in_use.empty()) {
            line += " free now";
        } else {
            line += " not free now (" + in_use + ")";
            all_free = false;
        }
    }
    if (!all_free)
        line += " (information only: a start needs its ports free, a reload does not; --require-free-ports makes "
                "this a failure)";
    say("%s", line.c_str());
    return all_free;
}

int command_check(const CheckOptions &options)
{
    const char *path = options.config_path.c_str();
    std::string config;
    if (!load_config(options.config_path, &config))
        return EXIT_USAGE;
    for (const std::string &warning : config_warnings(config))
        say("warning: %s", warning.c_str());
    const std::string clash = options.admin_given ? admin_port_clash(config, options.admin) : "";
    if (!clash.empty()) {
        say("check failed: configuration file '%s': %s", path, clash.c_str());
        return EXIT_USAGE;
    }

    // Everything but the bind is checked as a start would check it: the library starts with a
    // copy that lets the system pick the main port and opens no redirect port, so that the check
    // also passes beside a proxy that runs with this very file.
    const int listen = configured_number(config, "listen_port");
    const int redirect = configured_number(config, "http_redirect_port");
    const std::string copy = with_member(with_member(config, "listen_port", "0"), "http_redirect_port", "0");
    std::string error;
    if (!library_start(copy, &error)) {
        say("check failed: configuration file '%s': %s", path, error.c_str());
        return EXIT_START_FAILED;
    }
    StatusSnapshot status{};
    std::string reason;
    const bool read = status_snapshot_parse(library_report(), &status, &reason);
    library_stop();
    if (!read) {
        say("check failed: configuration file '%s': cannot read the status report: %s", path, reason.c_str());
        return EXIT_START_FAILED;
    }

    std::vector<CheckedPort> ports = {{"listen_port", config_bound_port(listen)}};
    // The library opens the redirect port only with TLS on and a number above 0.
    if (status.tls && redirect > 0)
        ports.push_back({"http_redirect_port", config_bound_port(redirect)});
    SummaryPorts summary{ports[0].bound, port_note("listen_port", listen, true),
                         ports.size() > 1 ? ports[1].bound : 0, true};
    say_lines(status_start_summary(status, summary));
    const std::vector<SiteCertificate> sites = site_certificates(config);
    say_lines(site_certificates_text(sites));
    for (const SiteCertificate &site : sites)
        for (const std::string &name : site.uncovered)
            say("warning: tls_sites: %s is not a name of its certificate %s (clients that check names will refuse it)",
                name.c_str(), site.cert_path.c_str());
    if (ports.size() > 1 && ports[1].bound == ports[0].bound && ports[0].bound != 0) {
        say("check failed: configuration file '%s': http_redirect_port and listen_port are both port %d; a start "
            "fails with 'bind port %d failed (in use?)'",
            path, ports[0].bound, ports[0].bound);
        return EXIT_START_FAILED;
    }
    if (!say_port_state(ports) && options.require_free_ports) {
        say("check failed: configuration file '%s': a configured port is not free (--require-free-ports)", path);
        return EXIT_START_FAILED;
    }
    say("check passed: configuration file '%s' is valid: the proxy started with it on other ports and was stopped "
        "again",
        path);
    return EXIT_OK;
}
