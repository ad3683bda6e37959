// The host program's exit codes, one meaning each, as documented in host/README.md.
#pragma once

enum HostExitCode {
    EXIT_OK = 0,
    EXIT_START_FAILED = 1,      // proxy_start refused the configuration; its last error was printed
    EXIT_USAGE = 2,             // bad flags or arguments, or a configuration file that cannot be used
    EXIT_ADMIN_FAILED = 3,      // the admin endpoint could not listen on its address
    EXIT_STOP_INTERRUPTED = 130 // a SIGINT arrived while the stop was still draining connections
};
