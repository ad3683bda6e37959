// An HAProxy child process balancing TCP connections on loopback.
#include "support/haproxy.h"

#include <sys/wait.h>
#include <unistd.h>

#include "support/files.h"
#include "support/net.h"
#include "support/process.h"

static bool start_haproxy_on(const std::string &server_lines, int port, const std::string &work_dir, pid_t *pid)
{
    std::string config = work_dir + "/haproxy.cfg";
    write_file(config, "global\n  maxconn 4096\n"
                       "defaults\n  mode tcp\n  timeout connect 5s\n  timeout client 30s\n  timeout server 30s\n"
                       "frontend in\n  bind 127.0.0.1:" + std::to_string(port) + "\n  default_backend out\n"
                       "backend out\n" + server_lines);
    std::string log = work_dir + "/haproxy-out.log";
    unlink(log.c_str());
    *pid = spawn_process({"haproxy", "-db", "-f", config}, log);
    for (int waited = 0; waited < 5000; waited += 10) {
        if (waitpid(*pid, nullptr, WNOHANG) == *pid)
            return false;   // it could not bind, or refused its configuration
        if (process_listens(*pid, port))
            return true;
        usleep(10000);
    }
    stop_process(*pid);
    return false;
}

pid_t start_haproxy(const std::string &server_lines, int *port, const std::string &work_dir)
{
    // HAProxy cannot report a port it picked: a port taken between the probe and its bind is
    // met by starting again on another one.
    for (int attempt = 0; attempt < 5; attempt++) {
        pid_t pid;
        *port = free_port();
        if (start_haproxy_on(server_lines, *port, work_dir, &pid))
            return pid;
        if (read_file(work_dir + "/haproxy-out.log").find("ddress already in use") == std::string::npos)
            return -1;
    }
    return -1;
}
