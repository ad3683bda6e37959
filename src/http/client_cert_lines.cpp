// Client-certificate lines, removed from a head and written anew, like the forwarding lines.
#include "http/client_cert_lines.h"

#include <stdio.h>
#include <string.h>
#include <strings.h>

#include "core/bounded_copy.h"

bool is_client_cert_header(const char *line, size_t length)
{
    static const char *const NAMES[] = {"X-Client-Cert-Subject:", "X-Client-Cert-Sha256:"};
    for (const char *name : NAMES) {
        size_t name_length = strlen(name);
        // A space before the colon would make a name a backend may still read as this one; the
        // parser refuses it, so the name and its colon are all that needs comparing.
        if (length >= name_length && strncasecmp(line, name, name_length) == 0)
            return true;
    }
    return false;
}

size_t client_cert_lines_apply(char *head, size_t length, size_t capacity, const char *subject, const char *sha256)
{
    if (length < 4)
        return 0;
    // The head's lines are [0, length - 2); each ends in "\r\n", then the blank line's "\r\n".
    size_t lines_end = length - 2;
    size_t read = 0, kept = 0;
    while (read < lines_end) {
        const char *eol = (const char *)memmem(head + read, lines_end - read, "\r\n", 2);
        if (eol == nullptr)
            return 0;
        size_t line = (size_t)(eol - (head + read)) + 2;
        if (!is_client_cert_header(head + read, line - 2)) {
            memmove(head + kept, head + read, line);
            kept += line;
        }
        read += line;
    }
    if (subject == nullptr) {
        memcpy(head + kept, "\r\n", 2);
        return kept + 2;
    }
    int block = snprintf(head + kept, capacity - kept, "X-Client-Cert-Subject: %s\r\nX-Client-Cert-Sha256: %s\r\n\r\n",
                         subject, sha256);
    size_t written = printed_length(block, capacity - kept);
    return written >= 4 && memcmp(head + kept + written - 4, "\r\n\r\n", 4) == 0 ? kept + written : 0;
}
