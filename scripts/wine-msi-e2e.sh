#!/usr/bin/env bash
# End-to-end run of the Windows Installer package under Wine's msiexec:
#   scripts/wine-msi-e2e.sh [BUILD_DIR]        (default build/windows, built with its `msi` target)
# In a Wine prefix of its own (BUILD_DIR/msi-e2e/wineprefix, made afresh each run, so it never
# meets the service that scripts/wine-service-e2e.sh registers in the build's prefix):
#   - silent install: the file under Program Files, the service registered as packaged, RUNNING,
#     answering ping and a start of the sample child;
#   - uninstall: the service, the file and its folder gone, the service process ended, port free;
#   - install of this version, then of a package one version higher made here from a different
#     file: one product, one service, the new file, a new service process; the older package is
#     then refused; uninstall leaves nothing.
# Binds 127.0.0.1:47890, in a network namespace of its own (scripts/wine-private-net; exit code 77
# when none can be made and the machine's port is taken). Wine's output is never read through a pipe or $(...): it goes to files.
set -uo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=$(cd "${1:-$ROOT/build/windows}" && pwd)
# The installed service binds 127.0.0.1:47890: in a network namespace of its own, the package's
# prefix with a wineserver of its own in there.
mkdir -p "$BUILD/msi-e2e"
[[ -n ${ZERLO_WINE_PRIVATE_NET:-} ]] || exec "$ROOT/scripts/wine-private-net" "$BUILD/msi-e2e" bash "${BASH_SOURCE[0]}" "$BUILD"
cache_value() { sed -n "s/^$1:[A-Z]*=//p" "$BUILD/CMakeCache.txt"; }
VERSION=$(cache_value CMAKE_PROJECT_VERSION)
WIXL=$(cache_value ZERLO_WIXL)
MSI=$BUILD/ZerloHelperService-$VERSION.msi
SERVICE_EXE=$BUILD/ZerloHelperService.exe
CHILD_EXE=$BUILD/sample_child.exe
PROBE_EXE=$BUILD/tests/host/service_probe.exe
DIGEST_HEADER=$BUILD/generated/allowed_digest.h
URL=http://127.0.0.1:47890
NAME=ZerloHelperService

for file in "$MSI" "$SERVICE_EXE" "$CHILD_EXE" "$PROBE_EXE" "$DIGEST_HEADER" "$WIXL"; do
    [[ -f $file ]] || { echo "wine-msi-e2e: missing $file (build the windows preset with wixl installed)" >&2; exit 2; }
done
DIGEST=$(sed -n 's/.*ALLOWED_SHA256\[\] = "\([0-9a-f]\{64\}\)".*/\1/p' "$DIGEST_HEADER")
[[ ${#DIGEST} == 64 ]] || { echo "wine-msi-e2e: no digest in $DIGEST_HEADER" >&2; exit 2; }

WORK=$BUILD/msi-e2e
mkdir -p "$WORK"
. "$ROOT/scripts/wine-env.sh" "$WORK"
# A fresh prefix every run: end what an earlier run may have left running, then remove it.
zerlo_wine_down
rm -rf "$WORK"
mkdir -p "$WORK"
INSTALL_DIR=$WINEPREFIX/drive_c/Program\ Files/ZerloHelperService
INSTALLED_EXE=$INSTALL_DIR/ZerloHelperService.exe

. "$ROOT/scripts/wine-e2e-common.sh"
CHILD_WIN=$(winpath "$CHILD_EXE")

# msiexec NAME ARGS...: a silent msiexec run with a verbose log in $WORK/NAME.log (UTF-16 or
# not, depending on Wine: read it with iconv when it has to be shown).
msiexec() {
    local name=$1
    shift
    wine_run "$name" msiexec "$@" /qn /l*v "$(winpath "$WORK/$name.log")"
}
show_log() { # the end of an msiexec log, for a failure
    { iconv -f UTF-16 -t UTF-8 "$WORK/$1.log" 2>/dev/null || cat "$WORK/$1.log"; } | tr -d '\r' | tail -n 15 | sed 's/^/        /'
}
# The service's registry key as "Value=data" lines (REG_DWORD as hex), in $REPLY; empty when
# there is no such key.
service_key() {
    wine_run reg reg query 'HKLM\System\CurrentControlSet\Services\ZerloHelperService'
    REPLY=$(tr -d '\r' <"$WORK/reg.out" | sed -n 's/^ \{4\}\([A-Za-z]*\) \{4\}REG_[A-Z_]* \{4\}\(.*\)$/\1=\2/p')
}
key_value() { printf '%s\n' "$REPLY" | sed -n "s/^$1=//p"; }
# Installed products of this package, one "DisplayName DisplayVersion" line each, in $REPLY.
installed_products() {
    wine_run products reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall' /s
    REPLY=$(tr -d '\r' <"$WORK/products.out" | awk '
        /^HKEY/ { if (name != "") print name " " version; name = version = "" }
        $1 == "DisplayName" && $3 == "ZerloHelperService" { name = $3 }
        $1 == "DisplayVersion" { version = $3 }
        END { if (name != "") print name " " version }')
}

logs_have() { http GET /logs; [[ $BODY == "$1" ]]; }
process_gone() { probe alive alive "$1"; [[ $(field alive "$REPLY") == 0 ]]; }

# installed_and_running LABEL EXE ACCOUNT: the checks after an install; SERVICE_PID is set.
installed_and_running() {
    local label=$1 exe=$2 account=$3
    if cmp -s "$INSTALLED_EXE" "$exe"; then pass "$label: the packaged file is in Program Files"; else
        fail "$label: $INSTALLED_EXE is missing or differs from $exe"; fi
    service_key
    # Wine's msi writes the path without quotes; Windows Installer quotes it.
    local image
    image=$(key_value ImagePath | tr -d '"')
    check "$label: registered own-process, demand start, normal error control, account $account" \
        "$(key_value Type) $(key_value Start) $(key_value ErrorControl) $(key_value ObjectName)" "0x10 0x3 0x1 $account"
    check "$label: image path" "$image" 'C:\Program Files\ZerloHelperService\ZerloHelperService.exe'
    if wait_serving; then pass "$label: reported RUNNING, and the API answers"; else
        fail "$label: not serving: the service manager says [$REPLY]"; fi
    probe status status
    check "$label: RUNNING, accepts STOP only" "$(field state "$REPLY") $(field accepted "$REPLY")" "4 1"
    SERVICE_PID=$(field pid "$REPLY")
}

# uninstalled_clean LABEL PID: the checks after an uninstall.
uninstalled_clean() {
    local label=$1 pid=$2
    service_key
    check "$label: the service is no longer registered" "$REPLY" ""
    probe status status
    check "$label: the service manager does not know it (1060)" "$(field error "$REPLY")" 1060
    if wait_until 30 process_gone "$pid"; then pass "$label: the service process ($pid) ended"; else
        fail "$label: the service process ($pid) still runs"; fi
    if [[ ! -e $INSTALL_DIR ]]; then pass "$label: the install folder is gone"; else
        fail "$label: left behind: $(ls -A "$INSTALL_DIR" | tr '\n' ' ')"; fi
    if wait_until 30 port_free; then pass "$label: port 47890 is free"; else fail "$label: port 47890 still taken"; fi
    installed_products
    check "$label: no product left installed" "$REPLY" ""
}

cleanup() { zerlo_wine_down; }
trap cleanup EXIT

# Version N+1: the patch number bumped, and a different file (bytes after the image, which the
# loader ignores), so that the upgrade can be told by its file.
IFS=. read -r major minor patch <<<"$VERSION"
NEXT_VERSION=$major.$minor.$((patch + 1))
NEXT_MSI=$WORK/ZerloHelperService-$NEXT_VERSION.msi
mkdir -p "$WORK/next"
cp "$SERVICE_EXE" "$WORK/next/ZerloHelperService.exe"
printf 'build %s\n' "$NEXT_VERSION" >>"$WORK/next/ZerloHelperService.exe"
if ! cmake -DWIXL="$WIXL" -DWXS="$ROOT/packaging/ZerloHelperService.wxs" -DVERSION="$NEXT_VERSION" \
    -DSERVICE_EXE="$WORK/next/ZerloHelperService.exe" -DOUTPUT="$NEXT_MSI" \
    -P "$ROOT/cmake/BuildMsi.cmake" >"$WORK/next-msi.log" 2>&1; then
    echo "wine-msi-e2e: could not build the $NEXT_VERSION package:" >&2
    cat "$WORK/next-msi.log" >&2
    exit 1
fi

echo "wine-msi-e2e: $MSI and $NEXT_MSI, prefix $WINEPREFIX"
zerlo_wine_up || exit 1
if ! wait_until 120 port_free; then
    echo "wine-msi-e2e: port 47890 stays taken by another program" >&2
    exit 1
fi

section "silent install of $VERSION"
msiexec install /i "$(winpath "$MSI")"
code=$?
check "msiexec /i /qn exit code" "$code" 0
((code == 0)) || show_log install
installed_and_running "installed" "$SERVICE_EXE" 'NT SERVICE\ZerloHelperService'
FIRST_PID=$SERVICE_PID
http GET /ping
check "GET /ping" "$STATUS $BODY" "200 $DIGEST"
http POST /start "$(printf '{"path":"%s","arg":"@lines:3"}' "${CHILD_WIN//\\/\\\\}")"
check "POST /start of the sample child" "$STATUS [$BODY]" "200 []"
expected_logs=$(printf 'line 1\n\nline 2\n\nline 3\n')
if wait_until 30 logs_have "$expected_logs"; then pass "GET /logs: the child's three lines"; else
    fail "GET /logs: [$BODY]"; fi
installed_products
check "one product installed" "$REPLY" "ZerloHelperService $VERSION"

section "uninstall"
msiexec uninstall /x "$(winpath "$MSI")"
code=$?
check "msiexec /x /qn exit code" "$code" 0
((code == 0)) || show_log uninstall
uninstalled_clean "uninstalled" "$FIRST_PID"

section "upgrade: $VERSION, then $NEXT_VERSION with another account"
msiexec install-old /i "$(winpath "$MSI")"
code=$?
check "install $VERSION" "$code" 0
((code == 0)) || show_log install-old
installed_and_running "$VERSION" "$SERVICE_EXE" 'NT SERVICE\ZerloHelperService'
OLD_PID=$SERVICE_PID
msiexec upgrade /i "$(winpath "$NEXT_MSI")" SERVICEACCOUNT=LocalSystem
code=$?
check "install $NEXT_VERSION over it" "$code" 0
((code == 0)) || show_log upgrade
installed_and_running "$NEXT_VERSION" "$WORK/next/ZerloHelperService.exe" LocalSystem
NEW_PID=$SERVICE_PID
installed_products
check "one product installed, the new version" "$REPLY" "ZerloHelperService $NEXT_VERSION"
if [[ -n $OLD_PID && $NEW_PID != "$OLD_PID" ]] && process_gone "$OLD_PID"; then
    pass "the old service process ($OLD_PID) ended, the new one ($NEW_PID) serves"
else
    fail "service processes: old $OLD_PID, new $NEW_PID"
fi
http GET /ping
check "GET /ping after the upgrade" "$STATUS $BODY" "200 $DIGEST"

section "the older package over the newer one"
msiexec downgrade /i "$(winpath "$MSI")"
code=$?
# 1603, fatal error during installation; Wine hands exit codes on as their low 8 bits.
check "refused (1603, a newer version is installed)" "$code" $((1603 & 255))
installed_products
check "the newer version stays" "$REPLY" "ZerloHelperService $NEXT_VERSION"
if cmp -s "$INSTALLED_EXE" "$WORK/next/ZerloHelperService.exe" && ping_ok; then pass "its file stays and it still serves"; else
    fail "the newer installation was touched"; fi

section "uninstall of $NEXT_VERSION"
msiexec uninstall-next /x "$(winpath "$NEXT_MSI")"
code=$?
check "msiexec /x /qn exit code" "$code" 0
((code == 0)) || show_log uninstall-next
uninstalled_clean "uninstalled" "$NEW_PID"

echo
if ((failures)); then
    echo "wine-msi-e2e: $failures check(s) FAILED (files in $WORK)"
    exit 1
fi
echo "wine-msi-e2e: all checks passed"
