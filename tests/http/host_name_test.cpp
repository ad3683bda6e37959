// The name that routing and the redirect take from a Host value.
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "http/host_name.h"

namespace {

TEST(HostName, PortIsDroppedAndIpv6LiteralsStayWhole)
{
    const struct {
        const char *value;
        const char *name;
    } cases[] = {
        {"example.com", "example.com"},
        {"example.com:8080", "example.com"},
        {"a:b:c", "a"},
        {"127.0.0.1:80", "127.0.0.1"},
        {"[::1]", "[::1]"},
        {"[::1]:8080", "[::1]"},
        {"[2001:db8::1]:443", "[2001:db8::1]"},
        {"[::1]junk:1", "[::1]"},
        {"[::1", "["},        // no closing bracket: cut like any other value
        {"[", "["},
        {"]:80", "]"},
        {":80", ""},
        {"", ""},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(std::string(c.value, host_name_length(c.value, strlen(c.value))), c.name) << c.value;
    }
    // Only the given length is looked at: a ']' beyond it does not close the literal.
    EXPECT_EQ(host_name_length("[::1]", 4), 1u);
}

}  // namespace
