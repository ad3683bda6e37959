// Fuzz target for the HTTP/2 session: the input is what a client sends after its preface, in
// pieces whose sizes the input's first byte chooses, fed to the server session with its real
// callbacks; each stream that opens is served at once by a scripted exchange that reads its
// rebuilt request and answers with a fixed HTTP/1.1 response (chunked with a trailer section, so
// that the unframing and the trailing HEADERS run too); at the input's end the session goes away
// as at the stop or a time limit, refusing the streams whose header block has not ended. Checked
// on every input: what each
// rebuilt request has so far is accepted by strict llhttp and begins with an HTTP/1.1 request
// line, no request outgrows its window, the answer is taken whole, the session's output is
// whole frames; the sanitizers check the rest.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include <llhttp.h>

#include "core/proxy_state.h"
#include "session/h2_session.h"
#include "transport/client_stream.h"

static const char CLIENT_PREFACE[] = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
static const char ANSWER[] =
    "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nX-A: 1\r\n\r\n5\r\nhello\r\n0\r\nX-Trailer: 1\r\n\r\n";
// Bytes read of one rebuilt request at most: a head and the window's body with chunk framing.
constexpr size_t REQUEST_READ_MAX = 4 * 65536;

[[noreturn]] static void fail(const char *what, const std::string &detail)
{
    fprintf(stderr, "invariant broken: %s\n%s\n", what, detail.c_str());
    abort();
}

// Reads what the stream has of its request and checks it with strict llhttp.
// Whether the request line's target holds a byte outside printable ASCII.
static bool target_has_non_uri_byte(const std::string &request)
{
    size_t start = request.find(' ');
    size_t end = request.find(" HTTP/1.1\r\n");
    if (start == std::string::npos || end == std::string::npos || end <= start)
        return false;
    for (size_t i = start + 1; i < end; i++) {
        unsigned char c = (unsigned char)request[i];
        if (c <= 0x20 || c >= 0x7f)
            return true;
    }
    return false;
}

static void check_request(H2Stream *stream)
{
    std::string request;
    char buf[16384];
    for (;;) {
        long n = h2_stream_read(stream, buf, sizeof buf);
        if (n <= 0)
            break;
        request.append(buf, (size_t)n);
        if (request.size() > REQUEST_READ_MAX)
            fail("a request longer than its window allows", request.substr(0, 200));
    }
    llhttp_settings_t settings;
    llhttp_settings_init(&settings);
    llhttp_t parser;
    llhttp_init(&parser, HTTP_REQUEST, &settings);
    llhttp_errno_t result = llhttp_execute(&parser, request.data(), request.size());
    // A request still arriving may end anywhere; what came must parse. The one refusal allowed is
    // a target holding a byte that no URI has: the library passes such a :path on, and the
    // exchange's own parse of the head answers it 400 as it does over HTTP/1.1.
    if (result == HPE_INVALID_URL && target_has_non_uri_byte(request))
        return;
    if (result != HPE_OK && result != HPE_PAUSED_UPGRADE)
        fail("a rebuilt request llhttp refuses", std::string(llhttp_errno_name(result)) + "\n" + request.substr(0, 400));
    if (request.compare(0, 5, "CONN") != 0 && request.find(" HTTP/1.1\r\n") == std::string::npos)
        fail("no HTTP/1.1 request line", request.substr(0, 200));
}

static bool stream_open(void *context, H2Stream *stream)
{
    (void)context;
    check_request(stream);
    // The answer goes in whole: the response buffer takes it.
    if (h2_stream_write(stream, ANSWER, sizeof ANSWER - 1) != (long)(sizeof ANSWER - 1))
        fail("the answer was not taken", "");
    h2_stream_exchange_over(stream);
    return true;
}

static void stream_ready(void *context, H2Stream *stream)
{
    (void)context;
    (void)stream;
}

static void stream_closed(void *context, H2Stream *stream)
{
    (void)context;
    stream->owner = nullptr;
}

// The output must be whole frames: each 9-byte header's length is followed by as many bytes.
static void check_frames(const std::string &out)
{
    size_t at = 0;
    while (at + 9 <= out.size()) {
        size_t length = ((size_t)(uint8_t)out[at] << 16) | ((size_t)(uint8_t)out[at + 1] << 8) | (uint8_t)out[at + 2];
        at += 9 + length;
    }
    if (at != out.size())
        fail("output that is not whole frames", std::to_string(out.size()));
}

static void drain_output(H2Session *session, std::string *out)
{
    const uint8_t *bytes = nullptr;
    size_t n;
    while ((n = h2_session_output(session, &bytes)) > 0)
        out->append((const char *)bytes, n);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    // The first byte sets the piece size (1 to 256): frames split anywhere across reads.
    size_t piece = (size_t)data[0] + 1;
    data++;
    size--;
    Http2Settings limits = {1, 8, 4096, 20, 4, 100, 4096};
    const H2Hooks hooks = {nullptr, stream_open, stream_ready, stream_closed};
    H2Session session;
    if (!h2_session_start(&session, &limits, &hooks))
        return 0;
    std::string input(CLIENT_PREFACE, sizeof CLIENT_PREFACE - 1);
    input.append((const char *)data, size);
    std::string out;
    bool going = true;
    for (size_t at = 0; going && at < input.size(); at += piece) {
        size_t length = input.size() - at < piece ? input.size() - at : piece;
        going = h2_session_receive(&session, (const uint8_t *)input.data() + at, length);
        drain_output(&session, &out);
    }
    if (going) {
        h2_session_go_away(&session);
        drain_output(&session, &out);
    }
    check_frames(out);
    h2_session_end(&session);
    return 0;
}
