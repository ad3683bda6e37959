// The tests' keep-alive client: the same request and answer framing over a socket or Mbed TLS.
#include "support/http_client.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <psa/crypto.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/net.h"

// Sends GET requests on one connection and cuts the answers out of the byte stream, over a plain
// socket or Mbed TLS. http_client_open comes first, then any number of http_client_get calls, then
// http_client_close, which is also due after a failed open. write_all and read_more hide which
// transport is used. Bytes that arrive beyond one answer wait in pending for the next.
int tls_send_to_fd(void *context, const unsigned char *buf, size_t len)
{
    ssize_t n = send(*(int *)context, buf, len, MSG_NOSIGNAL);
    return n >= 0 ? (int)n : MBEDTLS_ERR_SSL_INTERNAL_ERROR;
}

int tls_recv_from_fd(void *context, unsigned char *buf, size_t len)
{
    ssize_t n = recv(*(int *)context, buf, len, 0);
    // A 0 from recv, the peer's close, is passed on as it is; a time-out is -1 and becomes an
    // error.
    return n >= 0 ? (int)n : MBEDTLS_ERR_SSL_INTERNAL_ERROR;
}

namespace {

// Seeds the random generator, fills in the configuration and only then binds the session to it.
// Whatever fails here is released later by http_client_close.
bool start_tls(HttpClient *client)
{
    if (psa_crypto_init() != PSA_SUCCESS ||
        mbedtls_ctr_drbg_seed(&client->drbg, mbedtls_entropy_func, &client->entropy, nullptr, 0) != 0 ||
        mbedtls_ssl_config_defaults(&client->config, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                    MBEDTLS_SSL_PRESET_DEFAULT) != 0)
        return false;
    mbedtls_ssl_conf_authmode(&client->config, MBEDTLS_SSL_VERIFY_NONE);
    mbedtls_ssl_conf_rng(&client->config, mbedtls_ctr_drbg_random, &client->drbg);
    if (mbedtls_ssl_setup(&client->ssl, &client->config) != 0)
        return false;
    // Mbed TLS keeps the address of fd, so the HttpClient must not be moved or copied while it is
    // open.
    mbedtls_ssl_set_bio(&client->ssl, &client->fd, tls_send_to_fd, tls_recv_from_fd, nullptr);
    return mbedtls_ssl_handshake(&client->ssl) == 0;
}

bool write_all(HttpClient *client, const std::string &text)
{
    if (!client->tls)
        return send_text(client->fd, text);
    size_t sent = 0;
    while (sent < text.size()) {
        int n = mbedtls_ssl_write(&client->ssl, (const unsigned char *)text.data() + sent, text.size() - sent);
        if (n <= 0)
            return false;
        // One call may take only part of the text; the next continues after the bytes already
        // accepted.
        sent += (size_t)n;
    }
    return true;
}

// Appends what arrives next; false at the close, an error or the socket's time-out.
bool read_more(HttpClient *client)
{
    char buf[16384];
    for (;;) {
        int n = client->tls ? mbedtls_ssl_read(&client->ssl, (unsigned char *)buf, sizeof buf)
                            : (int)recv(client->fd, buf, sizeof buf, 0);
        // A TLS 1.3 session ticket is reported through an error code although the connection is
        // fine. Without the retry it would look like a close.
        if (client->tls && n == MBEDTLS_ERR_SSL_RECEIVED_NEW_SESSION_TICKET)
            continue;
        if (n <= 0)
            return false;
        client->pending.append(buf, (size_t)n);
        return true;
    }
}

}  // namespace

bool http_client_open(HttpClient *client, int port, bool tls)
{
    return http_client_open_from(client, port, tls, nullptr);
}

bool http_client_open_from(HttpClient *client, int port, bool tls, const char *source_ip, const std::string &before)
{
    int fd = connect_loopback_from(source_ip, port);
    if (fd != -1 && !before.empty() && !send_text(fd, before)) {
        close(fd);
        fd = -1;
    }
    return http_client_attach(client, fd, tls);
}

bool http_client_attach(HttpClient *client, int fd, bool tls)
{
    client->tls = tls;
    client->pending.clear();
    mbedtls_entropy_init(&client->entropy);
    mbedtls_ctr_drbg_init(&client->drbg);
    mbedtls_ssl_config_init(&client->config);
    mbedtls_ssl_init(&client->ssl);
    client->fd = fd;
    if (client->fd == -1)
        return false;
    set_socket_timeout(client->fd, 15000);
    int on = 1;
    setsockopt(client->fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return !tls || start_tls(client);
}

void http_client_close(HttpClient *client)
{
    if (client->fd != -1)
        close(client->fd);
    client->fd = -1;
    // The session refers to the configuration, and that to the generator, so they are freed in the
    // reverse order of their set-up.
    mbedtls_ssl_free(&client->ssl);
    mbedtls_ssl_config_free(&client->config);
    mbedtls_ctr_drbg_free(&client->drbg);
    mbedtls_entropy_free(&client->entropy);
}

HttpAnswer http_client_get(HttpClient *client, const std::string &path, const std::string &host)
{
    return http_client_exchange(client, "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
}

HttpAnswer http_client_exchange(HttpClient *client, const std::string &request)
{
    HttpAnswer answer;
    if (client->fd == -1 || !write_all(client, request))
        return answer;
    size_t end;
    while ((end = client->pending.find("\r\n\r\n")) == std::string::npos) {
        if (!read_more(client))
            return answer;
    }
    std::string head = client->pending.substr(0, end + 4);
    size_t length = 0;
    size_t at = head.find("\r\nContent-Length: ");
    if (at != std::string::npos)
        length = std::stoul(head.substr(at + 18));
    while (client->pending.size() < end + 4 + length) {
        if (!read_more(client))
            return answer;
    }
    answer.head = head;
    answer.body = client->pending.substr(end + 4, length);
    client->pending.erase(0, end + 4 + length);
    answer.status = head.compare(0, 9, "HTTP/1.1 ") == 0 ? std::stoi(head.substr(9, 3)) : 0;
    return answer;
}

HttpAnswer http_get_once(int port, bool tls, const std::string &path, const std::string &host)
{
    HttpClient client;
    HttpAnswer answer;
    if (http_client_open(&client, port, tls))
        answer = http_client_get(&client, path, host);
    http_client_close(&client);
    return answer;
}
