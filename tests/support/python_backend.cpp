// Starting the tests' Python backend.
#include "support/python_backend.h"

#include <string>
#include <vector>

#include "support/files.h"
#include "support/net.h"
#include "support/process.h"

// Builds the backend's command line and leaves the start and the wait for its ports to
// start_server_on_port_zero.
std::string python_backend_path(void)
{
    return support_file_path("backend.py");
}

pid_t start_python_backend(size_t count, std::vector<int> *ports, const std::string &log_path)
{
    std::vector<std::string> argv = {"python3", python_backend_path()};
    // One "0" per wanted port: a count of 2 runs backend.py 0 0.
    argv.insert(argv.end(), count, "0");
    return start_server_on_port_zero(argv, "port ", count, ports, log_path);
}
