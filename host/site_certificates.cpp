// Reading the sites' certificates with Mbed TLS's X.509 parser: expiry dates and the names they
// cover (their DNS subjectAltNames, or the common name of one without any).
#include "host/site_certificates.h"

#include <ctype.h>
#include <stdio.h>

#include <mutex>

#include <mbedtls/oid.h>
#include <mbedtls/x509_crt.h>
#include <nlohmann/json.hpp>

static std::string lower(std::string text)
{
    for (char &c : text)
        c = (char)tolower((unsigned char)c);
    return text;
}

bool certificate_name_covers(const std::string &certificate_name, const std::string &listed)
{
    const std::string name = lower(certificate_name), want = lower(listed);
    if (name == want)
        return true;
    if (name.size() < 3 || name.compare(0, 2, "*.") != 0 || want.compare(0, 2, "*.") == 0)
        return false;
    const size_t dot = want.find('.');
    return dot != std::string::npos && dot > 0 && want.substr(dot) == name.substr(1);
}

// The DNS names a certificate serves.
static std::vector<std::string> certificate_names(const mbedtls_x509_crt *cert)
{
    std::vector<std::string> names;
    for (const mbedtls_x509_sequence *san = &cert->subject_alt_names; san != nullptr && san->buf.p != nullptr;
         san = san->next) {
        mbedtls_x509_subject_alternative_name parsed;
        if (mbedtls_x509_parse_subject_alt_name(&san->buf, &parsed) != 0)
            continue;
        if (parsed.type == MBEDTLS_X509_SAN_DNS_NAME)
            names.emplace_back((const char *)parsed.san.unstructured_name.p, parsed.san.unstructured_name.len);
        mbedtls_x509_free_subject_alt_name(&parsed);
    }
    if (!names.empty())
        return names;
    for (const mbedtls_x509_name *part = &cert->subject; part != nullptr && part->oid.p != nullptr; part = part->next) {
        if (MBEDTLS_OID_CMP(MBEDTLS_OID_AT_CN, &part->oid) == 0)
            names.emplace_back((const char *)part->val.p, part->val.len);
    }
    return names;
}

static SiteCertificate read_site(const std::vector<std::string> &names, const std::string &path)
{
    SiteCertificate site;
    site.names = names;
    site.cert_path = path;
    mbedtls_x509_crt cert;
    mbedtls_x509_crt_init(&cert);
    int result = mbedtls_x509_crt_parse_file(&cert, path.c_str());
    if (result != 0) {
        char code[32];
        snprintf(code, sizeof code, "-0x%04x", (unsigned int)-result);
        site.error = "cannot read " + path + " (" + code + ")";
        mbedtls_x509_crt_free(&cert);
        return site;
    }
    const mbedtls_x509_time &t = cert.valid_to;
    char when[64];
    snprintf(when, sizeof when, "%04d-%02d-%02d %02d:%02d:%02d UTC", t.year, t.mon, t.day, t.hour, t.min, t.sec);
    site.not_after = when;
    const std::vector<std::string> served = certificate_names(&cert);
    for (const std::string &listed : names) {
        bool covered = false;
        for (const std::string &name : served)
            covered = covered || certificate_name_covers(name, listed);
        if (!covered)
            site.uncovered.push_back(listed);
    }
    mbedtls_x509_crt_free(&cert);
    return site;
}

std::vector<SiteCertificate> site_certificates(const std::string &config_json)
{
    std::vector<SiteCertificate> out;
    const nlohmann::json config = nlohmann::json::parse(config_json, nullptr, false);
    if (!config.is_object() || !config.contains("tls_sites") || !config["tls_sites"].is_array())
        return out;
    if (config.contains("tls_cert") && config["tls_cert"].is_string())
        out.push_back(read_site({}, config["tls_cert"].get<std::string>()));
    for (const nlohmann::json &site : config["tls_sites"]) {
        if (!site.is_object() || !site.contains("tls_cert") || !site["tls_cert"].is_string())
            continue;
        std::vector<std::string> names;
        if (site.contains("server_names") && site["server_names"].is_array())
            for (const nlohmann::json &name : site["server_names"])
                if (name.is_string())
                    names.push_back(name.get<std::string>());
        out.push_back(read_site(names, site["tls_cert"].get<std::string>()));
    }
    return out;
}

static std::string joined(const std::vector<std::string> &names)
{
    std::string out;
    for (const std::string &name : names)
        out += (out.empty() ? "" : ", ") + name;
    return out;
}

std::string site_certificates_text(const std::vector<SiteCertificate> &sites)
{
    std::string out;
    for (const SiteCertificate &site : sites) {
        out += "site " + (site.names.empty() ? std::string("(other names)") : joined(site.names)) + ": " + site.cert_path;
        out += site.error.empty() ? ", expires " + site.not_after : ", " + site.error;
        out += "\n";
    }
    return out;
}

std::string site_certificates_add_to_report(const std::string &report, const std::vector<SiteCertificate> &sites)
{
    const size_t end = report.find_last_of('}');
    if (sites.empty() || end == std::string::npos)
        return report;
    nlohmann::json list = nlohmann::json::array();
    for (const SiteCertificate &site : sites)
        list.push_back({{"server_names", site.names}, {"tls_cert", site.cert_path}, {"not_after", site.not_after}});
    return report.substr(0, end) + ",\"sites\":" + list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
           report.substr(end);
}

static std::mutex g_sites_lock;
static std::vector<SiteCertificate> g_sites;

void site_certificates_publish(const std::vector<SiteCertificate> &sites)
{
    std::lock_guard<std::mutex> hold(g_sites_lock);
    g_sites = sites;
}

std::vector<SiteCertificate> site_certificates_current(void)
{
    std::lock_guard<std::mutex> hold(g_sites_lock);
    return g_sites;
}
