// Opening of the proxy's listening sockets.
#include "listen/listener.h"

#include <errno.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/net_address.h"
#include "core/proxy_state.h"
#include "core/socket_io.h"

int tcp_listen(int port)
{
    // A socket opened without a loaded configuration gets the default, as the backlog does.
    const char *text = g.listen_address[0] != '\0' ? g.listen_address : LISTEN_ADDRESS_DEFAULT;
    NetAddress address;
    if (!net_address_parse(text, port, &address)) {
        set_error("listen_address must be an IPv4 or IPv6 address");
        return -1;
    }
    int fd = socket(address.storage.ss_family, SOCK_STREAM, 0);
    if (fd == -1) {
        set_error("socket() failed: %s", strerror(errno));
        return -1;
    }
    // Lets a restart bind while connections of the previous run sit in TIME_WAIT.
    int on = 1;
    (void)setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // Every accepted socket inherits it, which spares one system call per client.
    set_no_delay(fd);

    // "::" serves IPv4 clients too, whatever the system's default for new sockets says.
    if (address.storage.ss_family == AF_INET6) {
        int off = 0;
        (void)setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    }
    if (bind(fd, (const sockaddr *)&address.storage, address.length) != 0) {
        if (errno == EADDRNOTAVAIL)
            set_error("listen_address %s is not an address of this machine", text);
        else
            set_error("bind port %d failed (in use?)", port);
        close(fd);
        return -1;
    }
    int backlog = g.listen_backlog > 0 ? g.listen_backlog : LISTEN_BACKLOG_DEFAULT;
    if (listen(fd, backlog) != 0) {
        set_error("listen port %d failed", port);
        close(fd);
        return -1;
    }
    return fd;
}
