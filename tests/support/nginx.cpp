// An nginx child process serving a folder on loopback.
#include "support/nginx.h"

#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/files.h"
#include "support/net.h"
#include "support/process.h"

// One nginx on port; false (and nginx ended) unless its own listener is there within 5 s.
static bool start_nginx_on(const std::string &root, int port, const std::string &work_dir, pid_t *pid)
{
    std::string config = work_dir + "/nginx.conf";
    write_file(config,
               "daemon off;\nmaster_process off;\nworker_processes 1;\npid " + work_dir + "/nginx.pid;\n"
               "error_log " + work_dir + "/nginx-error.log;\n"
               "events { worker_connections 1024; }\n"
               "http {\n  access_log off;\n  keepalive_requests 100000;\n"
               "  client_body_temp_path " + work_dir + "/body;\n  proxy_temp_path " + work_dir + "/proxy;\n"
               "  fastcgi_temp_path " + work_dir + "/fastcgi;\n  uwsgi_temp_path " + work_dir + "/uwsgi;\n"
               "  scgi_temp_path " + work_dir + "/scgi;\n"
               "  server {\n    listen 127.0.0.1:" + std::to_string(port) + ";\n    root " + root + ";\n  }\n}\n");
    unlink((work_dir + "/nginx-error.log").c_str());
    *pid = spawn_process({"nginx", "-c", config, "-p", work_dir}, work_dir + "/nginx-out.log");
    for (int waited = 0; waited < 5000; waited += 10) {
        if (waitpid(*pid, nullptr, WNOHANG) == *pid)
            return false;   // it could not bind, or failed otherwise
        if (process_listens(*pid, port))
            return true;
        usleep(10000);
    }
    stop_process(*pid);
    return false;
}

pid_t start_nginx(const std::string &root, int *port, const std::string &work_dir)
{
    // nginx cannot be told to bind port 0 and report it: a port taken between the probe and
    // nginx's bind is met by starting again on another one.
    for (int attempt = 0; attempt < 5; attempt++) {
        pid_t pid;
        *port = free_port();
        if (start_nginx_on(root, *port, work_dir, &pid))
            return pid;
        if (read_file(work_dir + "/nginx-error.log").find("Address already in use") == std::string::npos)
            return -1;
    }
    return -1;
}
