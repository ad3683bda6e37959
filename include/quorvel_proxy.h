/* quorvel-proxy: public interface of the reverse-proxy library (C99 and C++). */
#ifndef QUORVEL_PROXY_H
#define QUORVEL_PROXY_H

#if defined(__GNUC__)
#define QUORVEL_API __attribute__((visibility("default")))
#else
#define QUORVEL_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/*
 * The host calls these from one thread at a time, except proxy_status and proxy_version,
 * which may be called from any thread at any time. Texts returned point into the library's
 * static storage: never free or write them.
 */

/* Starts the proxy from a NUL-terminated JSON configuration text. Returns 0 when the proxy
 * runs, -1 on failure with the reason in proxy_last_error(). Refuses while already running. */
QUORVEL_API int proxy_start(const char *config_json);

/* Stops the listeners, waits up to about 5 s for client connections to finish, ends the ones
 * still open and releases the TLS context. Always returns 0; does nothing when not running.
 * Settings and counters of the stopped run stay visible in the status report. */
QUORVEL_API int proxy_stop(void);

/* 1 while the proxy runs, else 0. Never blocks. */
QUORVEL_API int proxy_status(void);

/* One line of JSON with settings, counters, routes and the last error. The text stays valid
 * until the next call of proxy_runtime_status. */
QUORVEL_API const char *proxy_runtime_status(void);

/* The library's version text, "1.0.0"; constant. */
QUORVEL_API const char *proxy_version(void);

/* Why the last proxy_start or proxy_reload failed, or "" after a successful one. Valid until
 * the next proxy_start or proxy_reload. */
QUORVEL_API const char *proxy_last_error(void);

/* Replaces the running configuration with a new JSON text, without closing the port: routes,
 * limits, the per-request mode and its pools, TLS suites, tickets, certificate and key. New
 * connections, and the next request of a kept-alive per-request one, follow the new text; others
 * finish as they began. Returns 0, or -1 with the reason in proxy_last_error() and the running
 * configuration left exactly as it was. */
QUORVEL_API int proxy_reload(const char *config_json);

#ifdef __cplusplus
}
#endif

#endif /* QUORVEL_PROXY_H */
