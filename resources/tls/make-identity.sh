#!/bin/sh
# Makes the TLS identity of the local servers: a root authority that only the
# tests trust, an intermediate that the servers send as their chain certificate,
# and the servers' own certificate for localhost and 127.0.0.1 with its key.
# The authorities' keys are thrown away: running this again replaces all of it.
set -eu

out=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

days=7300

cat > extensions.cnf <<'CNF'
[intermediate]
basicConstraints = critical, CA:true, pathlen:0
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always

[leaf]
basicConstraints = critical, CA:false
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = DNS:localhost, IP:127.0.0.1
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always
CNF

openssl genrsa -out root.key 2048 2>/dev/null
openssl req -new -x509 -sha256 -days "$days" -key root.key -subj "/O=Tevrin/CN=Tevrin Test Root" \
    -addext "basicConstraints=critical,CA:true" -addext "keyUsage=critical,keyCertSign,cRLSign" \
    -set_serial 1 -out root-ca.pem

openssl genrsa -out intermediate.key 2048 2>/dev/null
openssl req -new -sha256 -key intermediate.key -subj "/O=Tevrin/CN=Tevrin Local Intermediate" \
    -out intermediate.csr
openssl x509 -req -sha256 -days "$days" -in intermediate.csr -CA root-ca.pem -CAkey root.key \
    -set_serial 2 -extfile extensions.cnf -extensions intermediate -out intermediate.pem 2>/dev/null

openssl genrsa -traditional -out leaf-key.pem 2048 2>/dev/null
openssl req -new -sha256 -key leaf-key.pem -subj "/O=Tevrin/CN=localhost" -out leaf.csr
openssl x509 -req -sha256 -days "$days" -in leaf.csr -CA intermediate.pem -CAkey intermediate.key \
    -set_serial 3 -extfile extensions.cnf -extensions leaf -out leaf.pem 2>/dev/null

openssl verify -CAfile root-ca.pem -untrusted intermediate.pem leaf.pem >/dev/null
cp root-ca.pem intermediate.pem leaf.pem leaf-key.pem "$out/"
