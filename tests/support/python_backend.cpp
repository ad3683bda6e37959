// Starting the tests' Python backend.
#include "support/python_backend.h"

#include <string>
#include <vector>

#include "support/files.h"
#include "support/net.h"
#include "support/process.h"

std::string python_backend_path(void)
{
    return support_file_path("backend.py");
}

pid_t start_python_backend(const std::vector<int> &ports, const std::string &log_path)
{
    std::vector<std::string> argv = {"python3", python_backend_path()};
    for (int port : ports)
        argv.push_back(std::to_string(port));
    pid_t pid = spawn_process(argv, log_path);
    for (int port : ports) {
        if (!wait_port_open(port, 10000)) {
            stop_process(pid);
            return -1;
        }
    }
    return pid;
}
