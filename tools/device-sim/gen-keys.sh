#!/bin/sh
# Makes the SM2 test keys and self-signed certificates of the simulated devices and of the platform:
#   OUT/device.key.pem  OUT/device.crt.pem  OUT/platform.key.pem  OUT/platform.crt.pem
# Existing files are kept, so the simulators of one build tree agree on them.
set -eu
out=${1:?usage: gen-keys.sh OUTDIR}
mkdir -p "$out"
for who in device platform; do
  if [ ! -s "$out/$who.key.pem" ] || [ ! -s "$out/$who.crt.pem" ]; then
    openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:SM2 -out "$out/$who.key.pem.tmp"
    openssl req -new -x509 -key "$out/$who.key.pem.tmp" -sm3 -sigopt distid:1234567812345678 \
      -subj "/CN=ambrelo-test-$who" -days 3650 -out "$out/$who.crt.pem.tmp"
    mv "$out/$who.key.pem.tmp" "$out/$who.key.pem"
    mv "$out/$who.crt.pem.tmp" "$out/$who.crt.pem"
  fi
done
