// Sending a backend the PROXY header of the client a new connection is opened for.
#pragma once

#include "core/net_address.h"
#include "core/proxy_state.h"

// Writes target's PROXY header (its send_proxy version) for client at the start of fd, a
// connection just established; client null writes LOCAL, as a health check does. True when
// the target is sent none, or the header went out whole.
bool proxy_send_header(int fd, const Target *target, const ClientAddress *client);
