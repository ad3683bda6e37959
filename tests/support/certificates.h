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
