// A small PKI for the TLS tests: a root CA, leaves of both key types and an intermediate.
#include "support/certificates.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "support/files.h"
#include "support/process.h"

// Creates a folder of test certificates with openssl and reports the file paths through a TestPki.
// shared_test_pki picks a folder per day, takes a file lock and calls make_test_pki only when the
// ready marker is absent. fill_paths just joins strings, so it also serves a process that finds
// the folder already made; its names must match the files make_test_pki writes.
static void fill_paths(const std::string &dir, TestPki *pki)
{
    pki->ca_cert = dir + "/ca.pem";
    pki->rsa_cert = dir + "/rsa.pem";
    pki->rsa_key = dir + "/rsa.key";
    pki->ec_cert = dir + "/ec.pem";
    pki->ec_key = dir + "/ec.key";
    pki->chain_cert = dir + "/chain.pem";
    pki->chain_key = dir + "/chainleaf.key";
}

// dir must exist and be absolute: each command changes into it and still names files through dir,
// so a relative path would be applied twice. pki is filled only on success.
bool make_test_pki(const std::string &dir, TestPki *pki)
{
    write_file(dir + "/ca.ext", "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n"
                                "subjectKeyIdentifier=hash\n");
    write_file(dir + "/leaf.ext", "basicConstraints=critical,CA:FALSE\n"
                                  "keyUsage=critical,digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n"
                                  "subjectAltName=IP:127.0.0.1,DNS:localhost\nsubjectKeyIdentifier=hash\n"
                                  "authorityKeyIdentifier=keyid\n");
    const std::string ec = "-algorithm EC -pkeyopt ec_paramgen_curve:P-256";
    const std::string rsa = "-algorithm RSA -pkeyopt rsa_keygen_bits:2048";
    // name, key algorithm, subject, issuer ("" for self-signed), extension file
    struct Step {
        const char *name;
        const std::string &algorithm;
        const char *subject;
        const char *issuer;
        const char *extensions;
    };
    // Order matters: an issuer's certificate and key must exist before a step signs with them, so
    // intermediate precedes chainleaf.
    const Step steps[] = {
        {"ca", ec, "/CN=Quorvel Test Root", "", "ca.ext"},
        {"intermediate", ec, "/CN=Quorvel Test Intermediate", "ca", "ca.ext"},
        {"rsa", rsa, "/CN=localhost", "ca", "leaf.ext"},
        {"ec", ec, "/CN=localhost", "ca", "leaf.ext"},
        {"chainleaf", ec, "/CN=localhost", "intermediate", "leaf.ext"},
    };
    int serial = 1;
    for (const Step &step : steps) {
        std::string base = dir + "/" + step.name;
        std::string sign = step.issuer[0] == '\0'
                               ? "-key '" + base + ".key'"
                               : "-CA '" + dir + "/" + step.issuer + ".pem' -CAkey '" + dir + "/" + step.issuer + ".key'";
        // The && links stop at the first failure, and the cd lets -extfile use a bare name.
        // Serials run from 1 for ca to 5 for chainleaf, so no issuer repeats one.
        std::string command = "(cd '" + dir + "' && openssl genpkey " + step.algorithm + " -out '" + base +
                              ".key' && openssl req -new -key '" + base + ".key' -subj '" + step.subject +
                              "' -out '" + base + ".csr' && openssl x509 -req -in '" + base + ".csr' " + sign +
                              " -extfile " + step.extensions + " -days 2 -set_serial " + std::to_string(serial++) +
                              " -out '" + base + ".pem') 2>&1";
        if (run_command(command) != 0)
            return false;
    }
    // TLS servers send their own certificate first, then its issuer.
    write_file(dir + "/chain.pem", read_file(dir + "/chainleaf.pem") + read_file(dir + "/intermediate.pem"));
    fill_paths(dir, pki);
    return true;
}

bool shared_test_pki(TestPki *pki)
{
    const std::string root = QUORVEL_TEST_PKI_DIR;
    // A folder per day: one made today is valid for at least a day more.
    const std::string dir = root + "/day-" + std::to_string(time(nullptr) / 86400);
    // The result is ignored because the folder usually exists already; if it is missing, the open
    // below fails.
    mkdir(root.c_str(), 0755);
    int lock = open((root + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock == -1)
        return false;
    bool ready = flock(lock, LOCK_EX) == 0;
    if (ready && access((dir + "/ready").c_str(), F_OK) != 0) {
        // Left half made by a process that died, or not there yet.
        ready = run_command("rm -rf '" + dir + "'") == 0 && mkdir(dir.c_str(), 0755) == 0 && make_test_pki(dir, pki);
        // Written last, so the marker implies a complete set.
        if (ready)
            write_file(dir + "/ready", "");
    }
    // Closing the descriptor also releases the lock.
    close(lock);
    if (ready)
        fill_paths(dir, pki);
    return ready;
}
