// An HAProxy in TCP mode on loopback, as the layer-4 balancer in front of the proxy.
#pragma once

#include <sys/types.h>

#include <string>

// An HAProxy child in the foreground with one TCP frontend on a free loopback port, which goes
// to *port, passing every connection to the backend made of server_lines (HAProxy "server"
// lines, one per line); its configuration and log in work_dir. -1 when it does not listen
// within 5 s.
pid_t start_haproxy(const std::string &server_lines, int *port, const std::string &work_dir);
