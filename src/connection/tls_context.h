// The TLS server context shared by all sessions of a run: configuration, certificate chain,
// private key, entropy source and random generator, all kept in the state record.
#pragma once

// Builds the context from the two files. On failure the message is in g_err and the caller
// must still call tls_context_free.
bool tls_context_init(const char *cert_path, const char *key_path);

// Releases the context when it was built; otherwise does nothing. Host thread only, once no
// session uses it.
void tls_context_free(void);
