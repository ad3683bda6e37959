// The run and check commands: start, the watch view or the wait for a signal, and the stop.
#include "host/commands.h"

#include <signal.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "host/admin_server.h"
#include "host/config_file.h"
#include "host/exit_codes.h"
#include "host/library_access.h"
#include "host/messages.h"
#include "host/signals.h"
#include "host/status_snapshot.h"
#include "host/status_text.h"

constexpr int WATCH_INTERVAL_MS = 1000;
// How often the main thread looks whether the stop has finished while it watches for a SIGINT.
constexpr int STOP_POLL_MS = 100;
// Clears the terminal and moves the cursor home before each redraw of the watch view.
constexpr const char *TERMINAL_CLEAR = "\x1b[H\x1b[2J";

static bool load_config(const std::string &path, std::string *text)
{
    std::string reason;
    if (config_file_read(path.c_str(), text, &reason))
        return true;
    say("configuration file '%s': %s", path.c_str(), reason.c_str());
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

static void say_start_summary(void)
{
    StatusSnapshot status;
    std::string reason;
    if (status_snapshot_parse(library_report(), &status, &reason))
        say_lines(status_start_summary(status));
    else
        say("started (%s)", reason.c_str());
}

static double monotonic_seconds(void)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)now.tv_sec + (double)now.tv_nsec / 1e9;
}

// What the reloads of this run did, for the watch view.
struct ReloadLog {
    int count;                   // successful ones
    std::string last;            // "reloaded" or the failure; empty before the first SIGHUP
};

// SIGHUP: the configuration file read again and handed to proxy_reload. On any failure the
// running configuration stays, and the program says why.
static void reload_from_file(const std::string &path, ReloadLog *log)
{
    std::string config;
    std::string reason;
    std::string outcome;
    if (!config_file_read(path.c_str(), &config, &reason))
        outcome = "configuration file '" + path + "': " + reason;
    else if (!library_reload(config, &reason))
        outcome = reason;
    if (outcome.empty()) {
        log->count++;
        log->last = "reloaded";
        say("reloaded");
        return;
    }
    log->last = "failed: " + outcome;
    say("reload failed: %s; kept the running configuration", outcome.c_str());
}

// State kept between two refreshes of the watch view, for the rates.
struct WatchState {
    bool have_before;
    StatusSnapshot before;
    double before_time;
};

static void watch_refresh(WatchState *watch, bool terminal, const ReloadLog *reloads)
{
    const std::string report = library_report();
    if (!terminal) {
        fprintf(stderr, "%s\n", report.c_str());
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
    view += "reloads: " + std::to_string(reloads->count) + (reloads->last.empty() ? "" : ", last " + reloads->last) + "\n";
    fprintf(stderr, "%s%s\n(refreshed every second; Ctrl-C stops the proxy, SIGHUP reloads)\n", TERMINAL_CLEAR,
            view.c_str());
}

// Waits for SIGINT or SIGTERM, reloading on each SIGHUP and refreshing the watch view once a
// second when asked to.
static int wait_for_stop_signal(const std::string &config_path, bool watch)
{
    const bool terminal = isatty(STDERR_FILENO) == 1;
    ReloadLog reloads{0, ""};
    WatchState state{};
    double next = monotonic_seconds();
    for (;;) {
        int timeout_ms = -1;
        if (watch) {
            const double now = monotonic_seconds();
            if (now >= next) {
                watch_refresh(&state, terminal, &reloads);
                next += WATCH_INTERVAL_MS / 1000.0;
                if (next < now)
                    next = now + WATCH_INTERVAL_MS / 1000.0;
            }
            timeout_ms = (int)((next - monotonic_seconds()) * 1000) + 1;
        }
        const int signal_number = signals_wait(timeout_ms);
        if (signal_number == SIGHUP) {
            reload_from_file(config_path, &reloads);
            // The view shows the outcome at once.
            next = monotonic_seconds();
        } else if (signal_number != 0) {
            return signal_number;
        }
    }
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
    // Before any thread exists, so that every thread inherits the blocked signals.
    signals_take_over();

    AdminServer admin{};
    std::string reason;
    if (options.admin_enabled && !admin_server_open(&admin, options.admin, &reason)) {
        say("admin endpoint: %s", reason.c_str());
        return EXIT_ADMIN_FAILED;
    }
    std::string error;
    if (!library_start(config, &error)) {
        say("cannot start the proxy: %s", error.c_str());
        admin_server_close(&admin);
        return EXIT_START_FAILED;
    }
    say_start_summary();
    if (options.admin_enabled) {
        admin_server_start(&admin);
        say("admin endpoint on http://%s:%d/ (status page; GET /status, GET /metrics)", admin.address.host, admin.address.port);
        if (!admin.address.loopback)
            say("warning: the admin endpoint is not on a loopback address; other machines can read it");
    }
    say("running; SIGINT or SIGTERM stops it, SIGHUP reloads the configuration file");

    const int signal_number = wait_for_stop_signal(options.config_path, options.watch);
    say("%s received, stopping (a second SIGINT exits at once)", signal_number == SIGINT ? "SIGINT" : "SIGTERM");
    stop_everything(&admin);
    say("stopped");
    return EXIT_OK;
}

int command_check(const std::string &config_path)
{
    std::string config;
    if (!load_config(config_path, &config))
        return EXIT_USAGE;
    std::string error;
    if (!library_start(config, &error)) {
        say("check failed: configuration file '%s': %s", config_path.c_str(), error.c_str());
        return EXIT_START_FAILED;
    }
    say_start_summary();
    library_stop();
    say("check passed: configuration file '%s' started the proxy, which was stopped again", config_path.c_str());
    return EXIT_OK;
}
