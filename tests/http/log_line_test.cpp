// The access log's line formats: the combined line byte for byte, the JSON object's fields, and
// the escaping that keeps a client's or backend's bytes from ending a line or a field.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string.h>

#include <string>

#include "http/log_line.h"

namespace {

// 2027-01-04 14:57:46.123 UTC.
constexpr long long SOME_TIME_MS = 1799074666123LL;

LogRequest sample_record()
{
    LogRequest r;
    log_request_clear(&r);
    r.time_ms = SOME_TIME_MS;
    strcpy(r.client_ip, "127.0.0.1");
    r.client_port = 40404;
    strcpy(r.method, "GET");
    strcpy(r.target, "/a?b=c");
    strcpy(r.protocol, "HTTP/1.1");
    strcpy(r.host, "example.test");
    strcpy(r.user_agent, "curl/8");
    r.status = 200;
    r.bytes_received = 80;
    r.bytes_sent = 150;
    r.body_bytes_sent = 12;
    r.duration_ms = 3;
    r.connect_ms = 1;
    r.first_byte_ms = 2;
    r.route = 0;
    strcpy(r.target_address, "127.0.0.1:8080");
    return r;
}

std::string line_of(const LogRequest &r, LogFormat format)
{
    std::string out(LOG_LINE_SIZE, '\0');
    out.resize(log_line_format(&r, format, out.data()));
    return out;
}

TEST(LogLine, CombinedIsTheToolsFieldOrder)
{
    LogRequest r = sample_record();
    EXPECT_EQ(line_of(r, LOG_FORMAT_COMBINED),
              "127.0.0.1 - - [04/Jan/2027:14:57:46 +0000] \"GET /a?b=c HTTP/1.1\" 200 12 \"-\" \"curl/8\"\n");
    // No request line (a head that timed out): one dash, as the tools expect; no status: 000.
    r.method[0] = '\0';
    r.status = 0;
    r.body_bytes_sent = 0;
    r.user_agent[0] = '\0';
    EXPECT_EQ(line_of(r, LOG_FORMAT_COMBINED), "127.0.0.1 - - [04/Jan/2027:14:57:46 +0000] \"-\" 000 0 \"-\" \"-\"\n");
}

TEST(LogLine, JsonHasEveryField)
{
    LogRequest r = sample_record();
    r.tls_version = "TLSv1.3";
    r.tls_suite = "TLS1-3-AES-128-GCM-SHA256";
    strcpy(r.request_id, "abc");
    std::string line = line_of(r, LOG_FORMAT_JSON);
    ASSERT_EQ(line.back(), '\n');
    nlohmann::json j = nlohmann::json::parse(line);
    EXPECT_EQ(j["time"], "2027-01-04T14:57:46.123Z");
    EXPECT_EQ(j["client_ip"], "127.0.0.1");
    EXPECT_EQ(j["client_port"], 40404);
    EXPECT_EQ(j["method"], "GET");
    EXPECT_EQ(j["target"], "/a?b=c");
    EXPECT_EQ(j["protocol"], "HTTP/1.1");
    EXPECT_EQ(j["host"], "example.test");
    EXPECT_EQ(j["status"], 200);
    EXPECT_EQ(j["bytes_received"], 80);
    EXPECT_EQ(j["bytes_sent"], 150);
    EXPECT_EQ(j["duration_ms"], 3);
    EXPECT_EQ(j["route"], 0);
    EXPECT_EQ(j["target_address"], "127.0.0.1:8080");
    EXPECT_EQ(j["connect_ms"], 1);
    EXPECT_EQ(j["first_byte_ms"], 2);
    EXPECT_EQ(j["tls_version"], "TLSv1.3");
    EXPECT_EQ(j["tls_suite"], "TLS1-3-AES-128-GCM-SHA256");
    EXPECT_EQ(j["request_id"], "abc");
    EXPECT_TRUE(j["reason"].is_null());
    EXPECT_TRUE(j["referer"].is_null());
    // A fixed answer: no backend, a reason.
    log_request_clear(&r);
    r.status = 502;
    r.reason = "no matching route";
    j = nlohmann::json::parse(line_of(r, LOG_FORMAT_JSON));
    EXPECT_EQ(j["reason"], "no matching route");
    EXPECT_TRUE(j["route"].is_null());
    EXPECT_TRUE(j["target_address"].is_null());
    EXPECT_TRUE(j["connect_ms"].is_null());
    EXPECT_TRUE(j["tls_version"].is_null());
}

// Bytes a client may put in a field, and how each format writes them.
struct EscapeCase {
    const char *raw;
    const char *combined;
    const char *json_text;       // inside the JSON string, as written in the line
};

TEST(LogLine, EveryFormatEscapesWhatCouldEndALineOrAField)
{
    const EscapeCase cases[] = {
        {"plain/text", "plain/text", "plain/text"},
        {"a\"b", "a\\x22b", "a\\\"b"},
        {"back\\slash", "back\\x5Cslash", "back\\\\slash"},
        {"cr\rlf\nend", "cr\\x0Dlf\\x0Aend", "cr\\u000Dlf\\u000Aend"},
        {"tab\tdel\x7f", "tab\\x09del\\x7F", "tab\\u0009del\\u007F"},
        {"high\xc3\xa9\xff", "high\\xC3\\xA9\\xFF", "high\\u00C3\\u00A9\\u00FF"},
        {"\" 200 1 \"-\" \"forged", "\\x22 200 1 \\x22-\\x22 \\x22forged", "\\\" 200 1 \\\"-\\\" \\\"forged"},
    };
    for (const EscapeCase &c : cases) {
        LogRequest r = sample_record();
        strcpy(r.target, c.raw);
        strcpy(r.user_agent, c.raw);
        strcpy(r.referer, c.raw);
        std::string combined = line_of(r, LOG_FORMAT_COMBINED);
        EXPECT_EQ(combined, std::string("127.0.0.1 - - [04/Jan/2027:14:57:46 +0000] \"GET ") + c.combined +
                                " HTTP/1.1\" 200 12 \"" + c.combined + "\" \"" + c.combined + "\"\n")
            << c.raw;
        std::string json = line_of(r, LOG_FORMAT_JSON);
        EXPECT_NE(json.find(std::string("\"target\":\"") + c.json_text + "\""), std::string::npos) << json;
        // One line each, and the JSON reads back to the bytes themselves.
        EXPECT_EQ(combined.find('\n'), combined.size() - 1);
        EXPECT_EQ(json.find('\n'), json.size() - 1);
        nlohmann::json j = nlohmann::json::parse(json);
        std::string decoded = j["user_agent"].get<std::string>();
        // \u00HH reads back as the code point U+00HH: the same byte value for every byte.
        std::string latin;
        for (size_t i = 0; i < decoded.size(); i++) {
            unsigned char ch = (unsigned char)decoded[i];
            if (ch >= 0xc2 && ch <= 0xc3 && i + 1 < decoded.size()) {
                latin += (char)(((ch & 0x03) << 6) | ((unsigned char)decoded[i + 1] & 0x3f));
                i++;
            } else {
                latin += (char)ch;
            }
        }
        EXPECT_EQ(latin, c.raw);
    }
}

TEST(LogLine, TheLongestFieldsStillMakeOneWholeLine)
{
    LogRequest r = sample_record();
    memset(r.target, '"', sizeof r.target - 1);
    r.target[sizeof r.target - 1] = '\0';
    memset(r.user_agent, '\x01', sizeof r.user_agent - 1);
    r.user_agent[sizeof r.user_agent - 1] = '\0';
    memset(r.referer, '\xff', sizeof r.referer - 1);
    r.referer[sizeof r.referer - 1] = '\0';
    memset(r.host, '\\', sizeof r.host - 1);
    r.host[sizeof r.host - 1] = '\0';
    std::string json = line_of(r, LOG_FORMAT_JSON);
    ASSERT_LE(json.size(), LOG_LINE_SIZE);
    nlohmann::json j = nlohmann::json::parse(json);
    EXPECT_EQ(j["target"].get<std::string>().size(), sizeof r.target - 1);
    EXPECT_EQ(j["user_agent"].get<std::string>().size(), sizeof r.user_agent - 1);
    std::string combined = line_of(r, LOG_FORMAT_COMBINED);
    EXPECT_EQ(combined.find('\n'), combined.size() - 1);
    EXPECT_NE(combined.find("\" 200 12 \""), std::string::npos);
}

TEST(LogLine, TakesTheRequestLineAndTheLoggedHeaders)
{
    struct Case {
        std::string head;
        const char *method, *target, *protocol, *host, *referer, *agent;
    };
    const Case cases[] = {
        {"GET /x?y HTTP/1.1\r\nHost: a.test\r\nUser-Agent:  ua 1 \r\nReferer: http://r/\r\n\r\n", "GET", "/x?y",
         "HTTP/1.1", "a.test", "http://r/", "ua 1"},
        // Names in any case; the first of repeated lines.
        {"POST / HTTP/1.0\r\nhost: b\r\nuser-agent: first\r\nUSER-AGENT: second\r\n\r\n", "POST", "/", "HTTP/1.0", "b",
         "", "first"},
        // A refused head: what its first line holds, up to its end.
        {"BAD\x01 /t\nx HTTP/9\r\n\r\n", "BAD\x01", "/t\nx", "HTTP/9", "", "", ""},
        {"GET", "GET", "", "", "", "", ""},
        {"", "", "", "", "", "", ""},
    };
    for (const Case &c : cases) {
        LogRequest r;
        log_request_clear(&r);
        log_request_take_head(&r, c.head.data(), c.head.size());
        EXPECT_STREQ(r.method, c.method) << c.head;
        EXPECT_STREQ(r.target, c.target) << c.head;
        EXPECT_STREQ(r.protocol, c.protocol) << c.head;
        EXPECT_STREQ(r.host, c.host) << c.head;
        EXPECT_STREQ(r.referer, c.referer) << c.head;
        EXPECT_STREQ(r.user_agent, c.agent) << c.head;
    }
    // A target longer than its field is cut, never spilt into the next one.
    std::string long_head = "GET /" + std::string(5000, 'a') + " HTTP/1.1\r\nHost: h\r\n\r\n";
    LogRequest r;
    log_request_clear(&r);
    log_request_take_head(&r, long_head.data(), long_head.size());
    EXPECT_EQ(strlen(r.target), LOG_TARGET_SIZE - 1);
    EXPECT_STREQ(r.protocol, "HTTP/1.1");
}

TEST(LogLine, AnAnswersBodyLength)
{
    const std::string answer = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 5\r\n\r\nhello";
    EXPECT_EQ(log_answer_body_length(answer.data(), answer.size()), 5u);
    EXPECT_EQ(log_answer_body_length("HTTP/1.1 200 OK\r\n", 17), 0u);
}

}  // namespace
