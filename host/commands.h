// The program's two commands: run the proxy until a signal, and check a configuration.
#pragma once

#include <string>

#include "host/admin_address.h"

struct RunOptions {
    std::string config_path;
    std::string access_log_path; // not empty: --access-log, which sets the "access_log" key
    bool watch;
    bool admin_enabled;
    AdminAddress admin;
};

struct CheckOptions {
    std::string config_path;
    bool require_free_ports; // a configured port that is not free fails the check
    bool admin_given;        // --admin: the run's admin address, checked against the ports
    AdminAddress admin;
};

// Each returns the program's exit code (exit_codes.h).
int command_run(const RunOptions &options);
int command_check(const CheckOptions &options);
