// Digests of test payloads, to compare large transfers without printing them.
#pragma once

#include <string>

// The SHA-256 of data as 64 lowercase hex digits.
std::string sha256_hex(const std::string &data);
