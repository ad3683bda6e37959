// The client-certificate lines of a forwarded head: the proxy's own X-Client-Cert-Subject and
// X-Client-Cert-Sha256, and never the client's.
#pragma once

#include <stddef.h>

// The two lines at their longest: names, a subject of up to subject_max bytes, 64 hex digits.
constexpr size_t client_cert_lines_max(size_t subject_max)
{
    return sizeof "X-Client-Cert-Subject: \r\nX-Client-Cert-Sha256: \r\n" - 1 + subject_max + 64;
}

// Whether a head line of length bytes is one of the two.
bool is_client_cert_header(const char *line, size_t length);

// Rewrites a head of length bytes that ends in its blank line, in place within capacity bytes:
// every client-certificate line goes, and with subject not nullptr the proxy's two lines go in
// before the blank line. The new length, or 0 when they do not fit.
size_t client_cert_lines_apply(char *head, size_t length, size_t capacity, const char *subject, const char *sha256);
