// A keep-alive HTTP/1.1 client for the tests, over plain TCP or TLS (certificate not checked):
// requests one after another on one connection, each answer read by its Content-Length.
#pragma once

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/ssl.h>

#include <string>

// Mbed TLS's send and receive callbacks over the socket whose descriptor context points to.
int tls_send_to_fd(void *context, const unsigned char *buf, size_t len);
int tls_recv_from_fd(void *context, unsigned char *buf, size_t len);

struct HttpClient {
    int fd = -1;
    bool tls = false;
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
    mbedtls_ssl_config config;
    mbedtls_ssl_context ssl;
    std::string pending;     // bytes read past the last answer
};

struct HttpAnswer {
    int status = -1;         // -1: the connection failed or closed before a whole answer
    std::string head;
    std::string body;
};

// Connects to 127.0.0.1:port (and shakes hands with tls); false when it cannot.
bool http_client_open(HttpClient *client, int port, bool tls);
// The same from source_ip (nullptr: any), with before written on the socket ahead of
// everything else, the TLS handshake included (a PROXY header, as a balancer sends it).
bool http_client_open_from(HttpClient *client, int port, bool tls, const char *source_ip,
                           const std::string &before = "");
// The same on a connected socket fd (-1 fails), which the client owns from here on.
bool http_client_attach(HttpClient *client, int fd, bool tls);
void http_client_close(HttpClient *client);

// Sends "GET path HTTP/1.1" with that Host and reads its answer.
HttpAnswer http_client_get(HttpClient *client, const std::string &path, const std::string &host = "test");

// Sends request as it is (a whole request without a body) and reads its answer.
HttpAnswer http_client_exchange(HttpClient *client, const std::string &request);

// One GET on a connection of its own.
HttpAnswer http_get_once(int port, bool tls, const std::string &path, const std::string &host = "test");
