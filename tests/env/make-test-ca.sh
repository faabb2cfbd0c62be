#!/usr/bin/env bash
# Makes a throwaway CA and certificates for loopback TLS tests:
#   ca.pem                         the CA (point SSL_CERT_FILE at it)
#   server.pem / server.key        for localhost, 127.0.0.1 and ::1
#   elsewhere.pem / elsewhere.key  signed by the same CA for another name (host-name mismatch)
# Usage: make-test-ca.sh DIR   (DIR is created; existing files are replaced)
set -euo pipefail
dir=${1:?usage: make-test-ca.sh DIR}
mkdir -p "$dir"
cd "$dir"

ec() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null; }

ec ca.key
openssl req -x509 -new -key ca.key -sha256 -days 2 -subj "/CN=Dictova test CA" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
  -out ca.pem 2>/dev/null

leaf() {  # name SAN
  ec "$1.key"
  openssl req -new -key "$1.key" -subj "/CN=$1" -out "$1.csr" 2>/dev/null
  printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\nsubjectAltName=%s\n' "$2" > "$1.ext"
  openssl x509 -req -in "$1.csr" -CA ca.pem -CAkey ca.key -CAcreateserial -sha256 -days 2 \
    -extfile "$1.ext" -out "$1.pem" 2>/dev/null
  rm -f "$1.csr" "$1.ext"
}

leaf server "DNS:localhost,IP:127.0.0.1,IP:::1"
leaf elsewhere "DNS:elsewhere.invalid"
rm -f ca.srl
chmod 600 ./*.key
