#!/usr/bin/env bash
# Signing with scripts/sign.sh and a throwaway self-signed code-signing certificate:
#   tests/packaging/sign_test.sh BUILD_DIR        (the windows build, with its MSI)
# The signed executable and package verify against that certificate and no other, a changed
# byte breaks the signature, every failure leaves the file as it was, and the signed programs
# still run under Wine.
set -uo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
BUILD=$(cd "${1:?usage: $0 BUILD_DIR}" && pwd)
SIGN=$ROOT/scripts/sign.sh
VERSION=$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$BUILD/CMakeCache.txt")
MSI=$BUILD/ZerloHelperService-$VERSION.msi
for file in "$BUILD/ZerloHelperService.exe" "$BUILD/sample_child.exe" "$MSI"; do
    [[ -f $file ]] || { echo "sign_test: missing $file" >&2; exit 2; }
done

# Inside the build directory, so that scripts/wine-run finds the build's Wine prefix.
WORK=$BUILD/sign-test
rm -rf "$WORK"
mkdir -p "$WORK"
cd "$WORK" || exit 2

failures=0
pass() { printf '  ok    %s\n' "$*"; }
fail() { printf '  FAIL  %s\n' "$*"; failures=$((failures + 1)); }
check() { # check DESCRIPTION ACTUAL EXPECTED
    if [[ $2 == "$3" ]]; then pass "$1"; else fail "$1: got [$2], want [$3]"; fi
}
verify() { # verify FILE CA_FILE: osslsigncode's verdict, its output in FILE.verify
    osslsigncode verify -CAfile "$2" -in "$1" >"$1.verify" 2>&1 && grep -q '^Signature verification: ok' "$1.verify"
}

# A code-signing certificate of its own, and another one that must not verify it.
make_cert() { # make_cert NAME: NAME.key, NAME.pem
    openssl req -x509 -newkey rsa:2048 -nodes -keyout "$1.key" -out "$1.pem" -days 2 \
        -subj "/CN=ZerloHelperService test signing $1" \
        -addext "keyUsage=critical,digitalSignature" -addext "extendedKeyUsage=codeSigning" >"$1.log" 2>&1
}
make_cert signer && make_cert stranger || { echo "sign_test: openssl could not make a certificate" >&2; exit 2; }
printf 'pass word %s\n' "$RANDOM$RANDOM" >password
chmod 600 password
openssl pkcs12 -export -inkey signer.key -in signer.pem -out signer.pfx -passout file:password >pkcs12.log 2>&1 ||
    { echo "sign_test: openssl could not make the PKCS#12 file" >&2; cat pkcs12.log >&2; exit 2; }

cp "$BUILD/ZerloHelperService.exe" service.exe
cp "$BUILD/sample_child.exe" child.exe
cp "$MSI" package.msi
for file in service.exe child.exe package.msi; do cp "$file" "unsigned-$file"; done

echo "== signing the executables and the package"
"$SIGN" --pkcs12 signer.pfx --password-file password service.exe child.exe package.msi >sign.log 2>&1
check "sign.sh exit code" "$?" 0
for file in service.exe child.exe package.msi; do
    if cmp -s "$file" "unsigned-$file"; then fail "$file was not changed"; fi
    if verify "$file" signer.pem; then pass "$file: signature verifies with the signing certificate"; else
        fail "$file: $(tail -n 3 "$file.verify" | tr '\n' ' ')"; fi
    if verify "$file" stranger.pem; then fail "$file verifies with another certificate"; else
        pass "$file: not with another certificate"; fi
done
# A byte of the signed program's code changed: the digest in the signature no longer matches.
cp service.exe tampered.exe
printf 'X' | dd of=tampered.exe bs=1 seek=4096 conv=notrunc status=none
if verify tampered.exe signer.pem; then fail "a changed signed executable still verifies"; else
    pass "a changed byte breaks the signature"; fi

echo "== the password from the environment"
cp unsigned-service.exe env.exe
ZERLO_SIGN_PASSWORD=$(head -n 1 password) "$SIGN" --pkcs12 signer.pfx env.exe >env.log 2>&1 </dev/null
if verify env.exe signer.pem; then pass "ZERLO_SIGN_PASSWORD signs"; else fail "with ZERLO_SIGN_PASSWORD: $(cat env.log)"; fi

echo "== a timestamp from an RFC 3161 server"
# A timestamping authority of its own: its certificate, and openssl's reply maker behind HTTP.
openssl req -x509 -newkey rsa:2048 -nodes -keyout tsa.key -out tsa.pem -days 2 -subj "/CN=ZerloHelperService test TSA" \
    -addext "keyUsage=critical,digitalSignature" -addext "extendedKeyUsage=critical,timeStamping" >tsa.log 2>&1
echo 01 >tsa.serial
cat >tsa.cnf <<CNF
[ tsa ]
default_tsa = tsa_config
[ tsa_config ]
serial = $WORK/tsa.serial
signer_cert = $WORK/tsa.pem
signer_key = $WORK/tsa.key
signer_digest = sha256
default_policy = 1.2.3.4.1
digests = sha256, sha384, sha512
accuracy = secs:1
ess_cert_id_alg = sha256
CNF
/usr/bin/python3 "$ROOT/tests/packaging/tsa_server.py" tsa.cnf tsa.port </dev/null >tsa-server.log 2>&1 &
TSA_PID=$!
trap 'kill "$TSA_PID" 2>/dev/null' EXIT
for _ in $(seq 100); do [[ -s tsa.port ]] && break; sleep 0.1; done
cp unsigned-service.exe stamped.exe
cp unsigned-package.msi stamped.msi
"$SIGN" --pkcs12 signer.pfx --password-file password --timestamp "http://127.0.0.1:$(cat tsa.port)/" \
    stamped.exe stamped.msi >stamped.log 2>&1
check "sign.sh --timestamp exit code" "$?" 0
for file in stamped.exe stamped.msi; do
    osslsigncode verify -CAfile signer.pem -TSA-CAfile tsa.pem -in "$file" >"$file.verify" 2>&1
    code=$?
    if ((code == 0)) && grep -q '^Timestamp Server Signature verification: ok' "$file.verify" &&
        grep -q '^Signature verification: ok' "$file.verify"; then
        pass "$file: timestamped, both signatures verify"
    else
        fail "$file: $(grep -i 'verif\|error' "$file.verify" | tr '\n' ' ') $(cat stamped.log)"
    fi
done
kill "$TSA_PID" 2>/dev/null

echo "== failures leave the file as it was"
printf 'not the password\n' >wrong-password
# LABEL|WHAT THE OUTPUT SAYS (alternatives separated by /)|ARGUMENTS. Port 9 (discard) of the
# loopback: nothing listens there, the timestamp request is refused.
while IFS='|' read -r label expected_message args; do
    expected_message=${expected_message//\//|}
    cp unsigned-service.exe failing.exe
    read -r -a argv <<<"$args"
    "$SIGN" "${argv[@]}" failing.exe </dev/null >failing.log 2>&1
    code=$?
    if ((code != 0)) && cmp -s failing.exe unsigned-service.exe && grep -Eqi -- "$expected_message" failing.log; then
        pass "$label: exit code $code, file unchanged, says \"$expected_message\""
    else
        fail "$label: exit code $code, $(cmp -s failing.exe unsigned-service.exe && echo unchanged || echo CHANGED): $(tr '\n' ' ' <failing.log)"
    fi
done <<'CASES'
wrong password|wrong password/mac verify failure|--pkcs12 signer.pfx --password-file wrong-password
no password given|no password|--pkcs12 signer.pfx
PKCS#12 file missing|cannot read the PKCS#12 file|--pkcs12 missing.pfx --password-file password
timestamp server unreachable|timestamp/failed to get data|--pkcs12 signer.pfx --password-file password --timestamp http://127.0.0.1:9/
CASES

echo "== the signed programs run under Wine"
# From a console the service refuses to run (it is no service there): one line, exit code 1.
"$ROOT/scripts/wine-run" service.exe </dev/null >service.out 2>service.err
check "signed service from a console: exit code" "$?" 1
check "signed service from a console: its error line" \
    "$(grep -c '^Error: Windows API call StartServiceCtrlDispatcherW failed: code 1063, ' service.err)" 1
"$ROOT/scripts/wine-run" child.exe @err:7369676e65640a,exit:5 </dev/null >child.out 2>child.err
check "signed sample child: exit code" "$?" 5
check "signed sample child: its standard error" "$(cat child.err)" "signed"

echo
if ((failures)); then
    echo "sign_test: $failures check(s) FAILED (files in $WORK)"
    exit 1
fi
echo "sign_test: all checks passed"
