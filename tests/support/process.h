// Child processes of the tests: started with fork/exec and ended by their PID only, and shell
// commands run to their end.
#pragma once

#include <stddef.h>
#include <sys/types.h>

#include <string>
#include <vector>

// Starts argv[0] (looked up in PATH) with argv, its output appended to log_path.
pid_t spawn_process(const std::vector<std::string> &argv, const std::string &log_path = "/dev/null");

// A server child told to bind port 0, which prints marker followed by each port it got on its
// standard output once it listens: a port probed free and bound later could be taken in between.
// The first count ports go to *ports; -1 (and the child ended) when they do not come within 10 s.
pid_t start_server_on_port_zero(const std::vector<std::string> &argv, const std::string &marker, size_t count,
                                std::vector<int> *ports, const std::string &log_path = "/dev/null");

// Whether process pid holds a socket listening on port (IPv4): a listener found there may be
// another process's that took the port first.
bool process_listens(pid_t pid, int port);

// SIGTERM, then SIGKILL after 3 s; waits for the child either way.
void stop_process(pid_t pid);

// Runs a shell command, returns its exit status and puts its standard output into output.
int run_command(const std::string &command, std::string *output = nullptr);
