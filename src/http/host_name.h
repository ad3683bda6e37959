// The part of a Host value that routing and the redirect compare and use: the name without
// its port.
#pragma once

#include <stddef.h>

// Length of the name at the start of value[0, length): an IPv6 literal up to and including its
// ']' ("[::1]:8080" gives "[::1]"), any other value up to its first ':'.
size_t host_name_length(const char *value, size_t length);
