#!/usr/bin/env bash
# Certificates for the tests of several sites on one TLS port, made with the openssl command line
# in the folder given:
#   ca.pem                 the server root; site leaves under it:
#   a.pem/a.key            RSA-2048, DNS:a.test
#   b.pem/b.key            ECDSA P-256, DNS:b.test and DNS:b2.test
#   c.pem/c.key            ECDSA P-256, DNS:*.c.test
#   default.pem/.key       RSA-2048, DNS:localhost and IP:127.0.0.1 (for clients that send no name)
#   a2.pem/a2.key          a second RSA certificate for a.test (a rotation)
#   client-ca.pem          the client root; client leaves under it: client.pem/.key (valid),
#                          expired.pem/.key (valid in 2020 only), revoked.pem/.key (listed in
#                          client-crl.pem, a CRL of client-ca)
#   other-ca.pem           another root; other.pem/.key is a client leaf under it
set -euo pipefail
dir=$1
cd "$dir"
ec="-algorithm EC -pkeyopt ec_paramgen_curve:P-256"
rsa="-algorithm RSA -pkeyopt rsa_keygen_bits:2048"

printf 'basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\nsubjectKeyIdentifier=hash\n' > ca.ext

# root NAME SUBJECT
root() {
    openssl genpkey $ec -out "$1.key" 2>/dev/null
    openssl req -new -x509 -key "$1.key" -subj "$2" -days 3 -addext basicConstraints=critical,CA:TRUE \
        -addext keyUsage=critical,keyCertSign,cRLSign -out "$1.pem"
}

# server NAME ALGORITHM SAN
server() {
    openssl genpkey $2 -out "$1.key" 2>/dev/null
    openssl req -new -key "$1.key" -subj "/CN=$1 site" -out "$1.csr"
    printf 'basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\nsubjectAltName=%s\n' "$3" > "$1.ext"
    openssl x509 -req -in "$1.csr" -CA ca.pem -CAkey ca.key -CAcreateserial -extfile "$1.ext" -days 2 -out "$1.pem" 2>/dev/null
}

root ca "/CN=Sites Test Root"
server a "$rsa" "DNS:a.test"
server a2 "$rsa" "DNS:a.test"
server b "$ec" "DNS:b.test,DNS:b2.test"
server c "$ec" "DNS:*.c.test"
server default "$rsa" "DNS:localhost,IP:127.0.0.1"

# The client CA keeps a database, so that it can revoke and publish a CRL.
root client-ca "/O=Sites Test/CN=Client Root"
mkdir -p client-db
: > client-db/index.txt
echo 1000 > client-db/serial
echo 1000 > client-db/crlnumber
cat > client-ca.cnf <<EOF
[ca]
default_ca = client
[client]
dir = $dir/client-db
database = \$dir/index.txt
serial = \$dir/serial
crlnumber = \$dir/crlnumber
new_certs_dir = \$dir
certificate = $dir/client-ca.pem
private_key = $dir/client-ca.key
default_md = sha256
default_crl_days = 2
policy = anything
preserve = yes
unique_subject = no
copy_extensions = none
x509_extensions = leaf
[anything]
organizationName = optional
organizationalUnitName = optional
commonName = supplied
[leaf]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = clientAuth
EOF

# client NAME DATES...
client() {
    local name=$1
    shift
    openssl genpkey $ec -out "$name.key" 2>/dev/null
    openssl req -new -multivalue-rdn -key "$name.key" -subj "/O=Sites Test/OU=People+OU=Staff/CN=$name, \"the\" client" -out "$name.csr"
    openssl ca -batch -config client-ca.cnf -in "$name.csr" -out "$name.pem" -notext "$@" 2>/dev/null
}
client client -days 2
client expired -startdate 20200101000000Z -enddate 20200102000000Z
client revoked -days 2
openssl ca -config client-ca.cnf -revoke revoked.pem 2>/dev/null
openssl ca -config client-ca.cnf -gencrl -out client-crl.pem 2>/dev/null

root other-ca "/CN=Other Root"
openssl genpkey $ec -out other.key 2>/dev/null
openssl req -new -key other.key -subj "/CN=other client" -out other.csr
printf 'basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=clientAuth\n' > other.ext
openssl x509 -req -in other.csr -CA other-ca.pem -CAkey other-ca.key -CAcreateserial -extfile other.ext -days 2 \
    -out other.pem 2>/dev/null
