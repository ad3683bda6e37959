// Taking the PROXY header off a client socket: peek at what has come, take off the socket only
// header bytes, so that the TLS handshake and the request head find their own bytes in place.
#include "transport/proxy_receive.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>

void proxy_refused_count(void)
{
    atomic_add_i64(&g.proxy_refused, 1);
}

bool proxy_peer_admitted(const Settings *settings, const sockaddr_storage *peer)
{
    if (settings->proxy_from_count == 0)
        return true;
    for (int32_t i = 0; i < settings->proxy_from_count; i++) {
        if (net_block_contains(&settings->proxy_from[i], peer))
            return true;
    }
    proxy_refused_count();
    return false;
}

static ProxyIntake refused(void)
{
    proxy_refused_count();
    return PROXY_INTAKE_REFUSED;
}

static void take_origin(const ProxyOrigin *origin, ClientAddress *client)
{
    if (!origin->has_addresses)
        return;
    client->source = origin->source;
    client->destination = origin->destination;
    net_address_text(&client->source, client->text);
}

ProxyIntake proxy_receive_now(int fd, ProxyReceive *in, ClientAddress *client)
{
    for (;;) {
        // What the socket holds is looked at, not taken: bytes past the header are not ours.
        ssize_t n = recv(fd, in->buf + in->taken, sizeof in->buf - in->taken, MSG_PEEK | MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return PROXY_INTAKE_WAIT;
        if (n < 0 && errno == EINTR)
            continue;
        // A close or a reset before the header's end: a truncated header.
        if (n <= 0)
            return refused();
        size_t seen = in->taken + (size_t)n;
        size_t header_length = 0;
        ProxyOrigin origin;
        ProxyParse parse = proxy_header_parse(in->buf, seen, &header_length, &origin);
        if (parse == PROXY_PARSE_BAD || (parse == PROXY_PARSE_MORE && seen == sizeof in->buf))
            return refused();
        // Everything seen belongs to the header while it is unfinished; once it is whole, only
        // its own bytes are taken.
        size_t take = parse == PROXY_PARSE_DONE ? header_length - in->taken : (size_t)n;
        ssize_t got = recv(fd, in->buf + in->taken, take, MSG_DONTWAIT);
        if (got != (ssize_t)take)
            return refused();
        in->taken += take;
        if (parse == PROXY_PARSE_DONE) {
            take_origin(&origin, client);
            return PROXY_INTAKE_DONE;
        }
    }
}

bool proxy_receive(int fd, Deadline deadline, const Settings *settings, ClientAddress *client)
{
    if (!proxy_peer_admitted(settings, &client->source))
        return false;
    ProxyReceive in;
    in.taken = 0;
    for (;;) {
        ProxyIntake intake = proxy_receive_now(fd, &in, client);
        if (intake != PROXY_INTAKE_WAIT)
            return intake == PROXY_INTAKE_DONE;
        int ready = wait_until(fd, POLLIN, deadline);
        if (ready <= 0) {
            proxy_refused_count();
            return false;
        }
    }
}
