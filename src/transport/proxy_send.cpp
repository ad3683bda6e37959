// The PROXY header a backend connection begins with, when its target asks for one.
#include "transport/proxy_send.h"

#include <sys/socket.h>

#include "transport/proxy_header.h"

bool proxy_send_header(int fd, const Target *target, const ClientAddress *client)
{
    if (target->send_proxy == PROXY_SEND_NONE)
        return true;
    unsigned char header[PROXY_HEADER_OUT_SIZE];
    size_t length = proxy_header_write(target->send_proxy, client != nullptr ? &client->source : nullptr,
                                       client != nullptr ? &client->destination : nullptr, header);
    // A connection just established has an empty send buffer, which takes the header whole at
    // once: this never waits, on a blocking socket or on an event loop's.
    return send(fd, header, length, MSG_DONTWAIT | MSG_NOSIGNAL) == (ssize_t)length;
}
