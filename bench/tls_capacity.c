// What the TLS library itself can do on one core: a client and a server in one process, joined
// by memory buffers, and the server's CPU time per full handshake, per resumed handshake and per
// byte of record writes. The proxy's TLS figures are read against these.
// Usage: quorvel_tls_capacity EC_CERT EC_KEY RSA_CERT RSA_KEY [SECONDS_PER_FIGURE [GROUP [THREADS]]]
// GROUP: the key exchange the client offers first, as the load's clients do (x25519, secp256r1,
// secp384r1, secp521r1; default: the library's own order). THREADS: the full handshakes once more
// on that many threads of one process, sharing one server configuration as the proxy's workers
// do: what the library itself reaches with them in one process.
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>
#include <mbedtls/ssl_ticket.h>
#include <mbedtls/x509_crt.h>
#include <psa/crypto.h>

// One direction of the in-memory connection; large enough for a whole flight of handshake
// messages or one full record.
#define PIPE_SIZE ((size_t)64 * 1024)
#define RECORD_PAYLOAD 16384
#define BULK_BYTES_PER_ROUND ((size_t)4 * 1024 * 1024)

struct pipe {
    unsigned char data[PIPE_SIZE];
    size_t start, end;
};

struct link {
    struct pipe to_server, to_client;
};

struct endpoint {
    struct pipe *in, *out;
};

static int pipe_send(void *context, const unsigned char *buf, size_t len)
{
    struct pipe *out = ((struct endpoint *)context)->out;
    if (out->start == out->end)
        out->start = out->end = 0;
    size_t room = PIPE_SIZE - out->end;
    if (room == 0)
        return MBEDTLS_ERR_SSL_WANT_WRITE;
    size_t n = len < room ? len : room;
    memcpy(out->data + out->end, buf, n);
    out->end += n;
    return (int)n;
}

static int pipe_recv(void *context, unsigned char *buf, size_t len)
{
    struct pipe *in = ((struct endpoint *)context)->in;
    size_t available = in->end - in->start;
    if (available == 0)
        return MBEDTLS_ERR_SSL_WANT_READ;
    size_t n = len < available ? len : available;
    memcpy(buf, in->data + in->start, n);
    in->start += n;
    return (int)n;
}

static mbedtls_entropy_context entropy;
static mbedtls_ctr_drbg_context drbg;

static double thread_seconds(void)
{
    struct timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static void die(const char *what, int code)
{
    fprintf(stderr, "tls_capacity: %s failed (-0x%04x)\n", what, (unsigned int)-code);
    exit(1);
}

// Tickets the server took back: the resumed figures count only when every handshake resumed.
static int tickets_parsed;

static int counting_ticket_parse(void *context, mbedtls_ssl_session *session, unsigned char *buf, size_t len)
{
    int r = mbedtls_ssl_ticket_parse(context, session, buf, len);
    if (r == 0)
        tickets_parsed++;
    return r;
}

struct server_side {
    mbedtls_ssl_config conf;
    mbedtls_x509_crt cert;
    mbedtls_pk_context key;
    mbedtls_ssl_ticket_context tickets;
};

// The server as the proxy sets it up: the default preset, the certificate and its key; with
// tickets, the library's ticket module.
static void server_setup(struct server_side *s, const char *cert, const char *key, int tickets)
{
    mbedtls_ssl_config_init(&s->conf);
    mbedtls_x509_crt_init(&s->cert);
    mbedtls_pk_init(&s->key);
    mbedtls_ssl_ticket_init(&s->tickets);
    int r = mbedtls_x509_crt_parse_file(&s->cert, cert);
    if (r != 0)
        die("certificate", r);
    r = mbedtls_pk_parse_keyfile(&s->key, key, NULL, mbedtls_ctr_drbg_random, &drbg);
    if (r != 0)
        die("key", r);
    r = mbedtls_ssl_config_defaults(&s->conf, MBEDTLS_SSL_IS_SERVER, MBEDTLS_SSL_TRANSPORT_STREAM,
                                    MBEDTLS_SSL_PRESET_DEFAULT);
    if (r != 0)
        die("server defaults", r);
    mbedtls_ssl_conf_rng(&s->conf, mbedtls_ctr_drbg_random, &drbg);
    r = mbedtls_ssl_conf_own_cert(&s->conf, &s->cert, &s->key);
    if (r != 0)
        die("own cert", r);
    if (tickets) {
        r = mbedtls_ssl_ticket_setup(&s->tickets, mbedtls_ctr_drbg_random, &drbg, MBEDTLS_CIPHER_AES_256_GCM, 86400);
        if (r != 0)
            die("ticket setup", r);
        mbedtls_ssl_conf_session_tickets_cb(&s->conf, mbedtls_ssl_ticket_write, counting_ticket_parse, &s->tickets);
    }
}

static void server_free(struct server_side *s)
{
    mbedtls_ssl_ticket_free(&s->tickets);
    mbedtls_ssl_config_free(&s->conf);
    mbedtls_x509_crt_free(&s->cert);
    mbedtls_pk_free(&s->key);
}

// The key exchange groups the client offers, ending in 0: the load's first, then the others, so
// that a TLS 1.2 client still names the certificate's curve; empty, the library's own list. Set
// once before any client exists; the library keeps its address.
static uint16_t client_groups[5];

static const struct {
    const char *name;
    uint16_t id;
} GROUPS[] = {
    {"x25519", MBEDTLS_SSL_IANA_TLS_GROUP_X25519},
    {"secp256r1", MBEDTLS_SSL_IANA_TLS_GROUP_SECP256R1},
    {"secp384r1", MBEDTLS_SSL_IANA_TLS_GROUP_SECP384R1},
    {"secp521r1", MBEDTLS_SSL_IANA_TLS_GROUP_SECP521R1},
};

static void choose_groups(const char *first)
{
    size_t count = sizeof GROUPS / sizeof GROUPS[0], n = 0;
    for (size_t i = 0; i < count; i++)
        if (strcmp(GROUPS[i].name, first) == 0)
            client_groups[n++] = GROUPS[i].id;
    if (n == 0) {
        fprintf(stderr, "tls_capacity: unknown group %s\n", first);
        exit(2);
    }
    for (size_t i = 0; i < count; i++)
        if (GROUPS[i].id != client_groups[0])
            client_groups[n++] = GROUPS[i].id;
}

// A client like a default OpenSSL one: no certificate check (the timing is the server's), one
// protocol version, optionally one suite.
static void client_setup(mbedtls_ssl_config *conf, int version, const int *suites)
{
    mbedtls_ssl_config_init(conf);
    int r = mbedtls_ssl_config_defaults(conf, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                        MBEDTLS_SSL_PRESET_DEFAULT);
    if (r != 0)
        die("client defaults", r);
    mbedtls_ssl_conf_rng(conf, mbedtls_ctr_drbg_random, &drbg);
    mbedtls_ssl_conf_authmode(conf, MBEDTLS_SSL_VERIFY_NONE);
    mbedtls_ssl_conf_min_tls_version(conf, version);
    mbedtls_ssl_conf_max_tls_version(conf, version);
    if (suites)
        mbedtls_ssl_conf_ciphersuites(conf, suites);
    if (client_groups[0] != 0)
        mbedtls_ssl_conf_groups(conf, client_groups);
    mbedtls_ssl_conf_tls13_enable_signal_new_session_tickets(conf, MBEDTLS_SSL_TLS1_3_SIGNAL_NEW_SESSION_TICKETS_ENABLED);
    mbedtls_ssl_conf_tls13_key_exchange_modes(conf, MBEDTLS_SSL_TLS1_3_KEY_EXCHANGE_MODE_PSK_EPHEMERAL |
                                                    MBEDTLS_SSL_TLS1_3_KEY_EXCHANGE_MODE_EPHEMERAL);
}

struct connection {
    struct link link;
    struct endpoint client_end, server_end;
    mbedtls_ssl_context client, server;
    double server_cpu;
};

static void connection_open(struct connection *c, mbedtls_ssl_config *client_conf, mbedtls_ssl_config *server_conf,
                            const mbedtls_ssl_session *resume)
{
    c->link.to_server.start = c->link.to_server.end = 0;
    c->link.to_client.start = c->link.to_client.end = 0;
    c->client_end = (struct endpoint){&c->link.to_client, &c->link.to_server};
    c->server_end = (struct endpoint){&c->link.to_server, &c->link.to_client};
    c->server_cpu = 0;
    mbedtls_ssl_init(&c->client);
    mbedtls_ssl_init(&c->server);
    int r = mbedtls_ssl_setup(&c->client, client_conf);
    if (r == 0)
        r = mbedtls_ssl_setup(&c->server, server_conf);
    if (r == 0)
        r = mbedtls_ssl_set_hostname(&c->client, "localhost");
    if (r == 0 && resume)
        r = mbedtls_ssl_set_session(&c->client, resume);
    if (r != 0)
        die("session setup", r);
    mbedtls_ssl_set_bio(&c->client, &c->client_end, pipe_send, pipe_recv, NULL);
    mbedtls_ssl_set_bio(&c->server, &c->server_end, pipe_send, pipe_recv, NULL);
}

static int is_retry(int r)
{
    return r == MBEDTLS_ERR_SSL_WANT_READ || r == MBEDTLS_ERR_SSL_WANT_WRITE;
}

// Steps both sides until both have finished the handshake, counting the server's CPU time only.
static void connection_handshake(struct connection *c)
{
    int client_done = 0, server_done = 0;
    while (!client_done || !server_done) {
        if (!client_done) {
            int r = mbedtls_ssl_handshake(&c->client);
            if (r == 0)
                client_done = 1;
            else if (!is_retry(r))
                die("client handshake", r);
        }
        if (!server_done) {
            double t = thread_seconds();
            int r = mbedtls_ssl_handshake(&c->server);
            c->server_cpu += thread_seconds() - t;
            if (r == 0)
                server_done = 1;
            else if (!is_retry(r))
                die("server handshake", r);
        }
    }
}

// Lets the server send what it sends after the handshake (a TLS 1.3 ticket) and the client take
// it; saves the client's session when asked to.
static void connection_settle(struct connection *c, mbedtls_ssl_session *save)
{
    unsigned char byte;
    double t = thread_seconds();
    int r = mbedtls_ssl_write(&c->server, (const unsigned char *)"x", 1);
    c->server_cpu += thread_seconds() - t;
    if (r != 1)
        die("server write", r);
    for (;;) {
        r = mbedtls_ssl_read(&c->client, &byte, 1);
        if (r == 1)
            break;
        if (r != MBEDTLS_ERR_SSL_RECEIVED_NEW_SESSION_TICKET && !is_retry(r))
            die("client read", r);
    }
    if (save) {
        mbedtls_ssl_session_free(save);
        mbedtls_ssl_session_init(save);
        r = mbedtls_ssl_get_session(&c->client, save);
        if (r != 0)
            die("get session", r);
    }
}

static void connection_close(struct connection *c)
{
    mbedtls_ssl_free(&c->client);
    mbedtls_ssl_free(&c->server);
}

struct handshake_case {
    int version;
    int resume;      // 0: full handshakes; 1: each one resumes the previous session
};

// Server CPU milliseconds per handshake over enough handshakes to fill the time given.
static double handshake_ms(struct server_side *server, const struct handshake_case *hc, double seconds)
{
    mbedtls_ssl_config client_conf;
    client_setup(&client_conf, hc->version, NULL);
    mbedtls_ssl_session session;
    mbedtls_ssl_session_init(&session);
    struct connection *c = calloc(1, sizeof *c);
    if (!c)
        die("allocation", -1);
    if (hc->resume) {
        connection_open(c, &client_conf, &server->conf, NULL);
        connection_handshake(c);
        connection_settle(c, &session);
        connection_close(c);
    }
    tickets_parsed = 0;
    double spent = 0;
    int count = 0;
    double wall_end = thread_seconds() + seconds * 2;
    while ((spent < seconds || count < 5) && thread_seconds() < wall_end) {
        connection_open(c, &client_conf, &server->conf, hc->resume ? &session : NULL);
        connection_handshake(c);
        if (hc->resume)
            connection_settle(c, &session);
        spent += c->server_cpu;
        count++;
        connection_close(c);
    }
    if (hc->resume && tickets_parsed != count)
        die("resumption (the server took fewer tickets than there were handshakes)", -1);
    free(c);
    mbedtls_ssl_session_free(&session);
    mbedtls_ssl_config_free(&client_conf);
    return spent * 1000.0 / count;
}

// Server CPU for record writes of full size with one suite, in MB/s (10^6 bytes).
static double records_mb_per_s(struct server_side *server, int suite, double seconds)
{
    int suites[] = {suite, 0};
    mbedtls_ssl_config client_conf;
    client_setup(&client_conf, MBEDTLS_SSL_VERSION_TLS1_3, suites);
    struct connection *c = calloc(1, sizeof *c);
    unsigned char *buf = calloc(1, RECORD_PAYLOAD);
    if (!c || !buf)
        die("allocation", -1);
    connection_open(c, &client_conf, &server->conf, NULL);
    connection_handshake(c);
    // The largest payload one record carries (in TLS 1.3 one byte less than the record's room,
    // which also holds the content type).
    int payload = mbedtls_ssl_get_max_out_record_payload(&c->server);
    if (payload <= 0 || payload > RECORD_PAYLOAD)
        die("record payload", payload);
    double spent = 0;
    double bytes = 0;
    while (spent < seconds) {
        for (size_t sent = 0; sent < BULK_BYTES_PER_ROUND; sent += (size_t)payload) {
            double t = thread_seconds();
            int r = mbedtls_ssl_write(&c->server, buf, (size_t)payload);
            spent += thread_seconds() - t;
            if (r != payload)
                die("record write", r);
            bytes += payload;
            for (int got = 0; got < payload;) {
                r = mbedtls_ssl_read(&c->client, buf, RECORD_PAYLOAD);
                if (r > 0)
                    got += r;
                else if (r != MBEDTLS_ERR_SSL_RECEIVED_NEW_SESSION_TICKET && !is_retry(r))
                    die("record read", r);
            }
        }
    }
    connection_close(c);
    free(c);
    free(buf);
    mbedtls_ssl_config_free(&client_conf);
    return bytes / spent / 1e6;
}

// One thread's share of the threaded figure: full TLS 1.3 handshakes against the shared server.
struct threaded_run {
    pthread_t thread;
    struct server_side *server;
    double seconds;
    double ms;
};

static void *threaded_handshakes(void *arg)
{
    struct threaded_run *run = arg;
    const struct handshake_case full13 = {MBEDTLS_SSL_VERSION_TLS1_3, 0};
    run->ms = handshake_ms(run->server, &full13, run->seconds);
    return NULL;
}

// Server CPU milliseconds per full TLS 1.3 handshake, the mean over threads that all run at once.
static double threaded_ms(struct server_side *server, int threads, double seconds)
{
    struct threaded_run *runs = calloc((size_t)threads, sizeof *runs);
    if (!runs)
        die("allocation", -1);
    for (int i = 0; i < threads; i++) {
        runs[i] = (struct threaded_run){.server = server, .seconds = seconds};
        if (pthread_create(&runs[i].thread, NULL, threaded_handshakes, &runs[i]) != 0)
            die("thread", -1);
    }
    double sum = 0;
    for (int i = 0; i < threads; i++) {
        pthread_join(runs[i].thread, NULL);
        sum += runs[i].ms;
    }
    free(runs);
    return sum / threads;
}

int main(int argc, char **argv)
{
    if (argc < 5) {
        fprintf(stderr, "usage: %s EC_CERT EC_KEY RSA_CERT RSA_KEY [SECONDS_PER_FIGURE [GROUP [THREADS]]]\n", argv[0]);
        return 2;
    }
    double seconds = argc > 5 ? atof(argv[5]) : 1.0;
    if (argc > 6)
        choose_groups(argv[6]);
    int threads = argc > 7 ? atoi(argv[7]) : 0;
    if (psa_crypto_init() != PSA_SUCCESS)
        die("psa_crypto_init", -1);
    mbedtls_entropy_init(&entropy);
    mbedtls_ctr_drbg_init(&drbg);
    int r = mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy, NULL, 0);
    if (r != 0)
        die("drbg seed", r);

    struct server_side ec, rsa;
    server_setup(&ec, argv[1], argv[2], 1);
    server_setup(&rsa, argv[3], argv[4], 0);
    const struct handshake_case full13 = {MBEDTLS_SSL_VERSION_TLS1_3, 0};
    const struct handshake_case full12 = {MBEDTLS_SSL_VERSION_TLS1_2, 0};
    const struct handshake_case resume13 = {MBEDTLS_SSL_VERSION_TLS1_3, 1};
    const struct handshake_case resume12 = {MBEDTLS_SSL_VERSION_TLS1_2, 1};

    double ec13 = handshake_ms(&ec, &full13, seconds);
    double rsa13 = handshake_ms(&rsa, &full13, seconds);
    double ec12 = handshake_ms(&ec, &full12, seconds);
    double ec13r = handshake_ms(&ec, &resume13, seconds);
    double ec12r = handshake_ms(&ec, &resume12, seconds);
    double aes256 = records_mb_per_s(&ec, MBEDTLS_TLS1_3_AES_256_GCM_SHA384, seconds);
    double aes128 = records_mb_per_s(&ec, MBEDTLS_TLS1_3_AES_128_GCM_SHA256, seconds);
    double chacha = records_mb_per_s(&ec, MBEDTLS_TLS1_3_CHACHA20_POLY1305_SHA256, seconds);

    // One line per figure, "name value unit", for the harness to read; per second = 1000 / ms.
    printf("hs13_ec_ms %.3f\nhs13_rsa_ms %.3f\nhs12_ec_ms %.3f\n", ec13, rsa13, ec12);
    printf("hs13_ec_resumed_ms %.3f\nhs12_ec_resumed_ms %.3f\n", ec13r, ec12r);
    printf("records_aes256gcm_mbps %.0f\nrecords_aes128gcm_mbps %.0f\nrecords_chacha20_mbps %.0f\n",
           aes256, aes128, chacha);
    if (threads > 0) {
        printf("threads %d\nhs13_ec_threads_ms %.3f\n", threads, threaded_ms(&ec, threads, seconds));
        printf("hs13_rsa_threads_ms %.3f\n", threaded_ms(&rsa, threads, seconds));
    }

    server_free(&ec);
    server_free(&rsa);
    mbedtls_ctr_drbg_free(&drbg);
    mbedtls_entropy_free(&entropy);
    mbedtls_psa_crypto_free();
    return 0;
}
