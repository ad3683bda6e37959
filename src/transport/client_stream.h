// The client side of a session, plain or TLS: the only way any stage reads from or writes to
// the client.
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include <mbedtls/ssl.h>

#include "transport/lingering_close.h"
#include "transport/deadline.h"
#include "transport/session_registry.h"
#include "transport/tls_peer.h"
#include "transport/tls_sites.h"

// client_read outcomes besides a positive byte count.
constexpr long CLIENT_RETRY = 0;
constexpr long CLIENT_END = -1;

// Socket bytes read ahead for the TLS library, which asks for a record's 5-byte header and then
// for its body: one read takes both, and often the next records too.
constexpr size_t TLS_READ_AHEAD_SIZE = 4096;

// The handshake's records gathered for one send: the library writes each handshake message as a
// record of its own and sends it at once, so a server's first flight would leave in six sends,
// each waking the client. A flight with a chain of a few certificates fits.
constexpr size_t TLS_FLIGHT_SIZE = 8192;

struct ClientStream {
    int32_t is_tls;
    int32_t fd;
    mbedtls_ssl_context ssl;
    // Serialises calls into ssl: the connection thread reads while the relay thread writes.
    pthread_mutex_t tls_lock;
    short retry_events;          // what the last TLS read that asked for a retry waits for
    // The last TLS read took everything the session held: the next one waits for the socket first.
    bool read_drained;
    SessionEntry *session;
    // Bounds every wait for the client's bytes (handshake, reads); DEADLINE_NONE for none.
    Deadline read_deadline;
    bool read_ended;             // a wait met read_deadline or failed: further reads end
    // The most one TLS record carries, known once the handshake is done (in TLS 1.3 one byte
    // less than the record's room, which also holds the content type). 0 for a plain stream.
    size_t record_payload;
    uint32_t socket_reads;       // TLS: reads of the socket so far, by the receive callback
    bool socket_read_short;      // TLS: the last of them returned less than it asked for
    size_t ahead_start;          // unread bytes of read_ahead are [ahead_start, ahead_end)
    size_t ahead_end;
    unsigned char *read_ahead;   // TLS_READ_AHEAD_SIZE bytes of the session's own; TLS only
    // While the handshake runs: TLS_FLIGHT_SIZE bytes of records not sent yet, [flight_start,
    // flight_end). Null once it is over, or when no room could be had (each record goes at once).
    unsigned char *flight;
    size_t flight_start;
    size_t flight_end;
    bool flight_owed;            // the library waits: the flight goes out before anything more
    bool write_shut;             // client_stream_linger has ended the sending side
    // Bytes from and to the client (decrypted ones with TLS), for the log. Each has one writer:
    // the thread that reads, and the one that writes.
    long long bytes_in;
    long long bytes_out;
    TlsHandshake handshake;      // the site the handshake chooses; TLS only
    TlsPeer peer;                // the site and client certificate, once the handshake is done
};

// Sets up the TLS session over stream->fd and completes the handshake. False on any failure;
// the teardown still runs client_stream_close.
bool client_stream_start_tls(ClientStream *stream, mbedtls_ssl_config *config);

// For an event loop, which waits for readiness itself: the calls below never wait.
//
// Sets up the TLS session over stream->fd, which must be non-blocking already (an event loop
// accepts it so), without the handshake. False on failure; client_stream_release still runs.
bool client_stream_setup_tls(ClientStream *stream, mbedtls_ssl_config *config);

// One step of the handshake: CLIENT_HANDSHAKE_DONE, CLIENT_HANDSHAKE_STEPPED (a step is done
// and the next may go on at once), CLIENT_RETRY (retry_events says what it waits for: POLLIN or
// POLLOUT) or CLIENT_END.
constexpr long CLIENT_HANDSHAKE_DONE = 1;
constexpr long CLIENT_HANDSHAKE_STEPPED = 2;
long client_handshake_step(ClientStream *stream);

// After the handshake: whether the client chose HTTP/2 ("h2") by ALPN.
bool client_stream_chose_h2(const ClientStream *stream);

// One read or write that never waits: a byte count, CLIENT_RETRY (retry_events says for what)
// or CLIENT_END. A TLS write that asked for a retry is repeated with the same bytes.
long client_read_now(ClientStream *stream, void *buf, size_t cap);

// After a TLS client_read_now that returned bytes, with stream->socket_reads as it was before
// it: whether that read emptied the socket (one of its socket reads returned less than it asked
// for) and left nothing received in the session or the read-ahead, so that only new bytes, and
// with them a new readiness event, can give the next read anything.
bool client_tls_read_drained(const ClientStream *stream, uint32_t socket_reads_before);
long client_write_now(ClientStream *stream, const void *buf, size_t len);

// As client_stream_close, with one try of the close notification and no wait for room.
void client_stream_release(ClientStream *stream);

// The start of client_stream_linger without its waits: one try of the TLS close notification,
// then the sending side shut. The caller reads away what comes, within the bounds below.
void client_stream_shut_write_now(ClientStream *stream);

// One read of at most cap bytes: a byte count, CLIENT_RETRY or CLIENT_END. With read_deadline
// set, a client that sends nothing until it passes ends the stream.
long client_read(ClientStream *stream, void *buf, size_t cap);

// Waits until a read that returned CLIENT_RETRY may make progress, or read_deadline passes.
void client_wait_retry(ClientStream *stream);

// How many of cap bytes to take in for one client_write_all, so that a TLS session sends full
// records only: a multiple of the record payload, never a short record after a full one.
size_t client_write_size(const ClientStream *stream, size_t cap);

// Writes all len bytes, or fails.
bool client_write_all(ClientStream *stream, const void *buf, size_t len);

// Makes a blocked client_read return CLIENT_END soon; writing stays possible.
void client_stop_reading(ClientStream *stream);

// After an answer that ends the connection: ends the sending side (after the TLS close
// notification) and reads away what the client still sends, until it closes, pauses, or a bound
// on time and bytes is reached. Closing with bytes unread would reset the connection, and a reset
// can destroy the answer before the client has read it.
void client_stream_linger(ClientStream *stream);
// As client_stream_linger, reading away at most max_bytes.
void client_stream_linger_upto(ClientStream *stream, size_t max_bytes);

// Sends the TLS close notification when TLS is on and releases the TLS session. The socket is
// left for the caller to close.
void client_stream_close(ClientStream *stream);
