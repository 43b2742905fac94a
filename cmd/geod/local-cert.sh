#!/bin/sh
# Makes the local certificate that geotrace-geod serves on the loopback
# addresses, and renews it: self-signed, not a CA, for localhost, 127.0.0.1
# and ::1, an EC P-256 key, valid for a year; renewed once it has less than
# 30 days left. Only a certificate that this script made is renewed (its
# fingerprint is kept beside it); one put there by hand is left alone.
#
#   local-cert [--dir DIR] [--restart]
#
# --restart: after a renewal, restart geotrace-geod.service where systemd
# runs (the unit copies the certificate at start).
# Exit status: 0 done (made, renewed or still valid), 1 failed, 2 usage.
set -eu

dir=/etc/geotrace-geod
restart=no
while [ $# -gt 0 ]; do
  case $1 in
    --dir) [ $# -ge 2 ] || { echo "usage: $0 [--dir DIR] [--restart]" >&2; exit 2; }
           dir=$2; shift 2 ;;
    --restart) restart=yes; shift ;;
    *) echo "usage: $0 [--dir DIR] [--restart]" >&2; exit 2 ;;
  esac
done

valid_days=365
renew_seconds=$((30 * 24 * 3600))
crt=$dir/tls.crt
key=$dir/tls.key
mark=$dir/local-cert.sha256

fingerprint() {
  openssl x509 -in "$1" -noout -fingerprint -sha256 2>/dev/null
}

if [ -e "$crt" ] || [ -e "$key" ]; then
  if [ ! -f "$mark" ] || [ "$(fingerprint "$crt")" != "$(cat "$mark")" ]; then
    exit 0  # not ours: the administrator's to renew
  fi
  if openssl x509 -in "$crt" -noout -checkend "$renew_seconds" >/dev/null; then
    exit 0
  fi
  what=renewed
else
  what=made
fi

mkdir -p "$dir"
work=$(mktemp -d "$dir/.local-cert.XXXXXX")
trap 'rm -rf "$work"' EXIT
trap 'exit 1' HUP INT TERM
cat >"$work/openssl.cnf" <<'EOF'
[req]
distinguished_name = dn
x509_extensions = ext
prompt = no
[dn]
CN = localhost
[ext]
basicConstraints = critical, CA:FALSE
extendedKeyUsage = serverAuth
subjectAltName = DNS:localhost, IP:127.0.0.1, IP:::1
subjectKeyIdentifier = hash
EOF
(umask 077 && openssl req -x509 -config "$work/openssl.cnf" -newkey ec \
  -pkeyopt ec_paramgen_curve:P-256 -nodes -days "$valid_days" \
  -keyout "$work/tls.key" -out "$work/tls.crt" 2>"$work/err") || {
  cat "$work/err" >&2
  exit 1
}
[ "$(id -u)" -ne 0 ] || chown root:root "$work/tls.key" "$work/tls.crt"
chmod 0600 "$work/tls.key"
chmod 0644 "$work/tls.crt"
fingerprint "$work/tls.crt" >"$work/mark"
chmod 0644 "$work/mark"
# The key first: a reader that sees the new certificate finds its key.
mv -f "$work/tls.key" "$key"
mv -f "$work/tls.crt" "$crt"
mv -f "$work/mark" "$mark"
echo "geotrace-geod: $what the local certificate $crt (localhost, 127.0.0.1, ::1; $(openssl x509 -in "$crt" -noout -enddate))"

if [ "$restart" = yes ] && [ -d /run/systemd/system ]; then
  systemctl try-restart geotrace-geod.service
fi
