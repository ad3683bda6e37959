// The ports on which this process has listening TCP sockets, read back from its descriptors.
#pragma once

#include <vector>

// One entry per listening IPv4 or IPv6 TCP socket of the process, in no particular order.
std::vector<int> listening_ports(void);
