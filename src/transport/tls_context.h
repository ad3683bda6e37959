// The TLS server context shared by all sessions of a run: configuration, certificate chain,
// private key, entropy source and random generator, all kept in the state record.
#pragma once

// Builds the context from the two files. On failure the message is in g_err and the caller
// must still call tls_context_free.
bool tls_context_init(const char *cert_path, const char *key_path);

// Releases the context when it was built; otherwise does nothing. Host thread only, once no
// session uses it.
void tls_context_free(void);

// Whether a suite number is one of TLS 1.3 (they all have the high byte 0x13).
inline bool suite_is_tls13(int suite) { return (suite >> 8) == 0x13; }
