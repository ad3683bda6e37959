// Tests of the host program's own computations: file and text checks, the admin address, reading
// the status report, the metrics text and the watch view's rates.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "host/admin_address.h"
#include "host/config_file.h"
#include "host/config_json.h"
#include "host/metrics_text.h"
#include "host/reload_record.h"
#include "host/status_snapshot.h"
#include "host/status_text.h"
#include "quorvel_proxy.h"

namespace {

// One input for config_text_problem. The test compares the whole answer with problem, so the
// offset at the end of a message is checked as well as its wording.
struct TextCase {
    const char *name;
    // Held as std::string because the length has to travel with the bytes: the NUL case is three
    // bytes long, and a plain C string would end after two.
    std::string data;
    const char *problem; // expected start of config_text_problem's answer, "" when it is text
};

TEST(ConfigText, AcceptsUtf8AndRefusesWhatIsNotText)
{
    const char *BOM_PROBLEM = "begins with a UTF-8 byte-order mark (EF BB BF), which the proxy does not read: save "
                              "the file without it";
    const TextCase cases[] = {
        {"ascii json", "{\"listen_port\": 8080}", ""},
        {"two-byte letter", "{\"host\": \"caf\xc3\xa9\"}", ""},
        {"three-byte sign", "\xe2\x82\xac", ""},
        {"four-byte symbol", "\xf0\x9f\x98\x80", ""},
        {"highest code point", "\xf4\x8f\xbf\xbf", ""},
        {"empty", "", "is empty"},
        {"NUL byte", std::string("{}\0", 3), "is not text: NUL byte at offset 2"},
        {"lone continuation byte", "a\x80", "is not text: invalid UTF-8 at offset 1"},
        {"overlong slash", "\xc0\xaf", "is not text: invalid UTF-8 at offset 0"},
        {"overlong three-byte", "\xe0\x80\xaf", "is not text: invalid UTF-8 at offset 0"},
        {"surrogate", "x\xed\xa0\x80", "is not text: invalid UTF-8 at offset 1"},
        {"above U+10FFFF", "\xf4\x90\x80\x80", "is not text: invalid UTF-8 at offset 0"},
        {"cut sequence at the end", "ab\xe2\x82", "is not text: invalid UTF-8 at offset 2"},
        {"Latin-1 text", "caf\xe9!", "is not text: invalid UTF-8 at offset 3"},
        {"byte-order mark first", "\xef\xbb\xbf{\"listen_port\": 8080}", BOM_PROBLEM},
        {"byte-order mark alone", "\xef\xbb\xbf", BOM_PROBLEM},
        {"the same character inside a string", "{\"host\": \"\xef\xbb\xbf\"}", ""},
    };
    for (const TextCase &c : cases)
        EXPECT_EQ(config_text_problem(c.data), c.problem) << c.name;
}

// Gives each test a new directory of its own and removes it afterwards, so file names can repeat
// between tests. GoogleTest builds a new fixture object per test, and dir_ is therefore never
// carried over.
class ConfigFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A writable array, not a pointer to a literal, because mkdtemp replaces the six X
        // characters in place.
        char pattern[] = "/tmp/quorvel-host-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override
    {
        // Removal depends on the permissions of the directory, not on those of its entries, so the
        // mode 0 file and the FIFO that tests leave here go too, without being opened.
        const std::string command = "rm -rf '" + dir_ + "'";
        ASSERT_EQ(system(command.c_str()), 0);
    }
    // Creates or replaces a file in the test's directory and returns its full path, ready to be
    // handed to config_file_read.
    std::string write(const std::string &name, const std::string &content)
    {
        const std::string path = dir_ + "/" + name;
        // The stream is a temporary that is destroyed at the end of this statement, which flushes
        // and closes the file. With a named stream the content could still be in its buffer when
        // the caller reads the path. The string is written by its size, so NUL bytes inside it
        // reach the file.
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }
    std::string dir_;
};

TEST_F(ConfigFileTest, ReadsUpToTheLimitAndNoMore)
{
    std::string text;
    std::string reason;
    // Spaces are enough because config_file_read checks size and text but not JSON; a file of
    // blanks is accepted here.
    const std::string at_limit(CONFIG_FILE_MAX_BYTES, ' ');
    // The path returned by write is a temporary that lives until the end of the full expression,
    // so its c_str() stays valid for the whole call.
    ASSERT_TRUE(config_file_read(write("at_limit.json", at_limit).c_str(), &text, &reason)) << reason;
    EXPECT_EQ(text, at_limit);

    EXPECT_FALSE(config_file_read(write("over.json", at_limit + " ").c_str(), &text, &reason));
    // One byte over the limit of 1048576. The actual size stands in the message because this file
    // reports it; compare the /proc/kallsyms test, where the reason has no such part.
    EXPECT_EQ(reason, "larger than 1048576 bytes (1048577 bytes)");
}

TEST_F(ConfigFileTest, NamesTheReasonAFileCannotBeUsed)
{
    // Nothing ever opens this FIFO for writing, so a plain blocking open for reading would wait
    // forever. If config_file_read loses its way of avoiding that, this test hangs instead of
    // failing.
    ASSERT_EQ(mkfifo((dir_ + "/fifo").c_str(), 0600), 0);
    struct Case {
        std::string path;
        const char *reason;
    };
    // The files named through write are created while this array is being built, so they exist
    // before the loop starts.
    const Case cases[] = {
        {dir_ + "/missing.json", "no such file or directory"},
        {dir_, "is a directory"},
        {dir_ + "/fifo", "is not a regular file"},
        {write("empty.json", ""), "is empty"},
        {write("binary.json", std::string("{\0}", 3)), "is not text: NUL byte at offset 1"},
        // Reports size 0, and reading it at offset 0 fails even for root.
        {"/proc/self/mem", "input/output error"},
        // Reports size 0: only the read itself finds its NUL bytes.
        {"/proc/self/cmdline", "is not text: NUL byte at offset "},
    };
    for (const Case &c : cases) {
        // Declared inside the loop so that a reason left by one case cannot satisfy the check of
        // the next.
        std::string text;
        std::string reason;
        EXPECT_FALSE(config_file_read(c.path.c_str(), &text, &reason)) << c.path;
        // rfind with position 0 can match only at the very start, which makes this a prefix test.
        // The whole text cannot be compared for /proc/self/cmdline: its first NUL comes after the
        // program's path, whose length depends on how the test was started.
        EXPECT_EQ(reason.rfind(c.reason, 0), 0u) << c.path << ": " << reason;
    }
}

// A file that reports size 0 but holds more than the limit (most /proc files report 0) is
// still cut off by the read.
TEST_F(ConfigFileTest, RefusesAnOversizedFileThatReportsSizeZero)
{
    // The test needs a symbol list longer than the limit, which the running kernel supplies;
    // nothing is written to the test's directory.
    const char *path = "/proc/kallsyms";
    std::string text;
    std::string reason;
    if (access(path, R_OK) != 0)
        GTEST_SKIP() << path << " is not readable here";
    EXPECT_FALSE(config_file_read(path, &text, &reason));
    // No size in parentheses: the file reported 0, so the limit is noticed only while reading,
    // when the full length is still unknown.
    EXPECT_EQ(reason, "larger than 1048576 bytes");
}

TEST_F(ConfigFileTest, RefusesAFileWithoutReadPermissionUnlessRoot)
{
    const std::string path = write("secret.json", "{}");
    ASSERT_EQ(chmod(path.c_str(), 0), 0);
    std::string text;
    std::string reason;
    // Mode 0 does not stop root, so the read would succeed and the expectations below would fail.
    // TearDown still runs after a skip and removes the file.
    if (geteuid() == 0)
        GTEST_SKIP() << "root reads files whatever their mode";
    EXPECT_FALSE(config_file_read(path.c_str(), &text, &reason));
    EXPECT_EQ(reason, "permission denied");
}

TEST(ConfigJson, NamesTheLineAndColumnWhereStrictJsonEnds)
{
    // Lines and columns count from 1, and the column is that of the last character read. In the
    // case with the missing comma the tab is column 1 and the string "b" fills columns 2 to 4, so
    // the answer is column 4. Input that ends too early is reported one past its last character:
    // the open string has 11 characters and gives column 12. 1e400 is well-formed but too large
    // for a double, and is refused as well.
    const struct {
        const char *text;
        const char *problem; // its start; "" for strict JSON
    } cases[] = {
        {"{\"listen_port\": 1, \"routes\": []}", ""},
        {" \n{\"a\": [1, {\"b\": \"x\\\"}\"}]}\n", ""},
        {"{\"a\": 1,}", "line 1, column 9: syntax error while parsing object key - unexpected '}'"},
        {"{\"a\": 1}\n\n  x", "line 3, column 3: syntax error while parsing value - invalid literal"},
        {"{\n\t\"a\": 1\n\t\"b\": 2\n}", "line 3, column 4: syntax error while parsing object - unexpected string"},
        {"{\"a\": \"open", "line 1, column 12: syntax error while parsing value - invalid string: missing closing quote"},
        {"", "line 1, column 1: syntax error while parsing value - unexpected end of input"},
        {"{\"a\": 1e400}", "line 1, column 11: number overflow parsing '1e400'"},
    };
    for (const auto &c : cases) {
        const std::string problem = config_json_problem(c.text);
        EXPECT_EQ(problem.substr(0, strlen(c.problem)), c.problem) << c.text;
        // The prefix check above passes for any answer when the expected text is "", so this line
        // is what requires strict JSON to give an empty problem, and broken JSON a non-empty one.
        EXPECT_EQ(problem.empty(), c.problem[0] == '\0') << problem;
    }
}

TEST(ConfigJson, FindsTheTopLevelMemberAsTheLibraryDoes)
{
    // The first of two equal keys, compared as written; members of inner objects are not the top level's.
    const std::string text = "{\"routes\": [{\"listen_port\": 1}], \"listen\\u005fport\": 2, \"#\": \"listen_port\","
                             " \"listen_port\" : \"8080\" , \"listen_port\": 3, \"o\": {\"p\": [1, {}]}, \"n\": -12}";
    size_t start = 0, end = 0;
    ASSERT_TRUE(config_member_value(text, "listen_port", &start, &end));
    // start and end bound the value as written, end being one past its last character. The quotes
    // belong to it; the blanks around it do not.
    EXPECT_EQ(text.substr(start, end - start), "\"8080\"");
    // The number is read from the raw value text, so a port written as a JSON string, quotes
    // included, counts the same as a bare one.
    EXPECT_EQ(config_value_number(text.substr(start, end - start)), 8080);
    ASSERT_TRUE(config_member_value(text, "o", &start, &end));
    EXPECT_EQ(text.substr(start, end - start), "{\"p\": [1, {}]}");
    ASSERT_TRUE(config_member_value(text, "n", &start, &end));
    EXPECT_EQ(text.substr(start, end - start), "-12");
    // "p" exists only inside the object "o", so the top level does not have it. The next check
    // covers a document whose top level is an array and has no members at all.
    EXPECT_FALSE(config_member_value(text, "p", &start, &end));
    EXPECT_FALSE(config_member_value("[1]", "listen_port", &start, &end));

    // The library's reading of a number: 15 characters, sign, digits, the low 32 bits; a port
    // binds the low 16 bits of that.
    EXPECT_EQ(config_value_number("86823"), 86823);
    // 86823 - 65536 = 21287. The summary test at the end of this file prints the same pair.
    EXPECT_EQ(config_bound_port(config_value_number("86823")), 21287);
    // 4294967297 is 2^32 + 1, so its low 32 bits are 1.
    EXPECT_EQ(config_value_number("4294967297"), 1);
    // Only the first 15 characters count, which leaves 123456789012345. Its low 32 bits are
    // 2249056121, which as a signed int is -2045911175.
    EXPECT_EQ(config_value_number("1234567890123456789"), (int)(unsigned int)123456789012345ULL);
    EXPECT_EQ(config_value_number("-1"), -1);
    // All bits of -1 are set, and the low 16 of them make 65535.
    EXPECT_EQ(config_bound_port(-1), 65535);
    // Reading stops at the first character that is not a digit, so the fraction is dropped, not
    // rounded. In "true" there is no digit at all, which gives 0.
    EXPECT_EQ(config_value_number("8080.9"), 8080);
    EXPECT_EQ(config_value_number("true"), 0);
}

TEST(AdminAddress, ParsesPortOrAddressAndPort)
{
    struct Case {
        const char *text;
        bool ok;
        const char *host;
        int port;
        bool loopback;
    };
    const Case cases[] = {
        {"9100", true, "127.0.0.1", 9100, true},
        {"0", true, "127.0.0.1", 0, true},
        {"127.0.0.1:65535", true, "127.0.0.1", 65535, true},
        {"127.1.2.3:80", true, "127.1.2.3", 80, true},
        {"0.0.0.0:9100", true, "0.0.0.0", 9100, false},
        {"192.168.1.20:9100", true, "192.168.1.20", 9100, false},
        {"", false, "", 0, false},
        {"127.0.0.1:", false, "", 0, false},
        {":9100", false, "", 0, false},
        {"localhost:9100", false, "", 0, false},
        {"::1", false, "", 0, false},
        {"[::1]:9100", false, "", 0, false},
        {"127.1:9100", false, "", 0, false},
        {"127.0.0.1:65536", false, "", 0, false},
        {"127.0.0.1:-1", false, "", 0, false},
        {"127.0.0.1:91x", false, "", 0, false},
        {"127.0.0.1:0009100", false, "", 0, false},
    };
    for (const Case &c : cases) {
        AdminAddress address{};
        std::string reason;
        const bool ok = admin_address_parse(c.text, &address, &reason);
        EXPECT_EQ(ok, c.ok) << c.text;
        // Also taken when the result differs from the expected one, so the fields of an address
        // that was not parsed are never compared. A refusal has to come with a reason.
        if (!ok || !c.ok) {
            EXPECT_FALSE(reason.empty()) << c.text;
            continue;
        }
        // Compares characters; EXPECT_EQ on two C strings would compare their addresses.
        EXPECT_STREQ(address.host, c.host) << c.text;
        EXPECT_EQ(address.port, c.port) << c.text;
        EXPECT_EQ(address.loopback, c.loopback) << c.text;
    }
}

TEST(StatusSnapshot, ReadsTheLibrarysReport)
{
    // Before any start the library reports its empty state: no routes, nothing running.
    StatusSnapshot status;
    std::string reason;
    ASSERT_TRUE(status_snapshot_parse(proxy_runtime_status(), &status, &reason)) << reason;
    EXPECT_FALSE(status.running);
    EXPECT_EQ(status.listen_port, 0);
    EXPECT_TRUE(status.routes.empty());

    // Two routes without a targets member, which is therefore optional. The total of 9000000000
    // does not fit in 32 bits, so it fails if the counter is narrowed on the way, and the host
    // a\"b must come out with its escape decoded.
    const std::string report =
        "{\"running\":1,\"tls\":1,\"listen_port\":8443,\"redirect_port\":8080,\"active_connections\":3,"
        "\"total_connections\":9000000000,\"routes\":[{\"host\":\"a\\\"b\",\"path_prefix\":\"/\","
        "\"target_ip\":\"10.0.0.1\",\"target_port\":9000,\"hits\":7,\"errors\":2},{\"host\":\"\","
        "\"path_prefix\":\"/api\",\"target_ip\":\"127.0.0.1\",\"target_port\":9001,\"hits\":0,\"errors\":0}],"
        "\"last_error\":\"bind port 1 failed (in use?)\"}";
    ASSERT_TRUE(status_snapshot_parse(report, &status, &reason)) << reason;
    EXPECT_TRUE(status.running);
    EXPECT_TRUE(status.tls);
    EXPECT_EQ(status.listen_port, 8443);
    EXPECT_EQ(status.redirect_port, 8080);
    EXPECT_EQ(status.active_connections, 3);
    EXPECT_EQ(status.total_connections, 9000000000LL);
    // Must be an ASSERT: the lines below index the routes and would read past the end of a shorter
    // vector.
    ASSERT_EQ(status.routes.size(), 2u);
    EXPECT_EQ(status.routes[0].host, "a\"b");
    EXPECT_EQ(status.routes[0].target_ip, "10.0.0.1");
    EXPECT_EQ(status.routes[0].target_port, 9000);
    EXPECT_EQ(status.routes[0].hits, 7);
    EXPECT_EQ(status.routes[0].errors, 2);
    EXPECT_EQ(status.routes[1].path_prefix, "/api");
    EXPECT_EQ(status.last_error, "bind port 1 failed (in use?)");
}

TEST(StatusSnapshot, ReadsTheTargetsOfARouteThatHasThem)
{
    const std::string report =
        "{\"running\":1,\"tls\":0,\"listen_port\":1,\"redirect_port\":0,\"active_connections\":0,"
        "\"total_connections\":5,\"routes\":[{\"host\":\"\",\"path_prefix\":\"/\",\"target_ip\":\"10.0.0.1\","
        "\"target_port\":80,\"hits\":5,\"errors\":1,\"local_errors\":2,\"targets\":[{\"ip\":\"10.0.0.1\",\"port\":80,\"weight\":3,"
        "\"up\":1,\"hits\":5,\"errors\":0},{\"ip\":\"10.0.0.2\",\"port\":81,\"weight\":1,\"up\":0,\"hits\":0,"
        "\"errors\":1}]}],\"last_error\":\"\"}";
    StatusSnapshot status;
    std::string reason;
    ASSERT_TRUE(status_snapshot_parse(report, &status, &reason)) << reason;
    ASSERT_EQ(status.routes.size(), 1u);
    ASSERT_EQ(status.routes[0].targets.size(), 2u);
    const TargetSnapshot &second = status.routes[0].targets[1];
    EXPECT_EQ(second.ip, "10.0.0.2");
    EXPECT_EQ(second.port, 81);
    EXPECT_EQ(second.weight, 1);
    EXPECT_FALSE(second.up);
    EXPECT_EQ(second.errors, 1);
    EXPECT_TRUE(status.routes[0].targets[0].up);
    EXPECT_EQ(status.routes[0].targets[0].hits, 5);
    EXPECT_EQ(status.routes[0].local_errors, 2);

    // A route with targets but no count of local errors is not this library's report.
    std::string without = report;
    without.erase(without.find(",\"local_errors\":2"), 17);
    EXPECT_FALSE(status_snapshot_parse(without, &status, &reason)) << without;
    EXPECT_EQ(reason, "no integer member \"local_errors\"");

    // A target that lacks a member, or a targets member that is no array, is refused.
    for (const std::string &targets : {std::string("{}"), std::string("[{\"ip\":\"a\",\"port\":1}]"),
                                       std::string("[7]")}) {
        std::string broken = report;
        size_t at = broken.find("\"targets\":") + 10;
        broken.replace(at, broken.find("}]}],") + 2 - at, targets);
        EXPECT_FALSE(status_snapshot_parse(broken, &status, &reason)) << broken;
    }
}

TEST(StatusSnapshot, RefusesReportsThatAreNotTheExpectedJson)
{
    // A complete route, so the cases that use it can fail only because of what follows it.
    const std::string good_route =
        "{\"host\":\"\",\"path_prefix\":\"/\",\"target_ip\":\"127.0.0.1\",\"target_port\":1,\"hits\":0,\"errors\":0}";
    // Ends inside the open routes array; each case that uses it supplies the routes and whatever
    // closes the report.
    const std::string head = "{\"running\":1,\"tls\":0,\"listen_port\":1,\"redirect_port\":0,\"active_connections\":0,"
                             "\"total_connections\":0,\"routes\":[";
    // Some cases are not valid JSON, others are valid but of the wrong shape. Closing the report
    // with "]}" gives valid JSON that only lacks last_error; the ones after it have a number where
    // a route belongs, a string for running, and an array at the top.
    const std::string cases[] = {
        "",
        // A raw tab written into a route text comes back raw: not valid JSON.
        head + "{\"host\":\"a\tb\",\"path_prefix\":\"/\",\"target_ip\":\"127.0.0.1\",\"target_port\":1,\"hits\":0,"
               "\"errors\":0}],\"last_error\":\"\"}",
        // A report cut at the size of the library's buffer.
        head + good_route,
        head + good_route + "]}",
        head + "7],\"last_error\":\"\"}",
        "{\"running\":\"yes\",\"tls\":0,\"listen_port\":1,\"redirect_port\":0,\"active_connections\":0,"
        "\"total_connections\":0,\"routes\":[],\"last_error\":\"\"}",
        "[1,2,3]",
    };
    for (const std::string &report : cases) {
        StatusSnapshot status;
        // Starts empty for every report, so a non-empty reason is known to come from this call.
        std::string reason;
        EXPECT_FALSE(status_snapshot_parse(report, &status, &reason)) << report;
        EXPECT_FALSE(reason.empty()) << report;
    }
}

RouteSnapshot route(const std::string &host, const std::string &prefix, int port, int64_t hits, int64_t errors)
{
    return RouteSnapshot{host, prefix, "127.0.0.1", port, hits, errors, 0, {}};
}

TEST(MetricsText, EscapesLabelValues)
{
    EXPECT_EQ(metrics_label_escape("plain.example"), "plain.example");
    EXPECT_EQ(metrics_label_escape("a\"b"), "a\\\"b");
    EXPECT_EQ(metrics_label_escape("a\\b"), "a\\\\b");
    EXPECT_EQ(metrics_label_escape("line\nbreak"), "line\\nbreak");
    // Three characters become six. Each input character must be escaped once: escaping quotes
    // first and backslashes afterwards would double the backslash just added for the quote. Tabs
    // are left alone, as the next line shows.
    EXPECT_EQ(metrics_label_escape("\\\"\n"), "\\\\\\\"\\n");
    EXPECT_EQ(metrics_label_escape("tab\tstays"), "tab\tstays");
}

TEST(MetricsText, RendersEveryFamilyWithHelpTypeAndLabels)
{
    StatusSnapshot status{};
    status.running = true;
    status.active_connections = 2;
    status.total_connections = 41;
    status.routes = {route("", "/", 9000, 40, 1), route("q\"h\\", "/api/", 9001, 0, 0)};
    // The samples of a family follow its single HELP and TYPE pair, one per route. The route label
    // is the index in status.routes, which keeps two routes with equal host, prefix and backend
    // apart. The whole text is compared, so the order of the families counts too.
    const std::string expected =
        "# HELP quorvel_proxy_running Whether the proxy is running (1) or stopped (0).\n"
        "# TYPE quorvel_proxy_running gauge\n"
        "quorvel_proxy_running 1\n"
        "# HELP quorvel_proxy_active_connections Client connections open now.\n"
        "# TYPE quorvel_proxy_active_connections gauge\n"
        "quorvel_proxy_active_connections 2\n"
        "# HELP quorvel_proxy_connections_total Client connections accepted since the proxy started.\n"
        "# TYPE quorvel_proxy_connections_total counter\n"
        "quorvel_proxy_connections_total 41\n"
        "# HELP quorvel_proxy_route_hits_total Backend connections made for requests of the route.\n"
        "# TYPE quorvel_proxy_route_hits_total counter\n"
        "quorvel_proxy_route_hits_total{route=\"0\",host=\"\",prefix=\"/\",backend=\"127.0.0.1:9000\"} 40\n"
        "quorvel_proxy_route_hits_total{route=\"1\",host=\"q\\\"h\\\\\",prefix=\"/api/\",backend=\"127.0.0.1:9001\"} 0\n"
        "# HELP quorvel_proxy_route_errors_total Backend connections of the route that could not be made.\n"
        "# TYPE quorvel_proxy_route_errors_total counter\n"
        "quorvel_proxy_route_errors_total{route=\"0\",host=\"\",prefix=\"/\",backend=\"127.0.0.1:9000\"} 1\n"
        "quorvel_proxy_route_errors_total{route=\"1\",host=\"q\\\"h\\\\\",prefix=\"/api/\",backend=\"127.0.0.1:9001\"} 0\n";
    EXPECT_EQ(metrics_render(status), expected);
}

TEST(ReloadRecord, AddsTheReloadMembersToTheReportAsValidJson)
{
    const ReloadRecord none{};
    EXPECT_EQ(reload_record_add_to_report("{\"running\":1}", none),
              "{\"running\":1,\"reloads_total\":0,\"reload_failures_total\":0,\"last_reload_failure_time\":0,"
              "\"last_reload_failure\":\"\"}");
    ReloadRecord failed{2, 1, 1700000000, "configuration file 'a\"b\n': not valid JSON", ""};
    EXPECT_EQ(reload_record_add_to_report("{\"routes\":[{}]}", failed),
              "{\"routes\":[{}],\"reloads_total\":2,\"reload_failures_total\":1,\"last_reload_failure_time\":"
              "1700000000,\"last_reload_failure\":\"configuration file 'a\\\"b\\n': not valid JSON\"}");
    // A report cut at the library's buffer is no object to add to: it stays as it came.
    EXPECT_EQ(reload_record_add_to_report("{\"routes\":[{\"host\":\"x", failed), "{\"routes\":[{\"host\":\"x");
}

TEST(MetricsText, ReloadFamiliesNameTheLastFailureOnlyOnceThereWasOne)
{
    EXPECT_EQ(metrics_render_reloads(ReloadRecord{3, 0, 0, "", "reloaded"}),
              "# HELP quorvel_proxy_reloads_total SIGHUP reloads that took the configuration file.\n"
              "# TYPE quorvel_proxy_reloads_total counter\n"
              "quorvel_proxy_reloads_total 3\n"
              "# HELP quorvel_proxy_reload_failures_total SIGHUP reloads that kept the running configuration.\n"
              "# TYPE quorvel_proxy_reload_failures_total counter\n"
              "quorvel_proxy_reload_failures_total 0\n");
    const std::string failed = metrics_render_reloads(ReloadRecord{3, 2, 1700000000, "port \"x\"\nline", ""});
    EXPECT_NE(failed.find("quorvel_proxy_reload_failures_total 2\n"), std::string::npos) << failed;
    EXPECT_NE(failed.find("quorvel_proxy_last_reload_failure_timestamp_seconds 1700000000\n"), std::string::npos)
        << failed;
    EXPECT_NE(failed.find("quorvel_proxy_last_reload_failure_info{message=\"port \\\"x\\\"\\nline\"} 1\n"),
              std::string::npos)
        << failed;
}

TEST(MetricsText, TargetsGetSeriesOfTheirOwnLabelledByRouteAndTarget)
{
    StatusSnapshot status{};
    RouteSnapshot listed = route("", "/", 9000, 7, 1);
    listed.targets = {{"127.0.0.1", 9000, 2, true, 7, 0}, {"127.0.0.2", 9000, 1, false, 0, 1}};
    listed.local_errors = 4;
    status.routes = {route("a", "/", 8000, 1, 0), listed};
    const std::string text = metrics_render(status);
    const std::string expected =
        "# HELP quorvel_proxy_target_up Whether the route's backend takes requests (1) or is out (0).\n"
        "# TYPE quorvel_proxy_target_up gauge\n"
        "quorvel_proxy_target_up{route=\"1\",target=\"127.0.0.1:9000\"} 1\n"
        "quorvel_proxy_target_up{route=\"1\",target=\"127.0.0.2:9000\"} 0\n"
        "# HELP quorvel_proxy_target_hits_total Backend connections made to the target for the route.\n"
        "# TYPE quorvel_proxy_target_hits_total counter\n"
        "quorvel_proxy_target_hits_total{route=\"1\",target=\"127.0.0.1:9000\"} 7\n"
        "quorvel_proxy_target_hits_total{route=\"1\",target=\"127.0.0.2:9000\"} 0\n"
        "# HELP quorvel_proxy_target_errors_total Connects to the target of the route that failed.\n"
        "# TYPE quorvel_proxy_target_errors_total counter\n"
        "quorvel_proxy_target_errors_total{route=\"1\",target=\"127.0.0.1:9000\"} 0\n"
        "quorvel_proxy_target_errors_total{route=\"1\",target=\"127.0.0.2:9000\"} 1\n"
        "# HELP quorvel_proxy_route_local_errors_total Connects of the route that failed in the proxy itself (no "
        "descriptor or memory), no target's fault.\n"
        "# TYPE quorvel_proxy_route_local_errors_total counter\n"
        "quorvel_proxy_route_local_errors_total{route=\"1\",host=\"\",prefix=\"/\",backend=\"127.0.0.1:9000\"} 4\n";
    ASSERT_GE(text.size(), expected.size());
    EXPECT_EQ(text.substr(text.size() - expected.size()), expected);
    // Without a route that lists targets, none of these families appears.
    status.routes = {route("a", "/", 8000, 1, 0)};
    EXPECT_EQ(metrics_render(status).find("target_"), std::string::npos);
}

// The port must stay apart from an IPv6 address's own colons in every view of the backend.
TEST(MetricsText, BracketsAnIpv6Backend)
{
    StatusSnapshot status{};
    status.routes = {route("", "/", 9000, 3, 0)};
    status.routes[0].target_ip = "::1";
    EXPECT_EQ(route_backend_text(status.routes[0]), "[::1]:9000");
    // The trailing 3 is the route's hit count, which ties the bracketed address to the hits
    // series.
    EXPECT_NE(metrics_render(status).find("backend=\"[::1]:9000\"} 3\n"), std::string::npos);
    const SummaryPorts ports = {8080, "", 8081, false};
    EXPECT_NE(status_start_summary(status, ports).find("-> [::1]:9000\n"), std::string::npos);
    status.routes[0].target_ip = "10.0.0.1";
    EXPECT_EQ(route_backend_text(status.routes[0]), "10.0.0.1:9000");

    status.listen_port = 8080;
    status.redirect_port = 8081;
    // No listen_address has been set up to here, and the summary then shows 0.0.0.0. Once it is
    // set below, both the listening and the redirect line must use it, in brackets.
    EXPECT_EQ(status_start_summary(status, ports).rfind("listening on 0.0.0.0:8080 ", 0), 0u) << "no address reported";
    status.listen_address = "::1";
    const std::string summary = status_start_summary(status, ports);
    EXPECT_EQ(summary.rfind("listening on [::1]:8080 ", 0), 0u) << summary;
    EXPECT_NE(summary.find("\nredirecting plain HTTP on [::1]:8081 to https"), std::string::npos) << summary;
}

TEST(StatusText, RatesComeFromTheChangeOfHitsBetweenRefreshes)
{
    StatusSnapshot before{};
    before.routes = {route("", "/", 9000, 10, 0), route("api", "/v1", 9001, 4, 0)};
    StatusSnapshot now = before;
    // Route 0 goes from 10 to 30 hits, which over 2 seconds is 10 per second. Route 1 is unchanged
    // and has a true rate of 0.0.
    now.routes[0].hits = 30;

    EXPECT_DOUBLE_EQ(status_route_rate(now, &before, 0, 2.0), 10.0);
    EXPECT_DOUBLE_EQ(status_route_rate(now, &before, 1, 2.0), 0.0);
    // A negative result means that no rate can be given, which keeps it apart from the 0.0 of an
    // idle route.
    EXPECT_LT(status_route_rate(now, nullptr, 0, 1.0), 0) << "no earlier refresh";
    EXPECT_LT(status_route_rate(now, &before, 0, 0.0), 0) << "no time passed";
    EXPECT_LT(status_route_rate(now, &before, 2, 1.0), 0) << "no such route";

    StatusSnapshot restarted = now;
    restarted.routes[0].hits = 3;
    EXPECT_LT(status_route_rate(restarted, &now, 0, 1.0), 0) << "counters went back";
    StatusSnapshot other_table = now;
    // An index alone does not identify a route: here index 1 has another path prefix, so its
    // counters must not be subtracted from the earlier ones.
    other_table.routes[1].path_prefix = "/v2";
    EXPECT_LT(status_route_rate(other_table, &now, 1, 1.0), 0) << "another route in that place";
    other_table.routes.pop_back();
    // Route 0 itself is the same in both snapshots. The differing number of routes, 1 against 2,
    // is enough to give no rate.
    EXPECT_LT(status_route_rate(other_table, &now, 0, 1.0), 0) << "another number of routes";
}

TEST(StatusText, WatchViewShowsCountersRoutesAndRates)
{
    StatusSnapshot before{};
    before.running = true;
    before.listen_port = 8080;
    before.routes = {route("", "/", 9000, 10, 0), route("api.example", "/v1", 9001, 4, 3)};
    StatusSnapshot now = before;
    now.active_connections = 1;
    now.total_connections = 25;
    now.routes[0].hits = 15;

    // With no earlier snapshot there is nothing to compute rates from, but the counters and the
    // state must still be shown.
    const std::string first = status_watch_view(now, nullptr, 0);
    EXPECT_NE(first.find("running  plain HTTP on port 8080"), std::string::npos) << first;
    EXPECT_NE(first.find("connections: 1 active, 25 total"), std::string::npos) << first;
    EXPECT_NE(first.find("last error: (none)"), std::string::npos) << first;

    const std::string view = status_watch_view(now, &before, 0.5);
    // A route's row starts with its index followed by a space; the newline in front keeps digits
    // elsewhere in the view from matching.
    const size_t row0 = view.find("\n0 ");
    const size_t row1 = view.find("\n1 ");
    ASSERT_NE(row0, std::string::npos) << view;
    ASSERT_NE(row1, std::string::npos) << view;
    // Cuts out one row without its newlines. The search for the end starts one past the newline
    // that was matched, since it would otherwise find that same newline.
    const std::string line0 = view.substr(row0 + 1, view.find('\n', row0 + 1) - row0 - 1);
    const std::string line1 = view.substr(row1 + 1, view.find('\n', row1 + 1) - row1 - 1);
    // Route 0: 5 more hits in half a second.
    EXPECT_NE(line0.find(" * "), std::string::npos) << line0;
    EXPECT_NE(line0.find("127.0.0.1:9000"), std::string::npos) << line0;
    // The rate is the last column. The space in the expected text makes sure the number is 10.0
    // and not the tail of a longer one such as 110.0.
    EXPECT_EQ(line0.substr(line0.size() - 5), " 10.0") << line0;
    EXPECT_NE(line1.find("api.example"), std::string::npos) << line1;
    EXPECT_NE(line1.find("/v1"), std::string::npos) << line1;
    EXPECT_EQ(line1.substr(line1.size() - 4), " 0.0") << line1;
    // The spaces on both sides keep the 4 hits, and below them the 3 errors, from matching a digit
    // inside a port or another number.
    EXPECT_NE(line1.find(" 4 "), std::string::npos) << line1;
    EXPECT_NE(line1.find(" 3 "), std::string::npos) << line1;
}

TEST(StatusText, RoutesWithTargetsListEachOneInTheSummaryAndTheWatchView)
{
    StatusSnapshot status{};
    status.listen_port = 8080;
    RouteSnapshot listed = route("", "/", 9000, 7, 1);
    listed.targets = {{"127.0.0.1", 9000, 2, true, 7, 0}, {"127.0.0.2", 9001, 1, false, 0, 1}};
    status.routes = {listed};
    EXPECT_EQ(status_start_summary(status, {8080, "", 0, false}),
              "listening on 0.0.0.0:8080 (plain HTTP)\n"
              "route 0: host *, prefix / -> 127.0.0.1:9000, 127.0.0.2:9001\n");
    const std::string view = status_watch_view(status, nullptr, 0);
    const size_t route_row = view.find("\n0 ");
    ASSERT_NE(route_row, std::string::npos) << view;
    // Under the route, one line per target: its state, address and counters.
    std::string rest = view.substr(view.find('\n', route_row + 1) + 1);
    const std::string first = rest.substr(0, rest.find('\n'));
    rest = rest.substr(rest.find('\n') + 1);
    const std::string second = rest.substr(0, rest.find('\n'));
    // Target lines are indented by four spaces, so the search for a row that starts with an index
    // cannot land on one of them.
    EXPECT_EQ(first.substr(0, 6), "    up") << view;
    EXPECT_NE(first.find("127.0.0.1:9000"), std::string::npos) << first;
    EXPECT_NE(first.find(" 7 "), std::string::npos) << first;
    EXPECT_EQ(second.substr(0, 8), "    down") << view;
    EXPECT_NE(second.find("127.0.0.2:9001"), std::string::npos) << second;
}

TEST(StatusText, StartSummarySaysWhereTheProxyListens)
{
    StatusSnapshot status{};
    status.tls = true;
    status.listen_port = 8443;
    status.redirect_port = 8080;
    status.routes = {route("", "/", 9000, 0, 0)};
    EXPECT_EQ(status_start_summary(status, {8443, "", 8080, false}),
              "listening on 0.0.0.0:8443 (TLS)\n"
              "redirecting plain HTTP on 0.0.0.0:8080 to https on port 8443\n"
              "route 0: host *, prefix / -> 127.0.0.1:9000\n");
    // A check says what a start would do; the ports are the summary's, not the report's.
    status.listen_port = 0;
    status.redirect_port = 0;
    // The last value, true, only changes the wording to "would"; the ports and routes are printed
    // as for a real start.
    EXPECT_EQ(status_start_summary(status, {8443, "", 8080, true}),
              "would listen on 0.0.0.0:8443 (TLS)\n"
              "would redirect plain HTTP on 0.0.0.0:8080 to https on port 8443\n"
              "route 0: host *, prefix / -> 127.0.0.1:9000\n");
    // A control character in a route text stays inside its line.
    status.routes = {route("line\nbreak\x01", "/\t", 9000, 0, 0)};
    // The newline, the byte 1 and the tab must appear as the visible texts \n, \x01 and \t.
    // Printed raw, the newline would split the route over two lines.
    EXPECT_NE(status_start_summary(status, {8443, "", 0, false})
                  .find("route 0: host line\\nbreak\\x01, prefix /\\t -> 127.0.0.1:9000\n"),
              std::string::npos)
        << status_start_summary(status, {8443, "", 0, false});
    status.tls = false;
    // 21287 is what remains of 86823 after taking off 65536. The note handed over with the ports
    // is placed inside the parentheses, right behind the protocol.
    const std::string bound = "listening on 0.0.0.0:21287 (plain HTTP; listen_port 86823 is above 65535: its low 16 bits are bound)\n";
    // Only the first line matters here. Since bound ends in a newline, the comparison also shows
    // that nothing follows the closing parenthesis.
    EXPECT_EQ(status_start_summary(status, {21287, "; listen_port 86823 is above 65535: its low 16 bits are bound", 0, false})
                  .substr(0, bound.size()),
              bound);
}

} // namespace

TEST(StatusText, Http2CountsShowOnlyWhenTheReportHasThem)
{
    const std::string base =
        "{\"running\":1,\"tls\":1,\"listen_port\":8443,\"redirect_port\":0,\"active_connections\":3,"
        "\"total_connections\":9,";
    const std::string rest = "\"routes\":[],\"last_error\":\"\"}";
    StatusSnapshot without;
    std::string reason;
    ASSERT_TRUE(status_snapshot_parse(base + rest, &without, &reason)) << reason;
    EXPECT_FALSE(without.has_h2);
    EXPECT_EQ(metrics_render(without).find("h2_"), std::string::npos);
    EXPECT_EQ(status_watch_view(without, nullptr, 0).find("http/2"), std::string::npos);

    StatusSnapshot with;
    const std::string h2 = "\"h2_connections_active\":2,\"h2_connections_total\":5,\"h2_streams_active\":7,"
                           "\"h2_streams_total\":40,";
    ASSERT_TRUE(status_snapshot_parse(base + h2 + rest, &with, &reason)) << reason;
    ASSERT_TRUE(with.has_h2);
    const std::string metrics = metrics_render(with);
    for (const char *line : {"quorvel_proxy_h2_active_connections 2\n", "quorvel_proxy_h2_connections_total 5\n",
                             "quorvel_proxy_h2_active_streams 7\n", "quorvel_proxy_h2_streams_total 40\n"})
        EXPECT_NE(metrics.find(line), std::string::npos) << line;
    EXPECT_NE(status_watch_view(with, nullptr, 0).find("http/2: 2 connections active, 5 total; 7 streams active, 40 total\n"),
              std::string::npos);
    // A report that names one count must name them all.
    EXPECT_FALSE(status_snapshot_parse(base + "\"h2_connections_active\":2," + rest, &with, &reason));
}

// The report's optional counters each get a family only when the report has them, so that the
// metrics of a configuration without their key stay as they were.
TEST(MetricsText, OptionalCountersShowOnlyWhenTheReportHasThem)
{
    const std::string base =
        "{\"running\":1,\"tls\":0,\"listen_port\":8080,\"redirect_port\":0,\"active_connections\":0,"
        "\"total_connections\":9,";
    const std::string rest = "\"routes\":[],\"last_error\":\"\"}";
    const struct {
        const char *member;     // in the report
        const char *family;     // its family in the metrics
    } cases[] = {
        {"access_log_dropped", "quorvel_proxy_access_log_dropped_total"},
        {"proxy_protocol_refused", "quorvel_proxy_protocol_refused_total"},
    };
    std::string reason;
    StatusSnapshot without;
    ASSERT_TRUE(status_snapshot_parse(base + rest, &without, &reason)) << reason;
    const std::string plain = metrics_render(without);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.member);
        EXPECT_EQ(plain.find(c.family), std::string::npos);
        StatusSnapshot with;
        ASSERT_TRUE(status_snapshot_parse(base + "\"" + c.member + "\":7," + rest, &with, &reason)) << reason;
        const std::string metrics = metrics_render(with);
        EXPECT_NE(metrics.find(std::string("# TYPE ") + c.family + " counter\n"), std::string::npos) << metrics;
        EXPECT_NE(metrics.find(std::string(c.family) + " 7\n"), std::string::npos) << metrics;
        // Not a number: the report is refused, not read as zero.
        EXPECT_FALSE(status_snapshot_parse(base + "\"" + c.member + "\":\"x\"," + rest, &with, &reason));
    }
}

TEST(ConfigJson, AccessLogOptionSetsTheKeyAndKeepsTheRest)
{
    const struct {
        std::string text, want;
    } cases[] = {
        {"{\"listen_port\":1}", "{\"access_log\":{\"path\":\"/l\"},\"listen_port\":1}"},
        {"{}", "{\"access_log\":{\"path\":\"/l\"}}"},
        {" { } ", " {\"access_log\":{\"path\":\"/l\"} } "},
        {"{\"access_log\":{\"path\":\"/old\",\"format\":\"json\"},\"a\":[1]}", "{\"access_log\":{\"path\":\"/l\"},\"a\":[1]}"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(config_with_access_log(c.text, "/l"), c.want) << c.text;
        EXPECT_EQ(config_json_problem(config_with_access_log(c.text, "/l")), "") << c.text;
    }
    EXPECT_EQ(access_log_path_problem("/var/log/quorvel-proxy/access.log"), "");
    EXPECT_NE(access_log_path_problem(""), "");
    EXPECT_NE(access_log_path_problem("a\\b"), "");
    EXPECT_NE(access_log_path_problem("a\nb"), "");
    EXPECT_NE(access_log_path_problem(std::string(512, 'a')), "");
    EXPECT_EQ(access_log_path_problem(std::string(511, 'a')), "");
}
