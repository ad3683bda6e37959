// Opening of the proxy's listening sockets.
#include "listen/listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/proxy_state.h"
#include "core/socket_io.h"

int tcp_listen(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd == -1) {
        set_error("socket() failed");
        return -1;
    }
    // Lets a restart bind while connections of the previous run sit in TIME_WAIT.
    int on = 1;
    (void)setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // Every accepted socket inherits it, which spares one system call per client.
    set_no_delay(fd);

    sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons((uint16_t)port);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(fd, (const sockaddr *)&address, sizeof address) != 0) {
        set_error("bind port %d failed (in use?)", port);
        close(fd);
        return -1;
    }
    // A socket opened without a loaded configuration gets the default.
    int backlog = g.listen_backlog > 0 ? g.listen_backlog : LISTEN_BACKLOG_DEFAULT;
    if (listen(fd, backlog) != 0) {
        set_error("listen port %d failed", port);
        close(fd);
        return -1;
    }
    return fd;
}
