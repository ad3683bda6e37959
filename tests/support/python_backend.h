// The tests' Python backend (tests/support/backend.py) as a child process.
#pragma once

#include <stddef.h>
#include <sys/types.h>

#include <string>
#include <vector>

// Path of tests/support/backend.py.
std::string python_backend_path(void);

// backend.py serving count ports that the system picked, which go to *ports; -1 if it does not
// start.
pid_t start_python_backend(size_t count, std::vector<int> *ports, const std::string &log_path = "/dev/null");
