// An nginx child process serving a folder on loopback.
#include "support/nginx.h"

#include <string>

#include "support/files.h"
#include "support/net.h"
#include "support/process.h"

pid_t start_nginx(const std::string &root, int port, const std::string &work_dir)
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
    pid_t pid = spawn_process({"nginx", "-c", config, "-p", work_dir}, work_dir + "/nginx-out.log");
    if (!wait_port_open(port, 5000)) {
        stop_process(pid);
        return -1;
    }
    return pid;
}
