#!/usr/bin/env bash
# Makes a TLS certificate for zarvo-web on the dealership's own network, signed by a
# small local certificate authority (CA) that the shop's computers are told to trust once.
#
#   deploy/make-lan-cert.sh DIR NAME [NAME...]
#
# NAME: every host name and IP address staff type into the browser, for instance
#   deploy/make-lan-cert.sh /etc/zarvo-web/tls zarvo.lan 192.168.1.10
# Writes into DIR:
#   ca.key, ca.crt          the local CA, made on the first run and reused afterwards
#                           (ca.crt goes into the browsers' trust stores; keep ca.key
#                           away from the server once the certificates are made);
#   server.key, server.crt  the server's key and certificate for the names (825 days),
#                           for ZARVO_TLS_KEY / ZARVO_TLS_CERT or nginx.
# Keys are written readable by their owner only (give server.key to the service user).
set -euo pipefail
if [ $# -lt 2 ]; then
  echo "usage: $0 DIR NAME [NAME...]   (NAME: host names and IP addresses of the server)" >&2
  exit 2
fi
dir=$1
shift
# The folder stays open to the service user (who reads server.crt and, once given it,
# server.key); the keys themselves are readable by their owner only.
[ -d "$dir" ] || install -d -m 0755 "$dir"
umask 077

san=""
for name in "$@"; do
  if [[ $name =~ ^[0-9.]+$ || $name == *:* ]]; then san+="${san:+,}IP:$name"; else san+="${san:+,}DNS:$name"; fi
done

if [ ! -s "$dir/ca.key" ] || [ ! -s "$dir/ca.crt" ]; then
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -noenc -days 3650 \
    -keyout "$dir/ca.key" -out "$dir/ca.crt" -subj "/CN=zarvo-web local CA" \
    -addext "basicConstraints=critical,CA:TRUE,pathlen:0" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
  chmod 0644 "$dir/ca.crt"
  echo "made the local CA $dir/ca.crt: add it to the trusted authorities of every computer and phone"
fi

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -noenc -days 825 \
  -keyout "$dir/server.key" -out "$dir/server.crt" -subj "/CN=$1" \
  -CA "$dir/ca.crt" -CAkey "$dir/ca.key" \
  -addext "subjectAltName=$san" \
  -addext "basicConstraints=critical,CA:FALSE" \
  -addext "keyUsage=critical,digitalSignature" \
  -addext "extendedKeyUsage=serverAuth" 2>/dev/null
chmod 0644 "$dir/server.crt"
echo "made $dir/server.crt for $san"
