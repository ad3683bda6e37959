// The access log end to end, in both modes, plain and TLS, in both formats: every request of a
// mixed run has one line with the right fields; hostile bytes cannot make a second line or break
// a field; a reload moves the writing to a renamed file's successor without losing a line; the
// report counts dropped lines only when the log is configured.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/certificates.h"
#include "support/clock.h"
#include "support/configs.h"
#include "support/files.h"
#include "support/http_client.h"
#include "support/mode_cases.h"
#include "support/net.h"
#include "support/proxy_fixture.h"
#include "support/report.h"
#include "support/scripted_backend.h"

namespace {

struct Mode {
    bool per_request;
    bool tls;
    bool json;
};

std::string mode_name(const ::testing::TestParamInfo<Mode> &info)
{
    return std::string(info.param.per_request ? "PerRequest" : "Tunnel") + (info.param.tls ? "Tls" : "Plain") +
           (info.param.json ? "Json" : "Combined");
}

// The lines of the file once it has at least want of them (5 s at most).
std::vector<std::string> wait_lines(const std::string &path, size_t want)
{
    std::vector<std::string> lines;
    for (long long until = now_ms() + 5000; now_ms() < until; usleep(10000)) {
        lines.clear();
        std::istringstream in(read_file(path));
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        if (lines.size() >= want)
            break;
    }
    return lines;
}

// One request's bytes on a connection of its own, then what comes back until the connection
// closes or until holds marker.
std::string exchange_raw(int port, bool tls, const std::string &request, const std::string &marker = "",
                         int wait_ms = 5000)
{
    HttpClient client;
    std::string got;
    if (!http_client_open(&client, port, tls)) {
        http_client_close(&client);
        return got;
    }
    set_socket_timeout(client.fd, wait_ms);
    bool sent = tls ? mbedtls_ssl_write(&client.ssl, (const unsigned char *)request.data(), request.size()) ==
                          (int)request.size()
                    : send_text(client.fd, request);
    while (sent && (marker.empty() || got.find(marker) == std::string::npos)) {
        char buf[4096];
        int n = tls ? mbedtls_ssl_read(&client.ssl, (unsigned char *)buf, sizeof buf)
                    : (int)recv(client.fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        got.append(buf, (size_t)n);
    }
    http_client_close(&client);
    return got;
}

// A command's standard output and whether it exited with 0.
bool run_command(const std::string &command, std::string *out)
{
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return false;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, pipe)) > 0;)
        out->append(buf, n);
    return pclose(pipe) == 0;
}

// The log tools operators feed the file to read every line: GoAccess with its COMBINED format
// counts each as a valid request, jq parses each JSON line.
void expect_tools_read(const std::string &path, bool json, size_t lines)
{
    std::string out;
    if (json) {
        ASSERT_TRUE(run_command("jq -c .status < '" + path + "'", &out)) << out;
        EXPECT_EQ((size_t)std::count(out.begin(), out.end(), '\n'), lines) << out;
        return;
    }
    std::string report = path + ".goaccess.json";
    ASSERT_TRUE(run_command("goaccess '" + path + "' --log-format=COMBINED -o '" + report + "' 2>&1", &out)) << out;
    nlohmann::json general = nlohmann::json::parse(read_file(report))["general"];
    EXPECT_EQ(general["total_requests"], lines);
    EXPECT_EQ(general["valid_requests"], lines);
    EXPECT_EQ(general["failed_requests"], 0);
}

// What one line says, in either format.
struct Logged {
    std::string method, target, protocol, host, reason, tls_version, target_address;
    int status = -1;
    long long route = -2;
    long long bytes_received = -1, bytes_sent = -1;
    std::string client_ip;
    long long client_port = -1;
};

bool parse_line(const std::string &line, bool json, Logged *out)
{
    if (json) {
        nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
        if (j.is_discarded())
            return false;
        auto text = [&](const char *key) { return j[key].is_string() ? j[key].get<std::string>() : std::string(); };
        out->method = text("method");
        out->target = text("target");
        out->protocol = text("protocol");
        out->host = text("host");
        out->reason = text("reason");
        out->tls_version = text("tls_version");
        out->target_address = text("target_address");
        out->client_ip = text("client_ip");
        out->client_port = j["client_port"].get<long long>();
        out->status = j["status"].get<int>();
        out->route = j["route"].is_null() ? -1 : j["route"].get<long long>();
        out->bytes_received = j["bytes_received"].get<long long>();
        out->bytes_sent = j["bytes_sent"].get<long long>();
        return true;
    }
    static const std::regex COMBINED(
        "^([0-9.]+) - - \\[\\d\\d/\\w{3}/\\d{4}:\\d\\d:\\d\\d:\\d\\d \\+0000\\] \"([^ \"]+) ([^ \"]+) ([^ \"]+)\" "
        "(\\d{3}) (\\d+) \"([^\"]*)\" \"([^\"]*)\"$");
    std::smatch m;
    if (!std::regex_match(line, m, COMBINED))
        return false;
    out->client_ip = m[1];
    out->method = m[2];
    out->target = m[3];
    out->protocol = m[4];
    out->status = std::stoi(m[5]);
    out->bytes_sent = std::stoll(m[6]);
    return true;
}

class AccessLogRun : public PkiRunTest, public ::testing::WithParamInterface<Mode> {
protected:
    void SetUp() override
    {
        ProxyRunTest::SetUp();
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        for (char &c : name)
            if (c == '/')
                c = '_';
        log_path = dir + "/" + name + ".log";
        unlink(log_path.c_str());
        down_fd = hold_refused_port(&down_port);
        ASSERT_NE(down_fd, -1);
    }
    void TearDown() override
    {
        proxy_stop();
        script_stop(&backend);
        close(down_fd);
        ProxyRunTest::TearDown();
    }

    // Routes: "test" to the backend, "down" to a port that refuses; extra keys at the end.
    std::string config(int listen_port, const std::string &path, const std::string &extra = "")
    {
        const Mode &mode = GetParam();
        std::string text = "{\"listen_port\":" + std::to_string(listen_port);
        if (mode.tls)
            text += ",\"tls_cert\":\"" + pki.ec_cert + "\",\"tls_key\":\"" + pki.ec_key + "\"";
        if (mode.per_request)
            text += ",\"per_request\":true,\"response_timeout_ms\":300";
        text += ",\"access_log\":{\"path\":\"" + path + "\"" + (mode.json ? ",\"format\":\"json\"" : "") + "}";
        text += ",\"routes\":[{\"host\":\"test\",\"target_port\":" + std::to_string(backend.port) +
                "},{\"host\":\"down\",\"target_port\":" + std::to_string(down_port) + "}]" + extra + "}";
        return engine_config(text);
    }
    void start_logging(Responder responder, const std::string &extra = "")
    {
        ASSERT_TRUE(script_start(&backend, std::move(responder)));
        port = start_on_free_port([this, extra](int free) { return config(free, log_path, extra); });
        ASSERT_NE(port, -1) << proxy_last_error();
    }

    std::string log_path;
    ScriptBackend backend;
    int down_fd = -1;
    int down_port = 0;
};

const char OK_ANSWER[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";

// The script: /slow gets no answer, /ws switches, HEAD gets a head of a 5-byte body, the rest
// 200 "ok"; the connection closes after each (a moment later, so that a body still arriving is
// read first).
Scripted mixed_answer(const std::string &head)
{
    if (head.find(" /slow ") != std::string::npos)
        return {"", false};
    if (head.find(" /ws ") != std::string::npos)
        return {"HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n", false};
    if (head.compare(0, 5, "HEAD ") == 0)
        return {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\n", true, 100};
    return {OK_ANSWER, true, 100};
}

struct MixedCase {
    const char *target;
    std::string request;
    int status;
    const char *method;
    const char *reason;          // "": none expected
    int route;                   // -1: none
    const char *marker;          // the reply is read until it holds this, else to the close
    bool tunnel;                 // the tunnel mode answers it too
};

TEST_P(AccessLogRun, EveryRequestOfAMixedRunHasOneLine)
{
    const Mode &mode = GetParam();
    start_logging(mixed_answer);
    const std::string close = "Connection: close\r\n";
    const MixedCase cases[] = {
        {"/get", "GET /get HTTP/1.1\r\nHost: test\r\nUser-Agent: tester\r\n" + close + "\r\n", 200, "GET", "", 0, "", true},
        {"/head", "HEAD /head HTTP/1.1\r\nHost: test\r\n" + close + "\r\n", 200, "HEAD", "", 0, "", true},
        {"/post", "POST /post HTTP/1.1\r\nHost: test\r\nContent-Length: 5\r\n" + close + "\r\nhello", 200, "POST", "", 0, "",
         true},
        {"/chunked",
         "POST /chunked HTTP/1.1\r\nHost: test\r\nTransfer-Encoding: chunked\r\n" + close + "\r\n5\r\nhello\r\n0\r\n\r\n",
         200, "POST", "", 0, "", true},
        {"/noroute", "GET /noroute HTTP/1.1\r\nHost: nowhere\r\n" + close + "\r\n", 502, "GET", "no matching route", -1, "",
         true},
        {"/down", "GET /down HTTP/1.1\r\nHost: down\r\n" + close + "\r\n", 502, "GET", "backend connection failed", 1, "",
         true},
        {"/slow", "GET /slow HTTP/1.1\r\nHost: test\r\n" + close + "\r\n", 504, "GET", "backend did not answer in time", 0,
         "", false},
        {"/bad", "GET /bad HTTP/1.1\r\nHost: test\r\nNo colon here\r\n\r\n", 400, "GET", "bad request", -1, "", false},
        {"/ws", "GET /ws HTTP/1.1\r\nHost: test\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n", 101, "GET", "", 0,
         "hello\n", true},
    };
    size_t expected = 0;
    for (const MixedCase &c : cases) {
        if (!mode.per_request && !c.tunnel)
            continue;
        expected++;
        std::string reply = exchange_raw(port, mode.tls, c.request, c.marker);
        ASSERT_EQ(reply.compare(0, 12, "HTTP/1.1 " + std::to_string(c.status)), 0) << c.target << ": " << reply;
    }
    std::vector<std::string> lines = wait_lines(log_path, expected);
    ASSERT_EQ(lines.size(), expected);
    std::map<std::string, Logged> by_target;
    for (const std::string &line : lines) {
        Logged logged;
        ASSERT_TRUE(parse_line(line, mode.json, &logged)) << line;
        EXPECT_TRUE(by_target.emplace(logged.target, logged).second) << "twice: " << line;
    }
    for (const MixedCase &c : cases) {
        if (!mode.per_request && !c.tunnel)
            continue;
        ASSERT_EQ(by_target.count(c.target), 1u) << c.target;
        const Logged &l = by_target[c.target];
        EXPECT_EQ(l.status, c.status) << c.target;
        EXPECT_EQ(l.method, c.method) << c.target;
        EXPECT_EQ(l.protocol, "HTTP/1.1") << c.target;
        EXPECT_EQ(l.client_ip, "127.0.0.1") << c.target;
        if (!mode.json)
            continue;
        EXPECT_EQ(l.reason, c.reason) << c.target;
        EXPECT_EQ(l.route, c.route) << c.target;
        EXPECT_GT(l.client_port, 0) << c.target;
        if (c.status != 400) {
            EXPECT_GE(l.bytes_received, (long long)c.request.size()) << c.target;
        }
        EXPECT_GT(l.bytes_sent, 0) << c.target;
        EXPECT_EQ(!l.tls_version.empty(), mode.tls) << c.target;
        if (c.route == 0) {
            EXPECT_EQ(l.target_address, "127.0.0.1:" + std::to_string(backend.port)) << c.target;
        }
        if (c.status != 400) {
            EXPECT_EQ(l.host, std::string(c.target) == "/noroute" ? "nowhere" : (c.route == 1 ? "down" : "test"));
        }
    }
    expect_tools_read(log_path, mode.json, expected);
    // The combined body bytes: the answer's body alone.
    if (!mode.json) {
        EXPECT_EQ(by_target["/get"].bytes_sent, mode.per_request ? 2 : (long long)strlen(OK_ANSWER));
        EXPECT_EQ(by_target["/noroute"].bytes_sent, 19);
    }
}

TEST_P(AccessLogRun, HostileBytesMakeNoSecondLineAndNoBrokenField)
{
    const Mode &mode = GetParam();
    start_logging([](const std::string &) { return Scripted{OK_ANSWER, true, 100}; });
    // Quotes, a line feed, NUL, a control byte and high bytes in the target, User-Agent and
    // Referer; the per-request mode refuses what its parser does not take (and logs it), the
    // tunnel mode passes most of it on. The tunnel's head reader takes a NUL for the end of the
    // text and waits for the rest of a head that never comes: no line, as for any head that
    // does not end.
    const std::string hostile[] = {
        std::string("GET /q\"uote\xff HTTP/1.1\r\nHost: test\r\nUser-Agent: a\" 200 0 \"-\" \"b\r\nReferer: \xfe\xfd\\\r\n") +
            "Connection: close\r\n\r\n",
        std::string("GET /lf\nsecond HTTP/1.1\r\nHost: test\r\nConnection: close\r\n\r\n"),
        std::string("GET /nul HTTP/1.1\r\nHost: test\r\nUser-Agent: x\0y\r\nConnection: close\r\n\r\n", 69),
        std::string("GET /ctl HTTP/1.1\r\nHost: test\r\nUser-Agent: \x01\x1b[31m\x7f\r\nConnection: close\r\n\r\n"),
    };
    size_t logged = 0;
    for (const std::string &request : hostile) {
        bool has_nul = request.find('\0') != std::string::npos;
        (void)exchange_raw(port, mode.tls, request, "", has_nul && !mode.per_request ? 300 : 5000);
        logged += has_nul && !mode.per_request ? 0 : 1;
    }
    std::vector<std::string> lines = wait_lines(log_path, logged);
    ASSERT_EQ(lines.size(), logged);
    for (const std::string &line : lines) {
        for (unsigned char c : line)
            EXPECT_TRUE(c >= 0x20 && c < 0x7f) << "a raw byte " << (int)c << " in " << line;
        if (mode.json) {
            nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
            ASSERT_FALSE(j.is_discarded()) << line;
            EXPECT_TRUE(j["status"].is_number()) << line;
            continue;
        }
        // Exactly the combined fields: every quote inside one is escaped.
        static const std::regex COMBINED("^127\\.0\\.0\\.1 - - \\[[^\\]]+\\] \"[^\"]*\" \\d{3} \\d+ \"[^\"]*\" \"[^\"]*\"$");
        EXPECT_TRUE(std::regex_match(line, COMBINED)) << line;
    }
}

TEST_P(AccessLogRun, ARotationByReloadLosesNoLine)
{
    const Mode &mode = GetParam();
    start_logging([](const std::string &) { return Scripted{OK_ANSWER, true}; });
    const int REQUESTS = 40;
    for (int i = 0; i < REQUESTS; i++) {
        if (i == REQUESTS / 2) {
            // As a log rotation does: rename the file, then have the proxy open its name anew.
            ASSERT_EQ(rename(log_path.c_str(), (log_path + ".1").c_str()), 0);
            ASSERT_EQ(proxy_reload(config(port, log_path).c_str()), 0) << proxy_last_error();
        }
        std::string request = "GET /r" + std::to_string(i) + " HTTP/1.1\r\nHost: test\r\nConnection: close\r\n\r\n";
        ASSERT_EQ(exchange_raw(port, mode.tls, request).compare(0, 12, "HTTP/1.1 200"), 0) << i;
    }
    // Both files together hold each request once.
    std::vector<std::string> all;
    for (long long until = now_ms() + 5000; now_ms() < until; usleep(10000)) {
        all = wait_lines(log_path + ".1", 0);
        std::vector<std::string> later = wait_lines(log_path, 0);
        all.insert(all.end(), later.begin(), later.end());
        if (all.size() >= (size_t)REQUESTS)
            break;
    }
    ASSERT_EQ(all.size(), (size_t)REQUESTS);
    std::map<std::string, int> seen;
    for (const std::string &line : all) {
        Logged logged;
        ASSERT_TRUE(parse_line(line, mode.json, &logged)) << line;
        seen[logged.target]++;
    }
    for (int i = 0; i < REQUESTS; i++)
        EXPECT_EQ(seen["/r" + std::to_string(i)], 1) << i;
    EXPECT_FALSE(wait_lines(log_path, 1).empty()) << "the new file is written";
    EXPECT_EQ(status_number(status_report(), "access_log_dropped"), 0);
}

// The X-Request-Id values of a head.
std::vector<std::string> request_ids(const std::string &head)
{
    std::vector<std::string> ids;
    static const std::regex LINE("\r\nX-Request-Id: ([^\r]*)\r\n", std::regex::icase);
    for (std::sregex_iterator it(head.begin(), head.end(), LINE), end; it != end; ++it)
        ids.push_back((*it)[1]);
    return ids;
}

TEST_P(AccessLogRun, RequestIdsAreForwardedLoggedAndForgedOnesReplaced)
{
    const Mode &mode = GetParam();
    start_logging([](const std::string &) { return Scripted{OK_ANSWER, true}; }, ",\"request_id\":true");
    const std::string longest(64, 'k');
    struct Case {
        std::string target;
        std::string id_line;
        std::string kept;        // empty: a new id
    };
    const Case cases[] = {
        {"/own", "X-Request-Id: client-id.1\r\n", "client-id.1"},
        {"/longest", "X-Request-Id: " + longest + "\r\n", longest},
        {"/long", "X-Request-Id: " + longest + "k\r\n", ""},
        {"/spaces", "X-Request-Id: a b\r\n", ""},
        {"/twice", "X-Request-Id: first\r\nX-Request-Id: second\r\n", "first"},
        {"/none", "", ""},
    };
    for (const Case &c : cases) {
        std::string request = "GET " + c.target + " HTTP/1.1\r\nHost: test\r\n" + c.id_line + "Connection: close\r\n\r\n";
        ASSERT_EQ(exchange_raw(port, mode.tls, request).compare(0, 12, "HTTP/1.1 200"), 0) << c.target;
    }
    std::vector<std::string> lines = wait_lines(log_path, std::size(cases));
    ASSERT_EQ(lines.size(), std::size(cases));
    std::map<std::string, std::string> logged;
    for (const std::string &line : lines) {
        Logged l;
        ASSERT_TRUE(parse_line(line, mode.json, &l)) << line;
        if (mode.json)
            logged[l.target] = nlohmann::json::parse(line)["request_id"].get<std::string>();
    }
    std::map<std::string, std::string> forwarded;
    for (const std::string &head : script_requests(&backend)) {
        std::string target = head.substr(4, head.find(' ', 4) - 4);
        std::vector<std::string> ids = request_ids(head);
        ASSERT_EQ(ids.size(), 1u) << head;
        forwarded[target] = ids[0];
    }
    std::set<std::string> new_ids;
    for (const Case &c : cases) {
        ASSERT_EQ(forwarded.count(c.target), 1u) << c.target;
        const std::string &id = forwarded[c.target];
        if (c.kept.empty()) {
            EXPECT_EQ(id.size(), 32u) << c.target << ": " << id;
            EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << c.target << ": " << id;
            EXPECT_TRUE(new_ids.insert(id).second) << "an id came twice: " << id;
        } else {
            EXPECT_EQ(id, c.kept) << c.target;
        }
        if (mode.json) {
            EXPECT_EQ(logged[c.target], id) << c.target;
        }
    }
}

// Behind a balancer the log names the client that the PROXY header names, not the balancer.
TEST_P(AccessLogRun, TheLogNamesTheClientOfAProxyHeader)
{
    const Mode &mode = GetParam();
    if (mode.tls || !mode.json)
        GTEST_SKIP() << "one plain JSON run per mode and engine is enough: the address is the session's";
    start_logging([](const std::string &) { return Scripted{OK_ANSWER, true}; }, ",\"proxy_protocol\":true");
    int fd = connect_loopback(port);
    ASSERT_NE(fd, -1);
    set_socket_timeout(fd, 5000);
    ASSERT_TRUE(send_text(fd, "PROXY TCP4 203.0.113.7 127.0.0.1 40123 80\r\n"
                              "GET /behind HTTP/1.1\r\nHost: test\r\nConnection: close\r\n\r\n"));
    std::string reply = recv_until_close(fd);
    close(fd);
    ASSERT_EQ(reply.compare(0, 12, "HTTP/1.1 200"), 0) << reply;
    std::vector<std::string> lines = wait_lines(log_path, 1);
    ASSERT_EQ(lines.size(), 1u);
    Logged logged;
    ASSERT_TRUE(parse_line(lines[0], true, &logged)) << lines[0];
    EXPECT_EQ(logged.client_ip, "203.0.113.7");
    EXPECT_EQ(logged.client_port, 40123);
    EXPECT_EQ(logged.target, "/behind");
}

// HTTP/2 streams (the event engine with "http2") log like requests: one line each, with the
// protocol the client spoke and the TLS session of its connection.
TEST_P(AccessLogRun, EachHttp2StreamHasItsLine)
{
    const Mode &mode = GetParam();
    if (engine_workers() == 0)
        GTEST_SKIP() << "HTTP/2 needs the event engine";
    if (!mode.per_request || !mode.json)
        GTEST_SKIP() << "HTTP/2 is served in the per-request mode; one format is enough for its fields";
    start_logging([](const std::string &) { return Scripted{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", false}; },
                  ",\"http2\":true");
    std::string base = std::string(mode.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port);
    for (const char *target : {"/h2a", "/h2b"}) {
        std::string out;
        ASSERT_TRUE(run_command("curl -s -k " + std::string(mode.tls ? "--http2" : "--http2-prior-knowledge") +
                                    " -H 'Host: test' -o /dev/null -w '%{http_version}' " + base + target,
                                &out))
            << out;
        EXPECT_EQ(out, "2") << target;
    }
    std::vector<std::string> lines = wait_lines(log_path, 2);
    ASSERT_EQ(lines.size(), 2u);
    std::set<std::string> targets;
    for (const std::string &line : lines) {
        Logged l;
        ASSERT_TRUE(parse_line(line, true, &l)) << line;
        targets.insert(l.target);
        EXPECT_EQ(l.protocol, "HTTP/2.0") << line;
        EXPECT_EQ(l.status, 200) << line;
        EXPECT_EQ(l.client_ip, "127.0.0.1") << line;
        if (mode.tls) {
            EXPECT_EQ(l.tls_version, "TLSv1.3") << line;
        } else {
            EXPECT_EQ(l.tls_version, "") << line;
        }
    }
    EXPECT_EQ(targets, (std::set<std::string>{"/h2a", "/h2b"}));
}

INSTANTIATE_TEST_SUITE_P(Modes, AccessLogRun,
                         ::testing::Values(Mode{false, false, false}, Mode{false, false, true}, Mode{false, true, false},
                                           Mode{false, true, true}, Mode{true, false, false}, Mode{true, false, true},
                                           Mode{true, true, false}, Mode{true, true, true}),
                         mode_name);

// Start failures and the report's key, on the threads and the engine alike.
class AccessLogKeys : public ProxyRunTest {};

TEST_F(AccessLogKeys, TheReportShowsDroppedLinesOnlyWithTheKey)
{
    std::string dir = make_temp_dir();
    ScriptBackend backend;
    ASSERT_TRUE(script_start(&backend, [](const std::string &) { return Scripted{OK_ANSWER, true}; }));
    int port = start_on_free_port([&](int free) {
        return engine_config("{\"listen_port\":" + std::to_string(free) + ",\"routes\":[{\"target_port\":" +
                             std::to_string(backend.port) + "}]}");
    });
    ASSERT_NE(port, -1) << proxy_last_error();
    EXPECT_EQ(status_report().find("access_log_dropped"), std::string::npos);
    std::string with_log = engine_config("{\"listen_port\":" + std::to_string(port) + ",\"access_log\":{\"path\":\"" +
                                         dir + "/a.log\"},\"routes\":[{\"target_port\":" + std::to_string(backend.port) +
                                         "}]}");
    // A reload may bring the log, and the report its count.
    ASSERT_EQ(proxy_reload(with_log.c_str()), 0) << proxy_last_error();
    EXPECT_EQ(status_number(status_report(), "access_log_dropped"), 0);
    EXPECT_EQ(http_get_once(port, false, "/x").status, 200);
    EXPECT_EQ(wait_lines(dir + "/a.log", 1).size(), 1u);
    // A file that cannot be opened fails the reload with its reason, and the log goes on.
    std::string bad = with_log;
    bad.replace(bad.find(dir + "/a.log"), dir.size() + 6, dir + "/none/a.log");
    EXPECT_EQ(proxy_reload(bad.c_str()), -1);
    EXPECT_NE(std::string(proxy_last_error()).find("access_log: cannot open " + dir + "/none/a.log"), std::string::npos)
        << proxy_last_error();
    EXPECT_EQ(http_get_once(port, false, "/y").status, 200);
    EXPECT_EQ(wait_lines(dir + "/a.log", 2).size(), 2u);
    proxy_stop();
    // And the start fails with it.
    std::string bad_start = bad;
    EXPECT_EQ(proxy_start(bad_start.c_str()), -1);
    EXPECT_NE(std::string(proxy_last_error()).find("cannot open"), std::string::npos) << proxy_last_error();
    script_stop(&backend);
    remove_tree(dir);
}

// A file that takes no more (a FIFO nobody reads, a full filesystem) costs lines, never requests:
// every one is answered, and the report's count of dropped lines grows.
TEST_F(AccessLogKeys, AFileThatTakesNoMoreDropsLinesAndEveryRequestIsServed)
{
    std::string dir = make_temp_dir();
    std::string fifo = dir + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_NE(reader, -1);
    std::string small = dir + "/small";
    ASSERT_EQ(mkdir(small.c_str(), 0700), 0);
    bool mounted = mount("tmpfs", small.c_str(), "tmpfs", 0, "size=16k") == 0;
    ScriptBackend backend;
    ASSERT_TRUE(script_start(&backend, [](const std::string &) {
        return Scripted{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", false};
    }));
    std::vector<std::string> files = {fifo, mounted ? small + "/access.log" : "/dev/full"};
    for (const std::string &file : files) {
        SCOPED_TRACE(file);
        int port = start_on_free_port([&](int free) {
            return engine_config("{\"listen_port\":" + std::to_string(free) +
                                 ",\"per_request\":true,\"access_log\":{\"path\":\"" + file +
                                 "\"},\"routes\":[{\"target_port\":" + std::to_string(backend.port) + "}]}");
        });
        ASSERT_NE(port, -1) << proxy_last_error();
        // Far more lines than the FIFO's 64 KiB or the filesystem's 16 KiB hold.
        constexpr int REQUESTS = 2000;
        HttpClient client;
        ASSERT_TRUE(http_client_open(&client, port, false));
        int answered = 0;
        for (int i = 0; i < REQUESTS; i++)
            answered += http_client_get(&client, "/r" + std::to_string(i), "test").status == 200 ? 1 : 0;
        http_client_close(&client);
        EXPECT_EQ(answered, REQUESTS);
        // The writer finds the file refusing within a drain or two; the count then only grows.
        long dropped = 0;
        for (long long until = now_ms() + 5000; now_ms() < until && dropped == 0; usleep(10000))
            dropped = status_number(status_report(), "access_log_dropped");
        EXPECT_GT(dropped, 0);
        proxy_stop();
    }
    script_stop(&backend);
    close(reader);
    if (mounted)
        umount2(small.c_str(), MNT_DETACH);
    remove_tree(dir);
}

}  // namespace
