#!/usr/bin/env bash
# sign_test.sh <sign-windows> <mingw gcc> <work folder>
set -euo pipefail
sign=$1
cc=$2
work=$3
if ! command -v osslsigncode >/dev/null || [ -z "$cc" ] || ! command -v openssl >/dev/null; then
  echo "skipped: osslsigncode, openssl or MinGW is missing"
  exit 77
fi
rm -rf "$work"
mkdir -p "$work"
cd "$work"
printf 'int main(void) { return 0; }\n' >tiny.c
"$cc" -O2 -s -o tiny.exe tiny.c

# A self-signed code-signing certificate, as an owner might make one to try the recipe.
openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem -out cert.pem -days 2 \
  -subj "/CN=Zorva RO test signer" -addext "keyUsage=digitalSignature" \
  -addext "extendedKeyUsage=codeSigning" 2>/dev/null

fail() { echo "FAIL: $*"; exit 1; }

# Unsigned, verification fails: the check below would otherwise prove nothing.
if osslsigncode verify -CAfile cert.pem -in tiny.exe >verify-unsigned.txt 2>&1; then
  fail "an unsigned program verified"
fi

cp tiny.exe unsigned.exe
"$sign" tiny.exe cert.pem key.pem
osslsigncode verify -CAfile cert.pem -in tiny.exe >verify.txt 2>&1 || {
  cat verify.txt
  fail "the signed program does not verify"
}
grep -q "Zorva RO test signer" verify.txt || fail "the signer is not named"
ls tiny.exe.signing 2>/dev/null && fail "the temporary file stayed"

# The same with a PKCS#12 file whose password comes from a file.
printf 'secret\n' >pass.txt
openssl pkcs12 -export -inkey key.pem -in cert.pem -out cert.pfx -passout file:pass.txt
cp unsigned.exe p12.exe
ZORVA_SIGN_PASSWORD_FILE=pass.txt "$sign" p12.exe cert.pfx
osslsigncode verify -CAfile cert.pem -in p12.exe >verify-p12.txt 2>&1 || {
  cat verify-p12.txt
  fail "the program signed from the PKCS#12 file does not verify"
}

# Without the password file, the failure names the setting that gives it.
cp unsigned.exe nopass.exe
if "$sign" nopass.exe cert.pfx 2>nopass.txt; then fail "a PKCS#12 file opened without its password"; fi
grep -q "ZORVA_SIGN_PASSWORD_FILE" nopass.txt || { cat nopass.txt; fail "no hint of ZORVA_SIGN_PASSWORD_FILE"; }
cmp -s nopass.exe unsigned.exe || fail "a failed signing changed the program"

# A failed signing (a key that is not the certificate's) leaves the program as it was.
openssl genrsa -out other.pem 2048 2>/dev/null
cp unsigned.exe kept.exe
if "$sign" kept.exe cert.pem other.pem 2>/dev/null; then fail "signing with the wrong key succeeded"; fi
cmp -s kept.exe unsigned.exe || fail "a failed signing changed the program"
echo "ok"
