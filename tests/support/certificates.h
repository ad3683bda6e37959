// Certificates and keys for the TLS tests, made with the openssl command line.
#pragma once

#include <string>

// Certificates for the TLS tests, made with the openssl command line under dir: a root CA
// (ca_cert), an RSA-2048 and an ECDSA P-256 leaf signed by it, and an ECDSA leaf signed by an
// intermediate CA whose file holds the leaf and then the intermediate. Every leaf names
// 127.0.0.1 and localhost in its subjectAltName.
struct TestPki {
    std::string ca_cert;
    std::string rsa_cert, rsa_key;
    std::string ec_cert, ec_key;
    std::string chain_cert, chain_key;
};

bool make_test_pki(const std::string &dir, TestPki *pki);

// The tests' one PKI, as make_test_pki makes it: made once per build folder and day (its
// certificates are valid for two) and then shared by every test process, which waits while
// another one makes it. False when it cannot be made.
bool shared_test_pki(TestPki *pki);
