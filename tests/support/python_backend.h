// The tests' Python backend (tests/support/backend.py) as a child process.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// Path of tests/support/backend.py.
std::string python_backend_path(void);

// backend.py serving every port of ports; waits until each accepts, -1 if not.
pid_t start_python_backend(const std::vector<int> &ports, const std::string &log_path = "/dev/null");
