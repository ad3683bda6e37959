// Fuzz target of the PROXY header parser: no read past the bytes given, a verdict that never
// changes as more bytes arrive once it is DONE or BAD, lengths within the protocol's limits, and
// the addresses of a header the writer makes from them read back the same.
#include <netinet/in.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <initializer_list>

#include "transport/proxy_header.h"

namespace {

// A broken invariant stops the run with its reason, as a crash would.
void fuzz_require(bool ok, const char *what, long detail)
{
    if (ok)
        return;
    fprintf(stderr, "proxy_header: %s (%ld)\n", what, detail);
    abort();
}

// Longer inputs only repeat what the longest header shows.
constexpr size_t INPUT_MAX = PROXY_HEADER_MAX + 64;
// Every shorter length up to this is checked, beyond it a sample.
constexpr size_t CUTS_EACH = 64;

bool same_address(const sockaddr_storage *a, const sockaddr_storage *b)
{
    if (a->ss_family != b->ss_family)
        return false;
    size_t size = a->ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    return memcmp(a, b, size) == 0;
}

bool mapped(const sockaddr_storage *address)
{
    return address->ss_family == AF_INET6 && IN6_IS_ADDR_V4MAPPED(&((const sockaddr_in6 *)address)->sin6_addr);
}

bool both_mapped(const ProxyOrigin *origin)
{
    return mapped(&origin->source) && mapped(&origin->destination);
}

// The parse of the first length bytes, in a buffer of exactly that size.
ProxyParse parse_cut(const uint8_t *data, size_t length, size_t *header_length, ProxyOrigin *origin)
{
    unsigned char *copy = (unsigned char *)malloc(length > 0 ? length : 1);
    memcpy(copy, data, length);
    ProxyParse parse = proxy_header_parse(copy, length, header_length, origin);
    free(copy);
    return parse;
}

void check_round_trip(const ProxyOrigin *origin)
{
    for (int32_t version : {PROXY_SEND_V1, PROXY_SEND_V2}) {
        unsigned char out[PROXY_HEADER_OUT_SIZE];
        size_t written = proxy_header_write(version, &origin->source, &origin->destination, out);
        size_t length = 0;
        ProxyOrigin again;
        fuzz_require(proxy_header_parse(out, written, &length, &again) == PROXY_PARSE_DONE && length == written,
                     "a written header does not read back", (long)version);
        fuzz_require(again.has_addresses, "a written header lost its addresses", (long)version);
        // Two IPv4-mapped ends go out as IPv4: the same ends in another form.
        if (both_mapped(origin))
            continue;
        fuzz_require(same_address(&again.source, &origin->source) &&
                         same_address(&again.destination, &origin->destination),
                     "a written header reads back other addresses", (long)version);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > INPUT_MAX)
        return -1;
    size_t full_length = 0;
    ProxyOrigin full;
    ProxyParse verdict = parse_cut(data, size, &full_length, &full);
    if (verdict == PROXY_PARSE_DONE) {
        fuzz_require(full_length >= 1 && full_length <= size && full_length <= PROXY_HEADER_MAX,
                     "header length outside the bytes", (long)full_length);
        fuzz_require(data[0] != 'P' || full_length <= PROXY_V1_MAX, "version 1 line over 107 bytes",
                     (long)full_length);
        if (full.has_addresses)
            check_round_trip(&full);
    }
    // A shorter input is a moment of the same connection: what it decided stays decided.
    for (size_t cut = 0; cut < size; cut += cut < CUTS_EACH ? 1 : 1 + cut / 8) {
        size_t length = 0;
        ProxyOrigin origin;
        ProxyParse parse = parse_cut(data, cut, &length, &origin);
        if (parse == PROXY_PARSE_BAD)
            fuzz_require(verdict == PROXY_PARSE_BAD, "a refused beginning became acceptable", (long)cut);
        if (parse == PROXY_PARSE_DONE)
            fuzz_require(verdict == PROXY_PARSE_DONE && length == full_length,
                         "more bytes changed a whole header", (long)cut);
        if (verdict == PROXY_PARSE_DONE && cut < full_length)
            fuzz_require(parse == PROXY_PARSE_MORE, "a header's beginning was decided early", (long)cut);
    }
    return 0;
}
