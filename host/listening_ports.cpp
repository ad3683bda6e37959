// Listening sockets of the process found through /proc/self/fd, each asked for its port: how the
// program learns which port the library bound (the library reports the configured number).
#include "host/listening_ports.h"

#include <dirent.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>

std::vector<int> listening_ports(void)
{
    std::vector<int> ports;
    DIR *folder = opendir("/proc/self/fd");
    if (folder == nullptr)
        return ports;
    while (const struct dirent *entry = readdir(folder)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9')
            continue;
        const int fd = atoi(entry->d_name);
        int listening = 0;
        socklen_t length = sizeof listening;
        if (fd == dirfd(folder) || getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) != 0 || !listening)
            continue;
        struct sockaddr_storage address;
        socklen_t size = sizeof address;
        if (getsockname(fd, (struct sockaddr *)&address, &size) != 0)
            continue;
        if (address.ss_family == AF_INET)
            ports.push_back(ntohs(((const struct sockaddr_in *)&address)->sin_port));
        else if (address.ss_family == AF_INET6)
            ports.push_back(ntohs(((const struct sockaddr_in6 *)&address)->sin6_port));
    }
    closedir(folder);
    return ports;
}
