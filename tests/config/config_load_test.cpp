// Tests of config_load: messages, what a failure leaves in g, defaults, limits.
#include <gtest/gtest.h>

#include <sched.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "config/config_load.h"
#include "config/json_tokenizer.h"
#include "control/status_report.h"
#include "core/proxy_state.h"
#include "support/record_access.h"

namespace {

// Fill byte for the path buffers before a load. It is not zero, so a buffer that config_load left
// alone cannot pass for an empty string, and a stray terminator written past the end shows up as a
// changed byte.
constexpr char GUARD = '\x5a';
// Bytes kept behind the CONFIG_PATH_SIZE bytes of each path buffer. A write that runs over by up
// to 16 bytes lands here, still inside the array, where load() looks for it; a longer overrun
// would go past what the check covers.
constexpr size_t GUARD_SIZE = 16;

// Renders the status text so that tests can compare it whole with idle_report. A comparison of the
// full text also catches a field that changed although the test at hand is about another one.
std::string report()
{
    char buffer[STATUS_BUF_SIZE];
    status_render(buffer, sizeof buffer);
    return buffer;
}

// Builds one entry of the routes list as the report prints it. Host, prefix and address go in
// without escaping, so a caller passes the text exactly as the record holds it: a host written as
// a\/b in the document is expected back as a\/b, backslash included. Member order and the zero
// counters must match the rendered text byte for byte.
std::string route_json(const std::string &host, const std::string &prefix, const std::string &ip, int port)
{
    return "{\"host\":\"" + host + "\",\"path_prefix\":\"" + prefix + "\",\"target_ip\":\"" + ip +
           "\",\"target_port\":" + std::to_string(port) + ",\"hits\":0,\"errors\":0}";
}

// The report of an idle proxy whose record holds these settings.
std::string idle_report(int tls, int listen, int redirect, const std::string &routes, const std::string &error)
{
    // The counters are fixed at zero because SetUp clears the record and no test here starts a
    // proxy. The routes argument holds finished route_json entries joined by commas, or nothing
    // for an empty list.
    return "{\"running\":0,\"tls\":" + std::to_string(tls) + ",\"listen_port\":" + std::to_string(listen) +
           ",\"redirect_port\":" + std::to_string(redirect) +
           ",\"active_connections\":0,\"total_connections\":0,\"routes\":[" + routes + "],\"last_error\":\"" +
           error + "\"}";
}

// A one-route document with extra members appended to the root object.
std::string with_route(const std::string &members)
{
    // The members text must be empty or begin with a comma, as it is pasted right behind the
    // routes array. It comes after listen_port and routes, so repeating one of those keys here
    // would have no effect: the first of equal keys counts.
    return "{\"listen_port\":1,\"routes\":[{\"target_port\":2}]" + members + "}";
}

// A valid document of exactly n tokens (n >= 10): the minimal one plus a padding array.
std::string document_of_tokens(int n)
{
    // The fixed part takes 10 tokens: the root object, listen_port and its value, routes, its
    // array, the route object, target_port and its value, then pad and its array. Each padding
    // number adds one, so n = 256 gives 246 numbers. Below 10 the loop adds nothing and the
    // document still has 10 tokens.
    std::string pad;
    for (int i = 0; i < n - 10; i++)
        pad += i == 0 ? "0" : ",0";
    return with_route(",\"pad\":[" + pad + "]");
}

// Each test starts the way proxy_start hands the record to config_load: all zero, no message.
class ConfigLoad : public ::testing::Test {
protected:
    char cert_area[CONFIG_PATH_SIZE + GUARD_SIZE];
    char key_area[CONFIG_PATH_SIZE + GUARD_SIZE];

    // The framework calls this once per test, but the table tests call it again before each case.
    // Without that, a message, a route or a path left by one case could make the next one pass or
    // fail wrongly.
    void SetUp() override
    {
        clear_record();
        g_err[0] = '\0';
        memset(cert_area, GUARD, sizeof cert_area);
        memset(key_area, GUARD, sizeof key_area);
    }

    // Runs config_load on the text and returns its result, 0 or -1, after preparing what report()
    // needs and checking the guard bytes. Tests go through here rather than calling config_load
    // themselves, so the overrun check covers every load in the fixture.
    int load(const std::string &text)
    {
        int result = config_load(text.c_str(), &test_snapshot(), cert_area, key_area);
        // As the start does, for the report.
        const ListenSettings &listen = test_snapshot().listen;
        // The report takes these three values from g, while config_load writes them to the
        // snapshot. They are copied after a failed load too, since the failure tests compare what
        // was stored before the load gave up.
        g.tls_enabled = listen.tls_enabled;
        g.listen_port = listen.listen_port;
        g.redirect_port = listen.redirect_port;
        // Starts at the first byte behind the permitted size. Both areas have the same length, so
        // one index serves for both. The checks are EXPECT and not ASSERT because ASSERT returns
        // without a value, which a function returning int cannot do.
        for (size_t i = CONFIG_PATH_SIZE; i < sizeof cert_area; i++) {
            EXPECT_EQ(cert_area[i], GUARD) << "cert_path written past its 512 bytes";
            EXPECT_EQ(key_area[i], GUARD) << "key_path written past its 512 bytes";
        }
        return result;
    }

    // Reads up to the first zero byte, so it needs a load that has terminated the buffer: SetUp
    // leaves no zero byte in it.
    std::string cert() const { return cert_area; }
    std::string key() const { return key_area; }
};

// One document that must be refused. The numbers and routes are what the record holds afterwards,
// which shows how far the load came: zeros mean that it stopped before the listener settings were
// stored.
struct FailureCase {
    std::string config;
    std::string message;
    int tls, listen, redirect;
    std::string routes;  // the routes the report still lists
};

TEST_F(ConfigLoad, EachFailureHasItsMessageAndLeavesWhatEarlierStepsStored)
{
    const std::string not_object = "config not a JSON object";
    const std::string no_listen = "listen_port required";
    const std::string no_key = "tls_key required when tls_cert is set";
    const std::string no_routes = "routes array required";
    const std::string no_route = "at least one route required";
    const FailureCase cases[] = {
        {"", not_object, 0, 0, 0, ""},
        {" \n,:", not_object, 0, 0, 0, ""},
        {"[]", not_object, 0, 0, 0, ""},
        {"\"{}\"", not_object, 0, 0, 0, ""},
        {"8080", not_object, 0, 0, 0, ""},
        {with_route("") + "}", not_object, 0, 0, 0, ""},       // stray closer after the root
        {with_route("") + " ]", not_object, 0, 0, 0, ""},
        {"{\"listen_port\":1,\"routes\":[{\"target_port\":2}]", not_object, 0, 0, 0, ""},
        {with_route("") + " \x01", not_object, 0, 0, 0, ""},    // later values must still tokenize
        {with_route(",\"x\":\"\\q\""), not_object, 0, 0, 0, ""},
        {document_of_tokens((int)JSON_MAX_TOKENS + 1), not_object, 0, 0, 0, ""},

        {"{}", no_listen, 0, 0, 0, ""},
        {"{\"listen_port\"}", no_listen, 0, 0, 0, ""},       // a key that is the last token
        {"{\"Listen_port\":1,\"routes\":[{\"target_port\":2}]}", no_listen, 0, 0, 0, ""},
        {"{\"listen_portx\":1,\"routes\":[{\"target_port\":2}]}", no_listen, 0, 0, 0, ""},
        {"{\"listen_por\":1,\"routes\":[{\"target_port\":2}]}", no_listen, 0, 0, 0, ""},
        {"{listen_port:1,\"routes\":[{\"target_port\":2}]}", no_listen, 0, 0, 0, ""},  // key not a string
        {"{\"routes\":[{\"listen_port\":1,\"target_port\":2}]}", no_listen, 0, 0, 0, ""},
        {"{\"a\":{\"listen_port\":1}}", no_listen, 0, 0, 0, ""},
        {"{\"a\":[\"listen_port\",1]}", no_listen, 0, 0, 0, ""},
        {"{\"a\":1 \"listen_port\":2}", no_listen, 0, 0, 0, ""},  // missing comma: child of "a"
        {"{\"x\":1} {\"listen_port\":1}", no_listen, 0, 0, 0, ""},
        {"{\"tls_cert\":\"c.pem\"}", no_listen, 0, 0, 0, ""},     // reported before the key rule

        {"{\"listen_port\":8443,\"http_redirect_port\":8080,\"tls_cert\":\"c.pem\",\"routes\":[{\"target_port\":1}]}",
         no_key, 1, 8443, 8080, ""},
        {"{\"listen_port\":8443,\"tls_cert\":\"c.pem\",\"tls_key\":\"\"}", no_key, 1, 8443, 0, ""},
        {"{\"listen_port\":1,\"tls_cert\":null}", no_key, 1, 1, 0, ""},
        {"{\"listen_port\":1,\"tls_cert\":\"c\",\"tls_key\"}", no_key, 1, 1, 0, ""},

        {"{\"listen_port\":80}", no_routes, 0, 80, 0, ""},
        {"{\"listen_port\":80,\"routes\":{\"target_port\":1}}", no_routes, 0, 80, 0, ""},
        {"{\"listen_port\":80,\"routes\":\"x\"}", no_routes, 0, 80, 0, ""},
        {"{\"listen_port\":80,\"routes\"}", no_routes, 0, 80, 0, ""},
        {"{\"listen_port\":80 \"routes\":[{\"target_port\":1}]}", no_routes, 0, 80, 0, ""},
        {"{\"listen_port\":80,\"a\":{\"routes\":[{\"target_port\":1}]}}", no_routes, 0, 80, 0, ""},
        {"{\"listen_port\":443,\"http_redirect_port\":-3,\"tls_cert\":\"\",\"tls_key\":\"k\"}", no_routes, 0, 443, -3,
         ""},
        {"{\"listen_port\":1,\"tls_cert\":\"c\",\"tls_key\":\"k\",\"routes\":null}", no_routes, 1, 1, 0, ""},

        {"{\"listen_port\":1,\"routes\":[{}]}", "route 0: target_port required", 0, 1, 0, ""},
        {"{\"listen_port\":1,\"routes\":[{\"target_port\":0}]}", "route 0: target_port required", 0, 1, 0, ""},
        {"{\"listen_port\":1,\"routes\":[{\"target_port\":-1}]}", "route 0: target_port required", 0, 1, 0, ""},
        {"{\"listen_port\":1,\"routes\":[{\"target_port\":\"abc\"}]}", "route 0: target_port required", 0, 1, 0, ""},
        {"{\"listen_port\":1,\"routes\":[{\"Target_port\":5}]}", "route 0: target_port required", 0, 1, 0, ""},
        {"{\"listen_port\":1,\"routes\":[{\"a\":{\"target_port\":5}}]}", "route 0: target_port required", 0, 1, 0, ""},
        {"{\"listen_port\":1,\"routes\":[{\"target_port\"}]}", "route 0: target_port required", 0, 1, 0, ""},
        // The value of a key is the next token, here the second route object, which reads as 0.
        {"{\"listen_port\":1,\"routes\":[{\"target_port\"},{\"target_port\":5}]}", "route 0: target_port required", 0,
         1, 0, ""},
        {"{\"listen_port\":1,\"routes\":[\"x\",{\"target_port\":5},{\"host\":\"h\"}]}", "route 1: target_port required",
         0, 1, 0, route_json("", "/", "127.0.0.1", 5)},
        {"{\"listen_port\":7,\"http_redirect_port\":8,\"tls_cert\":\"c\",\"tls_key\":\"k\",\"routes\":[{\"host\":\"a\","
         "\"target_port\":5},[{}],{\"target_port\":6},{\"target_port\":\"0\"}]}",
         "route 2: target_port required", 1, 7, 8,
         route_json("a", "/", "127.0.0.1", 5) + "," + route_json("", "/", "127.0.0.1", 6)},

        {"{\"listen_port\":1,\"routes\":[]}", no_route, 0, 1, 0, ""},
        {"{\"listen_port\":1,\"routes\":[\"x\",1,null,[]]}", no_route, 0, 1, 0, ""},
        {"{\"listen_port\":1,\"routes\":[[{\"target_port\":1}]]}", no_route, 0, 1, 0, ""},
        {"{\"listen_port\":9,\"routes\":[],\"tls_cert\":\"c\",\"tls_key\":\"k\",\"http_redirect_port\":10}", no_route,
         1, 9, 10, ""},
    };
    for (const FailureCase &c : cases) {
        SetUp();
        EXPECT_EQ(load(c.config), -1) << c.config.substr(0, 120);
        EXPECT_STREQ(g_err, c.message.c_str()) << c.config.substr(0, 120);
        EXPECT_EQ(report(), idle_report(c.tls, c.listen, c.redirect, c.routes, c.message)) << c.config.substr(0, 120);
    }
}

TEST_F(ConfigLoad, LimitKeysTakeWholeNumbersAndKeepTheirDefaultsWhenAbsent)
{
    struct Case {
        std::string members;
        // Both values are compared in every case, so a key that wrote to the other's field would
        // be noticed.
        int32_t header_timeout_ms, max_connections;
    };
    // An explicit 0 must be kept apart from an absent key: header_timeout_ms 0 is stored as 0,
    // while leaving it out gives 60000. Leading zeros do not switch the number base, so 0000900 is
    // 900. The largest value, 2147483647, is the top of int32_t.
    const Case cases[] = {
        {"", 60000, 0},
        {",\"header_timeout_ms\":0", 0, 0},
        {",\"header_timeout_ms\":250", 250, 0},
        {",\"header_timeout_ms\":2147483647", 2147483647, 0},
        {",\"max_connections\":1", 60000, 1},
        {",\"max_connections\":0,\"header_timeout_ms\":1", 1, 0},
        {",\"max_connections\":0000900", 60000, 900},
        // Of two equal keys the first counts, as for every key.
        {",\"max_connections\":5,\"max_connections\":7", 60000, 5},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.members);
        SetUp();
        // ASSERT ends the whole test at the first refused document, since the values compared
        // below mean nothing after a failed load.
        ASSERT_EQ(load(with_route(c.members)), 0) << g_err;
        EXPECT_EQ(test_snapshot().header_timeout_ms, c.header_timeout_ms);
        EXPECT_EQ(test_snapshot().max_connections, c.max_connections);
    }
}

TEST_F(ConfigLoad, LimitKeysRefuseEverythingButWholeNumbersInRange)
{
    const std::string header = "header_timeout_ms must be a whole number from 0 to 2147483647";
    const std::string connections = "max_connections must be a whole number from 0 to 2147483647";
    // These keys are read more strictly than the ports, which accept quoted numbers and drop a
    // fraction. A parser that stops at the first foreign character would take 1.5 and 1e3 as 1 and
    // 0x10 as 0. The value 2147483648 is one above the range, and 99999999999 does not fit 32 bits
    // at all.
    const std::string bad_values[] = {"-1", "\"60000\"", "1.5", "1e3", "2147483648", "99999999999", "true", "null",
                                      "[1]", "{}", "\"\"", "+5", "0x10"};
    for (const std::string &value : bad_values) {
        // Every bad value is tried with both keys, 26 loads in total. The pair type is deduced
        // with the literal decayed to a pointer, so the two entries share one type although the
        // key names differ in length.
        for (const auto &[key, message] : {std::pair{"header_timeout_ms", header}, std::pair{"max_connections", connections}}) {
            SCOPED_TRACE(std::string(key) + ": " + value);
            SetUp();
            EXPECT_EQ(load(with_route(",\"" + std::string(key) + "\":" + value)), -1);
            EXPECT_EQ(std::string(g_err), message);
        }
    }
    // A key without a value, the last token of the document, counts as absent.
    SetUp();
    EXPECT_EQ(load("{\"listen_port\":1,\"routes\":[{\"target_port\":2}],\"max_connections\"}"), 0) << g_err;
    EXPECT_EQ(test_snapshot().max_connections, 0);
    // The failures of the listener and the routes come first.
    SetUp();
    EXPECT_EQ(load("{\"listen_port\":1,\"max_connections\":-1,\"routes\":[]}"), -1);
    EXPECT_EQ(std::string(g_err), "at least one route required");
}

TEST_F(ConfigLoad, FailingRouteRecordIsFilledButNotCounted)
{
    ASSERT_EQ(load("{\"listen_port\":1,\"routes\":[{\"target_port\":5},{\"host\":\"h\",\"path_prefix\":\"/p\","
                   "\"target_ip\":\"10.1.1.1\",\"target_port\":-4}]}"),
              -1);
    EXPECT_STREQ(g_err, "route 1: target_port required");
    // The fields of a route go into the next free slot before its port is checked, and the count
    // rises only once the port is accepted. Slot 1 therefore holds the refused route, while code
    // that stops at route_count sees slot 0 alone. Anything that walks the array must go by the
    // count, not by whether a slot looks filled.
    EXPECT_EQ(test_snapshot().route_count, 1);
    EXPECT_STREQ(test_snapshot().routes[1].host, "h");
    EXPECT_STREQ(test_snapshot().routes[1].path_prefix, "/p");
    EXPECT_STREQ(test_snapshot().routes[1].target_ip, "10.1.1.1");
    EXPECT_EQ(test_snapshot().routes[1].target_port, -4);
}

// One document that must load. The two paths are compared apart from the rest because config_load
// hands them back in the caller's buffers and the report does not show them.
struct SuccessCase {
    std::string config;
    int tls, listen, redirect;
    std::string routes;
    std::string cert, key;
};

TEST_F(ConfigLoad, StoresSettingsRoutesAndPaths)
{
    const std::string one = route_json("", "/", "127.0.0.1", 2);
    const SuccessCase cases[] = {
        {"{\"listen_port\":8080,\"routes\":[{\"target_port\":9000}]}", 0, 8080, 0,
         route_json("", "/", "127.0.0.1", 9000), "", ""},
        {"{\"listen_port\":8443,\"http_redirect_port\":8080,\"tls_cert\":\"/etc/c.pem\",\"tls_key\":\"/etc/k.pem\","
         "\"routes\":[{\"host\":\"a.example\",\"path_prefix\":\"/api\",\"target_ip\":\"10.0.0.2\","
         "\"target_port\":9001},"
         "{\"host\":\"\",\"path_prefix\":\"\",\"target_ip\":\"\",\"target_port\":\"9002\"}]}",
         1, 8443, 8080,
         route_json("a.example", "/api", "10.0.0.2", 9001) + "," + route_json("", "/", "127.0.0.1", 9002),
         "/etc/c.pem", "/etc/k.pem"},
        // Colons are not needed: a value is the token after its key.
        {"{\"listen_port\" 8080, \"routes\" [{\"target_port\" 1}]}", 0, 8080, 0, route_json("", "/", "127.0.0.1", 1),
         "", ""},
        // Escapes stay as written; non-string values give their raw text.
        {"{\"listen_port\":1,\"routes\":[{\"host\":\"a\\/b\",\"path_prefix\":\"/caf\\u00e9\\\"\",\"target_port\":2}]}",
         0, 1, 0, route_json("a\\/b", "/caf\\u00e9\\\"", "127.0.0.1", 2), "", ""},
        {"{\"listen_port\":1,\"routes\":[{\"host\":5,\"path_prefix\":{\"a\":[1]},\"target_ip\":[1, 2],"
         "\"target_port\":2}]}",
         0, 1, 0, route_json("5", "{\"a\":[1]}", "[1, 2]", 2), "", ""},
        {"{\"listen_port\":1,\"routes\":[{\"host\":\"a\tb\",\"target_port\":2}]}", 0, 1, 0,
         route_json("a\tb", "/", "127.0.0.1", 2), "", ""},
        // The first of equal keys wins; members of nested or later objects are not seen.
        {"{\"listen_port\":3,\"listen_port\":4,\"routes\":[{\"target_port\":5,\"target_port\":0,\"host\":\"x\","
         "\"host\":\"y\",\"listen_port\":7}],\"routes\":[]} {\"listen_port\":9}",
         0, 3, 0, route_json("x", "/", "127.0.0.1", 5), "", ""},
        {"{\"listen_port\":1,\"x\":{\"http_redirect_port\":5,\"tls_cert\":\"c\"},"
         "\"routes\":[{\"target_port\":2}]}", 0, 1,
         0, one, "", ""},
        // An empty certificate keeps TLS off even with a key; a key alone has no effect.
        {with_route(",\"tls_cert\":\"\",\"tls_key\":\"k.pem\""), 0, 1, 0, one, "", "k.pem"},
        {with_route(",\"tls_key\":\"k.pem\""), 0, 1, 0, one, "", "k.pem"},
        {with_route(",\"tls_cert\":null,\"tls_key\":\"k\""), 1, 1, 0, one, "null", "k"},
        {with_route(",\"tls_cert\":\"c\\\\d\",\"tls_key\":{}"), 1, 1, 0, one, "c\\\\d", "{}"},
        // No range checks: ports of 0, negative and above 65535 are stored as read.
        {"{\"listen_port\":0,\"http_redirect_port\":-80,\"routes\":[{\"target_port\":70000},"
         "{\"target_port\":\"65536\"}]}",
         0, 0, -80, route_json("", "/", "127.0.0.1", 70000) + "," + route_json("", "/", "127.0.0.1", 65536), "", ""},
        {"{\"listen_port\":\"8080\",\"http_redirect_port\":80.9,\"routes\":[{\"target_port\":\" +7\"}]}", 0, 8080, 80,
         route_json("", "/", "127.0.0.1", 7), "", ""},
        // A trailing key without a value counts as absent.
        {with_route(",\"tls_cert\""), 0, 1, 0, one, "", ""},
        {with_route(",\"unknown\":[1,{\"a\":2}],\"ROUTES\":3") + " [1] \"tail\"", 0, 1, 0, one, "", ""},
        {document_of_tokens((int)JSON_MAX_TOKENS), 0, 1, 0, one, "", ""},
    };
    for (const SuccessCase &c : cases) {
        SetUp();
        EXPECT_EQ(load(c.config), 0) << c.config.substr(0, 120) << ": " << g_err;
        EXPECT_STREQ(g_err, "");
        EXPECT_EQ(report(), idle_report(c.tls, c.listen, c.redirect, c.routes, "")) << c.config.substr(0, 120);
        EXPECT_EQ(cert(), c.cert) << c.config.substr(0, 120);
        EXPECT_EQ(key(), c.key) << c.config.substr(0, 120);
    }
}

TEST_F(ConfigLoad, PerRequestTakesOnlyJsonTrueOrFalse)
{
    const std::string refused = "per_request must be true or false";
    struct Case {
        std::string members;
        int result;
        int32_t per_request;
        std::string message;
    };
    // Words such as True and truex get through the tokenizer, as the message here is about
    // per_request and not about the JSON. The exact comparison with true and false is thus up to
    // the reader of this key. The quoted "true" is refused as well, so the kind of token counts
    // and not just its text.
    const Case cases[] = {
        {"", 0, 0, ""},
        {",\"per_request\":false", 0, 0, ""},
        {",\"per_request\":true", 0, 1, ""},
        {",\"per_request\":true,\"per_request\":1", 0, 1, ""},  // the first of equal keys counts
        {",\"x\":{\"per_request\":7}", 0, 0, ""},                 // a nested member is not the key
        {",\"per_request\":\"true\"", -1, 0, refused},
        {",\"per_request\":1", -1, 0, refused},
        {",\"per_request\":0", -1, 0, refused},
        {",\"per_request\":null", -1, 0, refused},
        {",\"per_request\":True", -1, 0, refused},
        {",\"per_request\":truex", -1, 0, refused},
        {",\"per_request\":[true]", -1, 0, refused},
        {",\"per_request\"", 0, 0, ""},                             // a trailing key counts as absent
    };
    for (const Case &c : cases) {
        SetUp();
        EXPECT_EQ(load(with_route(c.members)), c.result) << c.members;
        // Compared after refusals too: a refused value must leave the flag at 0.
        EXPECT_EQ(test_snapshot().per_request, c.per_request) << c.members;
        EXPECT_STREQ(g_err, c.message.c_str()) << c.members;
    }
}

TEST_F(ConfigLoad, PerRequestLimitsTakeWholeNumbersInTheirRange)
{
    const std::string bad_max = "backend_idle_max must be a whole number from 0 to 1024";
    const std::string bad_ms = "backend_idle_ms must be a whole number from 1 to 86400000";
    struct Case {
        std::string members;
        int result;
        int32_t idle_max, idle_ms;
        std::string message;
    };
    // A refused value leaves its default in place and is not clamped: 1025 gives 32, not 1024.
    // Both backend defaults are set before either refusal, so idle_ms reads 60000 even when
    // backend_idle_max is the one refused. Zero is allowed for backend_idle_max but not for
    // backend_idle_ms, whose range starts at 1.
    const Case cases[] = {
        {"", 0, 32, 60000, ""},
        {",\"backend_idle_max\":0,\"backend_idle_ms\":1", 0, 0, 1, ""},
        {",\"backend_idle_max\":1024,\"backend_idle_ms\":86400000", 0, 1024, 86400000, ""},
        {",\"backend_idle_max\":1025", -1, 32, 60000, bad_max},
        {",\"backend_idle_max\":-1", -1, 32, 60000, bad_max},
        {",\"backend_idle_max\":\"8\"", -1, 32, 60000, bad_max},
        {",\"backend_idle_max\":8.5", -1, 32, 60000, bad_max},
        {",\"backend_idle_max\":true", -1, 32, 60000, bad_max},
        {",\"backend_idle_max\":1e2", -1, 32, 60000, bad_max},
        {",\"backend_idle_max\":99999999999", -1, 32, 60000, bad_max},
        {",\"backend_idle_ms\":0", -1, 32, 60000, bad_ms},
        {",\"backend_idle_ms\":86400001", -1, 32, 60000, bad_ms},
        {",\"backend_idle_ms\":null", -1, 32, 60000, bad_ms},
        {",\"backend_idle_ms\":[5]", -1, 32, 60000, bad_ms},
    };
    const std::string bad_idle = "idle_timeout_ms must be a whole number from 0 to 2147483647";
    const std::string bad_response = "response_timeout_ms must be a whole number from 0 to 2147483647";
    struct TimeCase {
        std::string members;
        int result;
        int32_t idle, response;
        std::string message;
    };
    // Here the order of reading shows. When idle_timeout_ms is refused, it holds its default
    // 75000, but response_timeout_ms is still 0 from the cleared record, because the load ends
    // before that key's default is set. When response_timeout_ms is refused, both defaults are in
    // place.
    const TimeCase time_cases[] = {
        {"", 0, 75000, 60000, ""},
        {",\"idle_timeout_ms\":0,\"response_timeout_ms\":0", 0, 0, 0, ""},
        {",\"idle_timeout_ms\":2147483647,\"response_timeout_ms\":1", 0, 2147483647, 1, ""},
        {",\"idle_timeout_ms\":2147483648", -1, 75000, 0, bad_idle},
        {",\"idle_timeout_ms\":\"5\"", -1, 75000, 0, bad_idle},
        {",\"response_timeout_ms\":-5", -1, 75000, 60000, bad_response},
        {",\"response_timeout_ms\":1e3", -1, 75000, 60000, bad_response},
    };
    for (const TimeCase &c : time_cases) {
        SetUp();
        EXPECT_EQ(load(with_route(c.members)), c.result) << c.members;
        EXPECT_EQ(test_snapshot().idle_timeout_ms, c.idle) << c.members;
        EXPECT_EQ(test_snapshot().response_timeout_ms, c.response) << c.members;
        EXPECT_STREQ(g_err, c.message.c_str()) << c.members;
    }
    for (const Case &c : cases) {
        SetUp();
        EXPECT_EQ(load(with_route(c.members)), c.result) << c.members;
        EXPECT_EQ(test_snapshot().backend_idle_max, c.idle_max) << c.members;
        EXPECT_EQ(test_snapshot().backend_idle_ms, c.idle_ms) << c.members;
        EXPECT_STREQ(g_err, c.message.c_str()) << c.members;
    }
}

struct BacklogCase {
    std::string member;  // appended to a valid document; empty for none
    // Zero can stand for a refusal because the permitted range starts at 1, so no successful load
    // stores it.
    int backlog;         // the stored value, or 0 when the start must fail
};

// The optional listen backlog: absent it is the default, present it must be a plain count in
// range; a refusal leaves everything else the reader stored.
TEST_F(ConfigLoad, ListenBacklogIsDefaultedOrValidated)
{
    // 4294967297 is 2^32 + 1: cut to 32 bits it would become 1 and pass the range check, so the
    // range must be tested on the full value. 00100 must give 100, where an octal reading would
    // give 64.
    const BacklogCase cases[] = {
        {"", 32},
        {",\"listen_backlog\":511", 511},
        {",\"listen_backlog\":1", 1},
        {",\"listen_backlog\":65535", 65535},
        {",\"listen_backlog\":00100", 100},
        {",\"listen_backlog\":0", 0},
        {",\"listen_backlog\":65536", 0},
        {",\"listen_backlog\":-5", 0},
        {",\"listen_backlog\":+5", 0},
        {",\"listen_backlog\":\"511\"", 0},
        {",\"listen_backlog\":5.5", 0},
        {",\"listen_backlog\":1e3", 0},
        {",\"listen_backlog\":4294967297", 0},
        {",\"listen_backlog\":null", 0},
        {",\"listen_backlog\":[511]", 0},
        {",\"listen_backlog\"", 32},       // a trailing key without a value counts as absent
        {",\"x\":{\"listen_backlog\":0}", 32},
    };
    for (const BacklogCase &c : cases) {
        SetUp();
        std::string config = with_route(c.member);
        if (c.backlog == 0) {
            EXPECT_EQ(load(config), -1) << config;
            EXPECT_STREQ(g_err, "listen_backlog must be a whole number from 1 to 65535") << config;
            // The route and the listen port are still reported after the refusal, which places the
            // backlog check behind the reading of the routes.
            EXPECT_EQ(report(), idle_report(0, 1, 0, route_json("", "/", "127.0.0.1", 2), g_err)) << config;
        } else {
            EXPECT_EQ(load(config), 0) << config << ": " << g_err;
            EXPECT_EQ(test_snapshot().listen.listen_backlog, c.backlog) << config;
        }
    }
}

// "workers" takes 1 to 256 loops, or "auto" for one loop per CPU that the process may run on:
// the affinity mask, not the machine's count, so that a proxy pinned with taskset or a cpuset
// gets as many loops as it has CPUs.
TEST_F(ConfigLoad, WorkersTakesACountOrAutoFromTheAffinityMask)
{
    const struct {
        std::string member;
        int32_t workers;  // -1: refused
    } cases[] = {
        {"", 0},
        {",\"workers\":1", 1},
        {",\"workers\":256", 256},
        {",\"workers\":0", -1},
        {",\"workers\":257", -1},
        {",\"workers\":\"4\"", -1},
        {",\"workers\":\"Auto\"", -1},
        {",\"workers\":\"auto \"", -1},
        {",\"workers\":\"\"", -1},
        {",\"workers\":true", -1},
    };
    for (const auto &c : cases) {
        SetUp();
        std::string config = with_route(c.member);
        EXPECT_EQ(load(config), c.workers < 0 ? -1 : 0) << config;
        EXPECT_STREQ(g_err, c.workers < 0 ? "workers must be auto or a whole number from 1 to 256" : "") << config;
        if (c.workers >= 0) {
            EXPECT_EQ(test_snapshot().listen.worker_count, c.workers) << config;
        }
    }

    // The mask read is the calling thread's; narrow it to one and to two of its CPUs and back.
    cpu_set_t original;
    ASSERT_EQ(sched_getaffinity(0, sizeof original, &original), 0);
    std::vector<int> cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE && cpus.size() < 2; cpu++)
        if (CPU_ISSET(cpu, &original))
            cpus.push_back(cpu);
    for (size_t want = 1; want <= cpus.size(); want++) {
        cpu_set_t narrowed;
        CPU_ZERO(&narrowed);
        for (size_t i = 0; i < want; i++)
            CPU_SET(cpus[i], &narrowed);
        ASSERT_EQ(sched_setaffinity(0, sizeof narrowed, &narrowed), 0);
        SetUp();
        int result = load(with_route(",\"workers\":\"auto\""));
        ASSERT_EQ(sched_setaffinity(0, sizeof original, &original), 0);
        EXPECT_EQ(result, 0) << g_err;
        EXPECT_EQ(test_snapshot().listen.worker_count, (int32_t)want);
        EXPECT_STREQ(test_snapshot().listen.workers, "auto");
    }
    SetUp();
    ASSERT_EQ(load(with_route(",\"workers\":\"auto\"")), 0);
    EXPECT_EQ(test_snapshot().listen.worker_count, CPU_COUNT(&original) < 256 ? CPU_COUNT(&original) : 256);
}

// The optional listen address: absent it stays empty (every IPv4 address), present it must be
// a JSON text holding one address of either family, never cut into a shorter one.
TEST_F(ConfigLoad, ListenAddressIsStoredOrRefused)
{
    // Six groups of 5 characters and a dotted part of 15 make 45 characters. With one more 0 the
    // text is no address, yet cutting it back to 45 would turn it into this valid one. The refusal
    // of that case shows that the length is checked before the text is stored.
    const std::string longest = "ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255";
    const struct {
        std::string member;
        // Kept apart from the stored text, because an empty stored address is also a success: it
        // is what an absent key leaves. An empty text given explicitly is refused.
        bool accepted;
        std::string stored;
    } cases[] = {
        {"", true, ""},
        {",\"listen_address\":\"127.0.0.1\"", true, "127.0.0.1"},
        {",\"listen_address\":\"0.0.0.0\"", true, "0.0.0.0"},
        {",\"listen_address\":\"::\"", true, "::"},
        {",\"listen_address\":\"::1\"", true, "::1"},
        {",\"listen_address\":\"" + longest + "\"", true, longest},
        {",\"listen_address\":\"" + longest + "0\"", false, ""},
        {",\"listen_address\":\"localhost\"", false, ""},
        {",\"listen_address\":\"[::1]\"", false, ""},
        {",\"listen_address\":\"\"", false, ""},
        {",\"listen_address\":127", false, ""},
        {",\"listen_address\":null", false, ""},
    };
    for (const auto &c : cases) {
        SetUp();
        std::string config = with_route(c.member);
        EXPECT_EQ(load(config), c.accepted ? 0 : -1) << config;
        EXPECT_STREQ(g_err, c.accepted ? "" : "listen_address must be an IPv4 or IPv6 address") << config;
        // After a refusal the content of the field is left open, so only accepted addresses are
        // compared.
        if (c.accepted) {
            EXPECT_STREQ(test_snapshot().listen.listen_address, c.stored.c_str()) << config;
        }
    }
}

TEST_F(ConfigLoad, ProxyProtocolKeysAreStoredOrRefusedWithTheirMessages)
{
    const std::string from_message = "proxy_protocol_from must be an array of 1 to 32 addresses or address/prefix blocks";
    std::string thirty_three;
    for (int i = 0; i < 33; i++)
        thirty_three += std::string(i == 0 ? "" : ",") + "\"10.0.0." + std::to_string(i) + "\"";
    const struct {
        std::string members;
        std::string message;       // "" when accepted
        int32_t proxy_protocol;
        int32_t from_count;
    } cases[] = {
        {"", "", 0, 0},
        {",\"proxy_protocol\":false", "", 0, 0},
        {",\"proxy_protocol\":true", "", 1, 0},
        {",\"proxy_protocol\":true,\"proxy_protocol_from\":[\"10.0.0.1\",\"10.1.0.0/16\",\"::1\",\"fd00::/8\"]", "", 1, 4},
        {",\"proxy_protocol\":\"true\"", "proxy_protocol must be true or false", 0, 0},
        {",\"proxy_protocol\":1", "proxy_protocol must be true or false", 0, 0},
        {",\"proxy_protocol_from\":[\"10.0.0.1\"]", "proxy_protocol_from needs proxy_protocol", 0, 0},
        {",\"proxy_protocol\":false,\"proxy_protocol_from\":[\"10.0.0.1\"]", "proxy_protocol_from needs proxy_protocol", 0, 0},
        {",\"proxy_protocol\":true,\"proxy_protocol_from\":\"10.0.0.1\"", from_message, 1, 0},
        {",\"proxy_protocol\":true,\"proxy_protocol_from\":[]", from_message, 1, 0},
        {",\"proxy_protocol\":true,\"proxy_protocol_from\":[" + thirty_three + "]", from_message, 1, 0},
        {",\"proxy_protocol\":true,\"proxy_protocol_from\":[\"10.0.0.1\",\"10.0.0.0/33\"]",
         "proxy_protocol_from: entry 1 is not an address or address/prefix block", 1, 1},
        {",\"proxy_protocol\":true,\"proxy_protocol_from\":[10]",
         "proxy_protocol_from: entry 0 is not an address or address/prefix block", 1, 0},
        {",\"proxy_protocol\":true,\"proxy_protocol_from\":[\"balancer.example\"]",
         "proxy_protocol_from: entry 0 is not an address or address/prefix block", 1, 0},
    };
    for (const auto &c : cases) {
        SetUp();
        std::string config = with_route(c.members);
        EXPECT_EQ(load(config), c.message.empty() ? 0 : -1) << config;
        EXPECT_EQ(g_err, c.message) << config;
        EXPECT_EQ(test_snapshot().proxy_protocol, c.proxy_protocol) << config;
        EXPECT_EQ(test_snapshot().proxy_from_count, c.from_count) << config;
    }
}

TEST_F(ConfigLoad, SendProxyProtocolGoesToTheRoutesTargetsUnlessATargetNamesItsOwn)
{
    const struct {
        std::string route;
        std::string message;         // "" when accepted
        std::vector<int32_t> sends;  // per target
    } cases[] = {
        {"{\"target_port\":2}", "", {0}},
        {"{\"target_port\":2,\"send_proxy_protocol\":\"v1\"}", "", {1}},
        {"{\"target_port\":2,\"send_proxy_protocol\":\"v2\"}", "", {2}},
        {"{\"targets\":[{\"target_port\":2},{\"target_port\":3,\"send_proxy_protocol\":\"v1\"}],\"send_proxy_protocol\":\"v2\"}",
         "", {2, 1}},
        {"{\"targets\":[{\"target_port\":2,\"send_proxy_protocol\":\"v2\"},{\"target_port\":3}]}", "", {2, 0}},
        {"{\"target_port\":2,\"send_proxy_protocol\":\"v3\"}", "route 0: send_proxy_protocol must be v1 or v2", {}},
        {"{\"target_port\":2,\"send_proxy_protocol\":2}", "route 0: send_proxy_protocol must be v1 or v2", {}},
        {"{\"target_port\":2,\"send_proxy_protocol\":\"V1\"}", "route 0: send_proxy_protocol must be v1 or v2", {}},
        {"{\"targets\":[{\"target_port\":2},{\"target_port\":3,\"send_proxy_protocol\":true}]}",
         "route 0: target 1: send_proxy_protocol must be v1 or v2", {}},
    };
    for (const auto &c : cases) {
        SetUp();
        std::string config = "{\"listen_port\":1,\"routes\":[" + c.route + "]}";
        EXPECT_EQ(load(config), c.message.empty() ? 0 : -1) << config;
        EXPECT_EQ(g_err, c.message) << config;
        if (!c.message.empty())
            continue;
        const Route &route = test_snapshot().routes[0];
        ASSERT_EQ(route.target_count, (int32_t)c.sends.size()) << config;
        for (size_t t = 0; t < c.sends.size(); t++)
            EXPECT_EQ(route.targets[t].send_proxy, c.sends[t]) << config << " target " << t;
    }
}

TEST_F(ConfigLoad, PathBuffersAreEmptiedBeforeTheyAreRead)
{
    // The buffers hold the guard pattern on entry; without tls members both must come back empty.
    ASSERT_EQ(load(with_route("")), 0);
    EXPECT_EQ(cert(), "");
    EXPECT_EQ(key(), "");
}

// The port also names the host, so route 3 has host h3 and port 3. A route stored in the wrong
// slot, or mixed from two others, is then noticed. The port must be above 0 for the route to be
// valid.
std::string route_object(int port)
{
    return "{\"host\":\"h" + std::to_string(port) +
           "\",\"path_prefix\":\"/\",\"target_ip\":\"10.0.0.1\",\"target_port\":" +
           std::to_string(port) + "}";
}

TEST_F(ConfigLoad, SixteenRoutesAreStoredAndLaterOnesNeverRead)
{
    // The 17th element is once valid and twice without a usable port. If it were read, the last
    // two would fail the load with a target_port message, so their success shows that reading
    // stops after 16. The document stays well below the token limit: 5 tokens around the routes
    // and 9 for each full route, 158 with the valid extra one.
    for (const std::string &extra : {route_object(17), std::string("{}"), std::string("{\"target_port\":0}")}) {
        SetUp();
        std::string routes;
        for (int i = 1; i <= 16; i++)
            routes += route_object(i) + ",";
        std::string config = "{\"listen_port\":1,\"routes\":[" + routes + extra + "]}";
        ASSERT_EQ(load(config), 0) << extra << ": " << g_err;
        // The count must be right before the slots are compared, or the loop below would look at
        // routes that were not stored.
        ASSERT_EQ(test_snapshot().route_count, 16);
        for (int i = 0; i < 16; i++) {
            EXPECT_EQ(test_snapshot().routes[i].target_port, i + 1);
            EXPECT_EQ(test_snapshot().routes[i].host, "h" + std::to_string(i + 1));
        }
    }
}

// Text of a given length from the repeating alphabet, so 28 characters end in zab. It holds no
// quote or backslash, so the text in the document is as long as the value, and changing letters
// show a shifted copy that a single repeated letter would hide.
std::string pattern(size_t length)
{
    std::string text;
    for (size_t i = 0; i < length; i++)
        text += (char)('a' + i % 26);
    return text;
}

TEST_F(ConfigLoad, TextMembersAreCutToTheirBuffers)
{
    // The order matters twice: the values index the names array, and those up to IP belong to the
    // route object while the later ones belong to the root.
    enum Field { HOST, PREFIX, IP, CERT, KEY };
    struct Case {
        Field field;
        size_t length;
        size_t limit;
    };
    // Each member is tried at its limit, one above it and far above it. The limit is one less than
    // the buffer size, as the terminator takes a byte: a tls_cert of 512 characters keeps 511. A
    // text that is too long is cut and the load still succeeds, unlike listen_address, which is
    // refused.
    const Case cases[] = {
        {HOST, 255, 255}, {HOST, 256, 255}, {HOST, 300, 255},
        {PREFIX, 255, 255}, {PREFIX, 256, 255}, {PREFIX, 300, 255},
        {IP, 63, 63}, {IP, 64, 63}, {IP, 100, 63},
        {CERT, 511, 511}, {CERT, 512, 511}, {CERT, 600, 511},
        {KEY, 511, 511}, {KEY, 512, 511}, {KEY, 600, 511},
    };
    const char *names[] = {"host", "path_prefix", "target_ip", "tls_cert", "tls_key"};
    for (const Case &c : cases) {
        SetUp();
        std::string value = pattern(c.length);
        std::string route = "{\"target_port\":2";
        std::string root = "\"listen_port\":1";
        if (c.field <= IP)
            route += std::string(",\"") + names[c.field] + "\":\"" + value + "\"";
        else
            root += std::string(",\"") + names[c.field] + "\":\"" + value + "\"";
        // A certificate without a key would be refused before anything could be compared.
        if (c.field == CERT)
            root += ",\"tls_key\":\"k\"";
        if (c.field == KEY)
            root += ",\"tls_cert\":\"c\"";
        ASSERT_EQ(load("{" + root + ",\"routes\":[" + route + "}]}"), 0) << names[c.field] << ": " << g_err;
        const char *stored = c.field == HOST     ? test_snapshot().routes[0].host
                             : c.field == PREFIX ? test_snapshot().routes[0].path_prefix
                             : c.field == IP     ? test_snapshot().routes[0].target_ip
                             : c.field == CERT   ? cert_area
                                                 : key_area;
        // At the limit substr returns the whole value, so the same line covers both the uncut and
        // the cut cases. For the two paths load() has also checked that the cut text stayed out of
        // the guard bytes.
        EXPECT_EQ(std::string(stored), value.substr(0, c.limit)) << names[c.field] << " of " << c.length;
    }
}

}  // namespace

TEST_F(ConfigLoad, Http2NeedsTheEngineAndPerRequestAndRangesItsLimits)
{
    const std::string engine = ",\"workers\":1,\"per_request\":true";
    struct Case {
        std::string members;
        int result;
        int32_t enabled;
        int32_t max_streams;
        int32_t max_header_list;
        std::string message;
    };
    const Case cases[] = {
        // Absent, the key is off and the limits hold their defaults, whatever else is set.
        {"", 0, 0, 100, 16383, ""},
        {",\"http2\":false", 0, 0, 100, 16383, ""},
        {engine + ",\"http2\":true", 0, 1, 100, 16383, ""},
        {engine + ",\"http2\":true,\"http2_max_streams\":1,\"http2_max_header_list\":1024", 0, 1, 1, 1024, ""},
        {engine + ",\"http2\":true,\"http2_max_streams\":1000,\"http2_max_header_list\":16383", 0, 1, 1000, 16383, ""},
        {",\"http2\":true,\"per_request\":true", -1, 1, 100, 16383, "http2 needs the event engine: set workers"},
        {",\"http2\":true,\"workers\":2", -1, 1, 100, 16383, "http2 needs per_request: every stream is a routed request"},
        {engine + ",\"http2\":1", -1, 0, 0, 0, "http2 must be true or false"},
        {engine + ",\"http2\":\"true\"", -1, 0, 0, 0, "http2 must be true or false"},
        {engine + ",\"http2\":true,\"http2_max_streams\":0", -1, 1, 0, 0,
         "http2_max_streams must be a whole number from 1 to 1000"},
        {engine + ",\"http2\":true,\"http2_max_streams\":1001", -1, 1, 0, 0,
         "http2_max_streams must be a whole number from 1 to 1000"},
        // The rebuilt HTTP/1.1 head must fit its buffer: no larger list is taken.
        {engine + ",\"http2\":true,\"http2_max_header_list\":16384", -1, 1, 100, 0,
         "http2_max_header_list must be a whole number from 1024 to 16383"},
        {engine + ",\"http2_max_resets_per_second\":0", -1, 0, 100, 16383,
         "http2_max_resets_per_second must be a whole number from 1 to 100000"},
        {engine + ",\"http2_max_continuations\":\"8\"", -1, 0, 100, 16383,
         "http2_max_continuations must be a whole number from 1 to 1000"},
        {engine + ",\"http2_max_control_per_second\":9", -1, 0, 100, 16383,
         "http2_max_control_per_second must be a whole number from 10 to 1000000"},
        {engine + ",\"http2_hpack_table_size\":65537", -1, 0, 100, 16383,
         "http2_hpack_table_size must be a whole number from 0 to 65536"},
    };
    for (const Case &c : cases) {
        SetUp();
        EXPECT_EQ(load(with_route(c.members)), c.result) << c.members;
        EXPECT_STREQ(g_err, c.message.c_str()) << c.members;
        const Http2Settings &http2 = test_snapshot().http2;
        EXPECT_EQ(http2.enabled, c.enabled) << c.members;
        if (c.result == 0) {
            EXPECT_EQ(http2.max_streams, c.max_streams) << c.members;
            EXPECT_EQ(http2.max_header_list, c.max_header_list) << c.members;
            EXPECT_EQ(http2.max_resets_per_second, 100) << c.members;
            EXPECT_EQ(http2.max_continuations, 8) << c.members;
            EXPECT_EQ(http2.max_control_per_second, 1000) << c.members;
            EXPECT_EQ(http2.hpack_table_size, 4096) << c.members;
        }
    }
}
