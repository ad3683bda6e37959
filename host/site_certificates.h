// The certificates of a configuration's TLS sites as the operator needs to see them: each site's
// names, its certificate's expiry, and the names its certificate does not cover.
#pragma once

#include <string>
#include <vector>

struct SiteCertificate {
    std::vector<std::string> names;      // the site's server_names; empty for the top-level certificate
    std::string cert_path;
    std::string not_after;               // "YYYY-MM-DD HH:MM:SS UTC", or "" when it cannot be read
    std::string error;                   // why the file cannot be read, or ""
    std::vector<std::string> uncovered;  // listed names that none of the certificate's names covers
};

// The top-level certificate and then each member of tls_sites; empty when the text has no
// tls_sites (one certificate serves every name, and nothing here is shown).
std::vector<SiteCertificate> site_certificates(const std::string &config_json);

// Whether a certificate name (a DNS name or a wildcard of one leftmost label) covers a listed
// name; a listed wildcard is covered only by the same wildcard. Without case.
bool certificate_name_covers(const std::string &certificate_name, const std::string &listed);

// One line per site, for the watch view and the start summary.
std::string site_certificates_text(const std::vector<SiteCertificate> &sites);

// The report with a "sites" member added: [{"server_names":[...],"tls_cert":...,"not_after":...}].
// The report as it is when sites is empty.
std::string site_certificates_add_to_report(const std::string &report, const std::vector<SiteCertificate> &sites);

// The sites of the configuration that runs, kept for the admin endpoint's thread and the watch
// view; set at the start and by every reload that succeeds.
void site_certificates_publish(const std::vector<SiteCertificate> &sites);
std::vector<SiteCertificate> site_certificates_current(void);
