// Strict JSON checks of the configuration text (nlohmann-json), the top-level members found as
// the library finds them, and the known keys of each object of the configuration.
#include "host/config_json.h"

#include <arpa/inet.h>
#include <string.h>

#include <algorithm>

#include <nlohmann/json.hpp>

using nlohmann::json;

// The library reads a number from at most this many characters of a value.
constexpr size_t LIBRARY_NUMBER_CHARS = 15;
// A key this many edits or fewer from a known one is named as the likely meaning.
constexpr size_t LIKELY_TYPO_EDITS = 2;

// Which object of the configuration a key belongs in.
enum ConfigObject { TOP_LEVEL, ROUTE, ROUTE_TARGET, HEALTH_CHECK, TLS_SITE };

struct KnownKey {
    ConfigObject object;
    const char *key;
};

// Every key the library reads, by the object it belongs in. A new key of the library gets its row here.
static const KnownKey KNOWN_KEYS[] = {
    {TOP_LEVEL, "listen_port"},
    {TOP_LEVEL, "listen_address"},
    {TOP_LEVEL, "listen_backlog"},
    {TOP_LEVEL, "tls_cert"},
    {TOP_LEVEL, "tls_key"},
    {TOP_LEVEL, "tls_ciphersuites"},
    {TOP_LEVEL, "tls_session_tickets"},
    {TOP_LEVEL, "http_redirect_port"},
    {TOP_LEVEL, "routes"},
    {TOP_LEVEL, "header_timeout_ms"},
    {TOP_LEVEL, "max_connections"},
    {TOP_LEVEL, "per_request"},
    {TOP_LEVEL, "idle_timeout_ms"},
    {TOP_LEVEL, "response_timeout_ms"},
    {TOP_LEVEL, "backend_idle_max"},
    {TOP_LEVEL, "backend_idle_ms"},
    {TOP_LEVEL, "workers"},
    {TOP_LEVEL, "proxy_protocol"},
    {TOP_LEVEL, "proxy_protocol_from"},
    {TOP_LEVEL, "tls_sites"},
    {TOP_LEVEL, "tls_sni_host_match"},
    {TOP_LEVEL, "tls_client_ca"},
    {TOP_LEVEL, "tls_client_auth"},
    {TOP_LEVEL, "tls_client_crl"},
    {TLS_SITE, "server_names"},
    {TLS_SITE, "tls_cert"},
    {TLS_SITE, "tls_key"},
    {TLS_SITE, "tls_client_ca"},
    {TLS_SITE, "tls_client_auth"},
    {TLS_SITE, "tls_client_crl"},
    {ROUTE, "host"},
    {ROUTE, "path_prefix"},
    {ROUTE, "target_ip"},
    {ROUTE, "target_port"},
    {ROUTE, "targets"},
    {ROUTE, "balance"},
    {ROUTE, "max_fails"},
    {ROUTE, "fail_timeout_ms"},
    {ROUTE, "health_check"},
    {ROUTE, "send_proxy_protocol"},
    {ROUTE_TARGET, "target_ip"},
    {ROUTE_TARGET, "target_port"},
    {ROUTE_TARGET, "weight"},
    {ROUTE_TARGET, "send_proxy_protocol"},
    {HEALTH_CHECK, "path"},
    {HEALTH_CHECK, "interval_ms"},
    {HEALTH_CHECK, "timeout_ms"},
};

// The keys whose value the library binds or connects to as a port.
static const KnownKey PORT_KEYS[] = {
    {TOP_LEVEL, "listen_port"},
    {TOP_LEVEL, "http_redirect_port"},
    {ROUTE, "target_port"},
    {ROUTE_TARGET, "target_port"},
};

// Collects the first syntax error with its byte position; nothing else is kept.
struct SyntaxCheck : nlohmann::json_sax<json> {
    size_t position = 0;
    std::string what;

    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t &) override { return true; }
    bool string(string_t &) override { return true; }
    bool binary(binary_t &) override { return true; }
    bool start_object(size_t) override { return true; }
    bool key(string_t &) override { return true; }
    bool end_object() override { return true; }
    bool start_array(size_t) override { return true; }
    bool end_array() override { return true; }
    bool parse_error(size_t at, const std::string &, const nlohmann::detail::exception &error) override
    {
        position = at;
        what = error.what();
        return false;
    }
};

// nlohmann's message without its "[json.exception...] parse error at line L, column C: " head
// (a number too large for a double has no place in its message, only the bracketed name).
static std::string syntax_description(const std::string &message)
{
    const size_t column = message.find(", column ");
    if (column != std::string::npos && message.find(": ", column) != std::string::npos)
        return message.substr(message.find(": ", column) + 2);
    const size_t name_end = message.find("] ");
    return name_end == std::string::npos ? message : message.substr(name_end + 2);
}

std::string config_json_problem(const std::string &text)
{
    SyntaxCheck check;
    if (json::sax_parse(text, &check))
        return "";
    // The position counts the bytes read, the offending one included.
    const size_t at = check.position > 0 ? check.position - 1 : 0;
    size_t line = 1, line_start = 0;
    for (size_t i = 0; i < at && i < text.size(); i++) {
        if (text[i] == '\n') {
            line++;
            line_start = i + 1;
        }
    }
    return "line " + std::to_string(line) + ", column " + std::to_string(at - line_start + 1) + ": " +
           syntax_description(check.what);
}

static size_t skip_blanks(const std::string &text, size_t at)
{
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r'))
        at++;
    return at;
}

// The end of the string whose opening quote is at text[at]: the index after its closing quote.
static size_t string_end(const std::string &text, size_t at)
{
    for (at++; at < text.size(); at++) {
        if (text[at] == '\\')
            at++;
        else if (text[at] == '"')
            return at + 1;
    }
    return text.size();
}

// The end of the value that starts at text[at] (strict JSON): the index after it.
static size_t value_end(const std::string &text, size_t at)
{
    if (text[at] == '"')
        return string_end(text, at);
    int depth = 0;
    for (; at < text.size(); at++) {
        const char c = text[at];
        if (c == '"') {
            at = string_end(text, at) - 1;
        } else if (c == '{' || c == '[') {
            depth++;
        } else if (c == '}' || c == ']') {
            if (depth == 0)
                return at;
            if (--depth == 0)
                return at + 1;
        } else if (depth == 0 && (c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\r')) {
            return at;
        }
    }
    return at;
}

bool config_member_value(const std::string &text, const char *key, size_t *start, size_t *end)
{
    size_t at = skip_blanks(text, 0);
    if (at >= text.size() || text[at] != '{')
        return false;
    at = skip_blanks(text, at + 1);
    const size_t key_length = strlen(key);
    while (at < text.size() && text[at] == '"') {
        const size_t key_end = string_end(text, at);
        const bool wanted = key_end - at - 2 == key_length && text.compare(at + 1, key_length, key) == 0;
        const size_t value = skip_blanks(text, skip_blanks(text, key_end) + 1);
        const size_t after = value_end(text, value);
        if (wanted) {
            *start = value;
            *end = after;
            return true;
        }
        at = skip_blanks(text, after);
        if (at < text.size() && text[at] == ',')
            at = skip_blanks(text, at + 1);
    }
    return false;
}

int config_value_number(const std::string &value)
{
    std::string digits = value;
    if (digits.size() >= 2 && digits[0] == '"')
        digits = digits.substr(1, digits.size() - 2);
    if (digits.size() > LIBRARY_NUMBER_CHARS)
        digits.resize(LIBRARY_NUMBER_CHARS);
    size_t at = 0;
    while (at < digits.size() && strchr(" \t\n\v\f\r", digits[at]) != nullptr)
        at++;
    const bool negative = at < digits.size() && digits[at] == '-';
    if (at < digits.size() && (digits[at] == '-' || digits[at] == '+'))
        at++;
    unsigned long long number = 0;
    for (; at < digits.size() && digits[at] >= '0' && digits[at] <= '9'; at++)
        number = number * 10 + (unsigned long long)(digits[at] - '0');
    if (negative)
        number = 0 - number;
    return (int)(unsigned int)number;
}

// Edits (insertions, deletions, substitutions) that turn a into b.
static size_t edit_distance(const std::string &a, const std::string &b)
{
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); j++)
        row[j] = j;
    for (size_t i = 1; i <= a.size(); i++) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); j++) {
            const size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

static bool known_key(ConfigObject object, const std::string &key)
{
    for (const KnownKey &known : KNOWN_KEYS) {
        if (known.object == object && key == known.key)
            return true;
    }
    return false;
}

// The known key of the object most like key, when it is near enough to be a likely typo.
static std::string likely_meant(ConfigObject object, const std::string &key)
{
    std::string best;
    size_t best_edits = LIKELY_TYPO_EDITS + 1;
    for (const KnownKey &known : KNOWN_KEYS) {
        const size_t edits = edit_distance(key, known.key);
        if (known.object == object && edits < best_edits) {
            best = known.key;
            best_edits = edits;
        }
    }
    return best;
}

static bool is_port_key(ConfigObject object, const std::string &key)
{
    for (const KnownKey &port : PORT_KEYS) {
        if (port.object == object && key == port.key)
            return true;
    }
    return false;
}

static void check_port(const std::string &where, const std::string &key, const json &value,
                       std::vector<std::string> *warnings)
{
    if (!value.is_number_integer() && !value.is_string())
        return;
    const int configured = config_value_number(value.is_string() ? value.get<std::string>() : value.dump());
    if (configured >= 0 && configured <= 65535)
        return;
    warnings->push_back(where + key + " " + std::to_string(configured) + " is " +
                        (configured < 0 ? "below 0" : "above 65535") +
                        ": the proxy uses its low 16 bits, port " + std::to_string(config_bound_port(configured)));
}

static bool is_address(const std::string &text, int family)
{
    unsigned char address[sizeof(struct in6_addr)];
    return inet_pton(family, text.c_str(), address) == 1;
}

// A backend address the library takes but can never connect to: the proxy resolves no names and
// reads an IPv6 address without brackets.
static void check_target_ip(const std::string &where, const json &value, std::vector<std::string> *warnings)
{
    if (!value.is_string())
        return;
    const std::string ip = value.get<std::string>();
    if (is_address(ip, AF_INET) || is_address(ip, AF_INET6))
        return;
    const std::string outcome = ": the proxy connects to nothing there and answers every request of the route with "
                                "502 backend connection failed";
    if (ip.size() > 2 && ip.front() == '[' && ip.back() == ']' && is_address(ip.substr(1, ip.size() - 2), AF_INET6)) {
        warnings->push_back(where + "target_ip '" + ip + "': brackets are not part of an IPv6 address (write '" +
                            ip.substr(1, ip.size() - 2) + "')" + outcome);
        return;
    }
    warnings->push_back(where + "target_ip '" + ip + "' is not an IPv4 or IPv6 address, and the proxy looks up no "
                        "names" + outcome);
}

static void check_object(ConfigObject object, const std::string &where, const json &members,
                         std::vector<std::string> *warnings);

// The objects inside a member: the routes, a route's targets and its health check, the sites.
static void check_inner(ConfigObject object, const std::string &where, const std::string &key, const json &value,
                        std::vector<std::string> *warnings)
{
    if (object == TOP_LEVEL && key == "routes" && value.is_array()) {
        for (size_t i = 0; i < value.size(); i++)
            check_object(ROUTE, "routes[" + std::to_string(i) + "].", value[i], warnings);
    } else if (object == TOP_LEVEL && key == "tls_sites" && value.is_array()) {
        for (size_t i = 0; i < value.size(); i++)
            check_object(TLS_SITE, "tls_sites[" + std::to_string(i) + "].", value[i], warnings);
    } else if (object == ROUTE && key == "targets" && value.is_array()) {
        for (size_t i = 0; i < value.size(); i++)
            check_object(ROUTE_TARGET, where + "targets[" + std::to_string(i) + "].", value[i], warnings);
    } else if (object == ROUTE && key == "health_check") {
        check_object(HEALTH_CHECK, where + "health_check.", value, warnings);
    }
}

static void check_object(ConfigObject object, const std::string &where, const json &members,
                         std::vector<std::string> *warnings)
{
    if (!members.is_object())
        return;
    for (const auto &member : members.items()) {
        const std::string &key = member.key();
        if (!key.empty() && key[0] == '#')
            continue;
        if (!known_key(object, key)) {
            const std::string meant = likely_meant(object, key);
            warnings->push_back("unknown key '" + where + key + "', which the proxy ignores" +
                                (meant.empty() ? std::string() : " (did you mean '" + meant + "'?)"));
            continue;
        }
        if (is_port_key(object, key))
            check_port(where, key, member.value(), warnings);
        if (key == "target_ip")
            check_target_ip(where, member.value(), warnings);
        check_inner(object, where, key, member.value(), warnings);
    }
}

std::vector<std::string> config_warnings(const std::string &text)
{
    std::vector<std::string> warnings;
    const json document = json::parse(text, nullptr, false);
    check_object(TOP_LEVEL, "", document, &warnings);
    return warnings;
}

// The library's room for the path, its NUL included.
constexpr size_t ACCESS_LOG_PATH_ROOM = 512;

std::string access_log_path_problem(const std::string &path)
{
    if (path.empty())
        return "the path is empty";
    if (path.size() >= ACCESS_LOG_PATH_ROOM)
        return "the path is longer than " + std::to_string(ACCESS_LOG_PATH_ROOM - 1) + " bytes";
    for (unsigned char c : path)
        if (c < 0x20 || c == 0x7f || c == '"' || c == '\\')
            return "the path may not hold a quote, a backslash or a control character";
    return "";
}

std::string config_with_access_log(const std::string &text, const std::string &path)
{
    const std::string value = "{\"path\":\"" + path + "\"}";
    size_t start, end;
    if (config_member_value(text, "access_log", &start, &end))
        return text.substr(0, start) + value + text.substr(end);
    // A strict JSON object: its first byte that is not a blank is its opening brace.
    size_t brace = text.find('{');
    size_t next = text.find_first_not_of(" \t\r\n", brace + 1);
    const char *comma = next != std::string::npos && text[next] == '}' ? "" : ",";
    return text.substr(0, brace + 1) + "\"access_log\":" + value + comma + text.substr(brace + 1);
}
