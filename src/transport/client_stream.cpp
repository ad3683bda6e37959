// Client stream operations over a plain socket or a TLS session.
//
// A TLS session is read by the connection thread and written by the relay thread, but one
// mbedtls_ssl_context must never be entered by two threads at once. The client socket is
// therefore non-blocking under TLS: every library call returns at once and is made under the
// stream's lock, while the waiting for readiness (poll) happens outside the lock. A reader
// blocked on an idle client thus never holds up the writer, and the other way round.
#include "transport/client_stream.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mbedtls/net_sockets.h>

#include "core/socket_io.h"

// Bounds the close notification's wait for room in the send buffer of a client that stopped
// reading.
constexpr int CLOSE_NOTIFY_WAIT_MS = 1000;


// A socket call's result in the library's terms: a byte count, retry for a call that would
// block or was interrupted, or a failure.
static int socket_result(ssize_t n, int retry, int failure)
{
    if (n >= 0)
        return (int)n;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
        return retry;
    if (errno == EPIPE || errno == ECONNRESET)
        return MBEDTLS_ERR_NET_CONN_RESET;
    return failure;
}

static int socket_send(int fd, const unsigned char *buf, size_t len)
{
    return socket_result(send(fd, buf, len, MSG_NOSIGNAL), MBEDTLS_ERR_SSL_WANT_WRITE, MBEDTLS_ERR_NET_SEND_FAILED);
}

// Sends what the flight holds: 0 once all of it is out, else the library's retry or failure.
static int flight_flush(ClientStream *stream)
{
    while (stream->flight_start < stream->flight_end) {
        int n = socket_send(stream->fd, stream->flight + stream->flight_start, stream->flight_end - stream->flight_start);
        if (n < 0)
            return n;
        stream->flight_start += (size_t)n;
    }
    stream->flight_start = 0;
    stream->flight_end = 0;
    stream->flight_owed = false;
    return 0;
}

// Records from here on go out as they come: the handshake is over, or the session ends. What
// the flight still holds is tried once first (an alert that ends a failed handshake).
static void flight_end(ClientStream *stream)
{
    if (stream->flight == nullptr)
        return;
    (void)flight_flush(stream);
    free(stream->flight);
    stream->flight = nullptr;
}

// The library's own send callback writes without MSG_NOSIGNAL; a closed peer must not raise
// SIGPIPE in the host, so this one takes its place with the same contract. During the handshake
// records are gathered in the flight, which handshake_call sends once the library waits.
static int tls_socket_send(void *context, const unsigned char *buf, size_t len)
{
    ClientStream *stream = (ClientStream *)context;
    if (stream->flight == nullptr)
        return socket_send(stream->fd, buf, len);
    if (TLS_FLIGHT_SIZE - stream->flight_end < len) {
        int flushed = flight_flush(stream);
        if (flushed != 0)
            return flushed;
        if (len > TLS_FLIGHT_SIZE)
            return socket_send(stream->fd, buf, len);
    }
    memcpy(stream->flight + stream->flight_end, buf, len);
    stream->flight_end += len;
    return (int)len;
}

// One read of the socket, with the contract of the library's own receive callback, which also
// queries the socket's flags after every read that finds nothing.
static int socket_recv(int fd, unsigned char *buf, size_t len)
{
    return socket_result(recv(fd, buf, len, 0), MBEDTLS_ERR_SSL_WANT_READ, MBEDTLS_ERR_NET_RECV_FAILED);
}

// The receive callback: small requests are served from the read-ahead buffer, refilled by one
// read; a request at least as large as the buffer, with the buffer empty, reads straight into
// the library's own.
static int tls_socket_recv(void *context, unsigned char *buf, size_t len)
{
    ClientStream *stream = (ClientStream *)context;
    if (stream->ahead_start == stream->ahead_end) {
        size_t asked = len >= TLS_READ_AHEAD_SIZE ? len : TLS_READ_AHEAD_SIZE;
        int n = asked == len ? socket_recv(stream->fd, buf, len)
                             : socket_recv(stream->fd, stream->read_ahead, TLS_READ_AHEAD_SIZE);
        stream->socket_reads++;
        stream->socket_read_short = n >= 0 && (size_t)n < asked;
        if (asked == len || n <= 0)
            return n;
        stream->ahead_start = 0;
        stream->ahead_end = (size_t)n;
    }
    size_t available = stream->ahead_end - stream->ahead_start;
    size_t n = len < available ? len : available;
    memcpy(buf, stream->read_ahead + stream->ahead_start, n);
    stream->ahead_start += n;
    return (int)n;
}

// Whether the session, or the read-ahead under it, still holds received bytes. Under tls_lock.
static bool holds_received_bytes(ClientStream *stream)
{
    return mbedtls_ssl_check_pending(&stream->ssl) != 0 || stream->ahead_start != stream->ahead_end;
}

static bool is_retry(int result)
{
    return result == MBEDTLS_ERR_SSL_WANT_READ || result == MBEDTLS_ERR_SSL_WANT_WRITE;
}

static short events_for(int result)
{
    return result == MBEDTLS_ERR_SSL_WANT_WRITE ? POLLOUT : POLLIN;
}

bool client_stream_setup_tls(ClientStream *stream, mbedtls_ssl_config *config)
{
    mbedtls_ssl_init(&stream->ssl);
    pthread_mutex_init(&stream->tls_lock, nullptr);
    if (mbedtls_ssl_setup(&stream->ssl, config) != 0)
        return false;
    // Without the room, each record goes out at once, as the library would send it.
    stream->flight = (unsigned char *)malloc(TLS_FLIGHT_SIZE);
    stream->flight_start = 0;
    stream->flight_end = 0;
    stream->flight_owed = false;
    mbedtls_ssl_set_bio(&stream->ssl, stream, tls_socket_send, tls_socket_recv, nullptr);
    tls_handshake_begin(&stream->ssl, &stream->handshake);
    tls_peer_clear(&stream->peer);
    return true;
}

// The handshake is done: the site's rules decide whether the session may go on.
static bool handshake_finish(ClientStream *stream)
{
    flight_end(stream);
    int payload = mbedtls_ssl_get_max_out_record_payload(&stream->ssl);
    stream->record_payload = payload > 0 ? (size_t)payload : 0;
    return tls_peer_take(&stream->ssl, &stream->handshake, &stream->peer);
}

// A handshake step, with the ticket callbacks told whose session it is. The records it writes
// wait in the flight until the library waits for the client, fails or is done: then they go out
// together, and a flight the socket cannot take whole yet asks for a retry (what an earlier call
// left goes first). Once the handshake is over the flight is sent before anything else.
static int handshake_call(ClientStream *stream, int (*call)(mbedtls_ssl_context *))
{
    int flushed = stream->flight_owed ? flight_flush(stream) : 0;
    if (flushed != 0 || mbedtls_ssl_is_handshake_over(&stream->ssl))
        return flushed;
    tls_handshake_enter(&stream->handshake);
    int result = call(&stream->ssl);
    tls_handshake_leave();
    if (result == 0 && !mbedtls_ssl_is_handshake_over(&stream->ssl))
        return result;
    stream->flight_owed = true;
    flushed = flight_flush(stream);
    if (result == 0 || is_retry(result))
        return flushed != 0 ? flushed : result;
    // A failure: its alert, if the library wrote one, is tried once.
    return result;
}

static int tls_read(ClientStream *stream, void *buf, size_t cap)
{
    tls_handshake_enter(&stream->handshake);
    int result = mbedtls_ssl_read(&stream->ssl, (unsigned char *)buf, cap);
    tls_handshake_leave();
    return result;
}

static int tls_write(ClientStream *stream, const void *buf, size_t len)
{
    tls_handshake_enter(&stream->handshake);
    int result = mbedtls_ssl_write(&stream->ssl, (const unsigned char *)buf, len);
    tls_handshake_leave();
    return result;
}

bool client_stream_start_tls(ClientStream *stream, mbedtls_ssl_config *config)
{
    int flags = fcntl(stream->fd, F_GETFL);
    if (flags == -1 || fcntl(stream->fd, F_SETFL, flags | O_NONBLOCK) == -1 || !client_stream_setup_tls(stream, config))
        return false;
    for (;;) {
        int result = handshake_call(stream, mbedtls_ssl_handshake);
        if (result == 0 && mbedtls_ssl_is_handshake_over(&stream->ssl))
            return handshake_finish(stream);
        if (!is_retry(result))
            return false;
        if (wait_until(stream->fd, events_for(result), stream->read_deadline) <= 0)
            return false;
    }
}

long client_handshake_step(ClientStream *stream)
{
    int result = handshake_call(stream, mbedtls_ssl_handshake_step);
    if (result == 0 && mbedtls_ssl_is_handshake_over(&stream->ssl))
        return handshake_finish(stream) ? CLIENT_HANDSHAKE_DONE : CLIENT_END;
    if (result == 0)
        return CLIENT_HANDSHAKE_STEPPED;
    if (!is_retry(result))
        return CLIENT_END;
    stream->retry_events = events_for(result);
    return CLIENT_RETRY;
}

// A socket call's result in client_read_now's terms.
static long plain_result(ssize_t n, short retry_events, ClientStream *stream)
{
    if (n > 0)
        return (long)n;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        stream->retry_events = retry_events;
        return CLIENT_RETRY;
    }
    return CLIENT_END;
}

// A library call's result in client_read_now's terms.
static long tls_result(int result, ClientStream *stream)
{
    if (result > 0)
        return result;
    if (is_retry(result)) {
        stream->retry_events = events_for(result);
        return CLIENT_RETRY;
    }
    return CLIENT_END;
}

// A read's outcome, its bytes counted.
static long counted(long n, long long *total)
{
    if (n > 0)
        *total += n;
    return n;
}

long client_read_now(ClientStream *stream, void *buf, size_t cap)
{
    if (!stream->is_tls)
        return counted(plain_result(recv(stream->fd, buf, cap, MSG_DONTWAIT), POLLIN, stream), &stream->bytes_in);
    return counted(tls_result(tls_read(stream, buf, cap), stream), &stream->bytes_in);
}

bool client_tls_read_drained(const ClientStream *stream, uint32_t socket_reads_before)
{
    return stream->socket_reads != socket_reads_before && stream->socket_read_short &&
           mbedtls_ssl_check_pending(&stream->ssl) == 0 && stream->ahead_start == stream->ahead_end;
}

long client_write_now(ClientStream *stream, const void *buf, size_t len)
{
    if (!stream->is_tls)
        return counted(plain_result(send(stream->fd, buf, len, MSG_DONTWAIT | MSG_NOSIGNAL), POLLOUT, stream),
                       &stream->bytes_out);
    return counted(tls_result(tls_write(stream, buf, len), stream),
                   &stream->bytes_out);
}

void client_stream_shut_write_now(ClientStream *stream)
{
    if (stream->write_shut)
        return;
    if (stream->is_tls) {
        flight_end(stream);
        (void)mbedtls_ssl_close_notify(&stream->ssl);
    }
    stream->write_shut = true;
    shutdown(stream->fd, SHUT_WR);
}

void client_stream_release(ClientStream *stream)
{
    if (!stream->is_tls)
        return;
    flight_end(stream);
    if (!stream->write_shut)
        (void)mbedtls_ssl_close_notify(&stream->ssl);
    mbedtls_ssl_free(&stream->ssl);
    pthread_mutex_destroy(&stream->tls_lock);
}

// The plain socket stays blocking. Under a deadline the read does not block: most reads find
// bytes waiting, and only one that finds none waits, in poll, for what is left of the deadline.
static long plain_read(ClientStream *stream, void *buf, size_t cap)
{
    bool bounded = deadline_is_set(stream->read_deadline);
    for (;;) {
        ssize_t n = recv(stream->fd, buf, cap, bounded ? MSG_DONTWAIT : 0);
        if (n > 0)
            return (long)n;
        if (n == 0)
            return CLIENT_END;
        // A signal that interrupts the read is no end of the stream.
        if (errno == EINTR)
            return CLIENT_RETRY;
        if (!bounded || (errno != EAGAIN && errno != EWOULDBLOCK))
            return CLIENT_END;
        if (wait_until(stream->fd, POLLIN, stream->read_deadline) <= 0)
            return CLIENT_END;
    }
}

static long client_read_uncounted(ClientStream *stream, void *buf, size_t cap)
{
    if (!stream->is_tls)
        return plain_read(stream, buf, cap);
    if (stream->read_ended)
        return CLIENT_END;
    // Waiting first spares the read that would only find that nothing has arrived yet: on a
    // kept-alive connection that is one system call fewer per request.
    if (stream->read_drained && wait_until(stream->fd, POLLIN, stream->read_deadline) <= 0)
        return CLIENT_END;
    pthread_mutex_lock(&stream->tls_lock);
    int result = tls_read(stream, buf, cap);
    bool drained = !holds_received_bytes(stream);
    pthread_mutex_unlock(&stream->tls_lock);
    stream->read_drained = result > 0 && drained;
    return tls_result(result, stream);
}

long client_read(ClientStream *stream, void *buf, size_t cap)
{
    return counted(client_read_uncounted(stream, buf, cap), &stream->bytes_in);
}

void client_wait_retry(ClientStream *stream)
{
    if (stream->is_tls && wait_until(stream->fd, stream->retry_events, stream->read_deadline) <= 0)
        stream->read_ended = true;
}

size_t client_write_size(const ClientStream *stream, size_t cap)
{
    if (!stream->is_tls || stream->record_payload == 0 || cap < stream->record_payload)
        return cap;
    return cap - cap % stream->record_payload;
}

static bool client_write_all_uncounted(ClientStream *stream, const void *buf, size_t len)
{
    if (!stream->is_tls)
        return send_all(stream->fd, buf, len);
    const unsigned char *p = (const unsigned char *)buf;
    size_t done = 0;
    while (done < len) {
        pthread_mutex_lock(&stream->tls_lock);
        int result = tls_write(stream, p + done, len - done);
        pthread_mutex_unlock(&stream->tls_lock);
        if (is_retry(result)) {
            if (wait_for(stream->fd, events_for(result), -1) < 0)
                return false;
            continue;
        }
        if (result <= 0)
            return false;
        done += (size_t)result;
    }
    return true;
}

bool client_write_all(ClientStream *stream, const void *buf, size_t len)
{
    if (!client_write_all_uncounted(stream, buf, len))
        return false;
    stream->bytes_out += (long long)len;
    return true;
}

void client_stop_reading(ClientStream *stream)
{
    shutdown(stream->fd, SHUT_RD);
}

// Best effort: the alert goes out when the handshake had completed and the client still takes
// data; its result does not matter.
static void send_close_notify(ClientStream *stream)
{
    flight_end(stream);
    long long deadline = monotonic_ms() + CLOSE_NOTIFY_WAIT_MS;
    for (;;) {
        int result = mbedtls_ssl_close_notify(&stream->ssl);
        if (!is_retry(result))
            break;
        long long left = deadline - monotonic_ms();
        if (left <= 0 || wait_for(stream->fd, events_for(result), (int)left) <= 0)
            break;
    }
}

void client_stream_linger(ClientStream *stream)
{
    client_stream_linger_upto(stream, LINGER_MAX_BYTES);
}

void client_stream_linger_upto(ClientStream *stream, size_t max_bytes)
{
    if (stream->write_shut)
        return;
    if (stream->is_tls)
        send_close_notify(stream);
    stream->write_shut = true;
    shutdown(stream->fd, SHUT_WR);
    // Nothing is left to finish: a stop may end the wait at once.
    if (stream->session != nullptr && !session_enter_idle(stream->session))
        return;
    size_t total = 0;
    long long end = monotonic_ms() + LINGER_TOTAL_MS;
    for (;;) {
        long long left = end - monotonic_ms();
        if (left <= 0 || wait_for(stream->fd, POLLIN, left < LINGER_QUIET_MS ? (int)left : LINGER_QUIET_MS) <= 0)
            return;
        // Read in steps of LINGER_MAX_BYTES, so that the time is looked at again between them.
        size_t step_end = total + LINGER_MAX_BYTES;
        bool over = linger_discard(stream->fd, &total, step_end < max_bytes ? step_end : max_bytes) == LINGER_OVER;
        if (over && !(total >= step_end && total < max_bytes))
            return;
    }
}

void client_stream_close(ClientStream *stream)
{
    if (!stream->is_tls)
        return;
    flight_end(stream);
    if (!stream->write_shut)
        send_close_notify(stream);
    mbedtls_ssl_free(&stream->ssl);
    pthread_mutex_destroy(&stream->tls_lock);
}

bool client_stream_chose_h2(const ClientStream *stream)
{
    if (!stream->is_tls)
        return false;
    const char *chosen = mbedtls_ssl_get_alpn_protocol(&stream->ssl);
    return chosen != nullptr && strcmp(chosen, "h2") == 0;
}
