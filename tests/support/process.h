// Child processes of the tests: started with fork/exec and ended by their PID only, and shell
// commands run to their end.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// Starts argv[0] (looked up in PATH) with argv, its output appended to log_path.
pid_t spawn_process(const std::vector<std::string> &argv, const std::string &log_path = "/dev/null");

// SIGTERM, then SIGKILL after 3 s; waits for the child either way.
void stop_process(pid_t pid);

// Runs a shell command, returns its exit status and puts its standard output into output.
int run_command(const std::string &command, std::string *output = nullptr);
