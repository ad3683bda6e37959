// An nginx serving a folder, for the relay tests against a real web server.
#pragma once

#include <sys/types.h>

#include <string>

// An nginx serving root on 127.0.0.1 in the foreground, as a child process, with its
// configuration, logs and temporary files in work_dir, on a free port that goes to *port; -1
// when it does not listen within 5 s.
pid_t start_nginx(const std::string &root, int *port, const std::string &work_dir);
