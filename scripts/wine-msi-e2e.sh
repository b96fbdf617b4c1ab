#!/usr/bin/env bash
# End-to-end run of the Windows Installer package under Wine's msiexec:
#   scripts/wine-msi-e2e.sh [BUILD_DIR]        (default build/windows, built with its `msi` target)
# First the package's tables as built (the service rows' flags, the service configuration, the
# file's version). Then, in a Wine prefix of its own (BUILD_DIR/msi-e2e/wineprefix, made afresh
# each run, so it never meets the service that scripts/wine-service-e2e.sh registers in the
# build's prefix):
#   - silent install: the file under Program Files, the service registered as packaged, its event
#     source and the properties in force kept in the registry, RUNNING, answering ping and a start
#     of the sample child; started with port 47890 taken, it reports the failure as an event;
#   - uninstall: the service, the file and its folder, the registry keys gone, the service process
#     ended, port free;
#   - install of this version, then of a package one version higher (made here from a different
#     file) with other properties, then of one two versions higher without properties: one
#     product, one service, the new file, a new service process, the properties of the first
#     upgrade kept by the second; the older package is then refused; uninstall leaves nothing.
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
MSIBUILD=$(cache_value ZERLO_MSIBUILD)
MSI=$BUILD/ZerloHelperService-$VERSION.msi
SERVICE_EXE=$BUILD/ZerloHelperService.exe
CHILD_EXE=$BUILD/sample_child.exe
PROBE_EXE=$BUILD/tests/host/service_probe.exe
DIGEST_HEADER=$BUILD/generated/allowed_digest.h
URL=http://127.0.0.1:47890
NAME=ZerloHelperService

for file in "$MSI" "$SERVICE_EXE" "$CHILD_EXE" "$PROBE_EXE" "$DIGEST_HEADER" "$WIXL" "$MSIBUILD"; do
    [[ -f $file ]] || { echo "wine-msi-e2e: missing $file (build the windows preset with wixl installed)" >&2; exit 2; }
done
DIGEST=$(sed -n 's/.*ALLOWED_SHA256\[\] = "\([0-9a-f]\{64\}\)".*/\1/p' "$DIGEST_HEADER")
[[ ${#DIGEST} == 64 ]] || { echo "wine-msi-e2e: no digest in $DIGEST_HEADER" >&2; exit 2; }

WORK=$BUILD/msi-e2e
mkdir -p "$WORK"
. "$ROOT/scripts/wine-env.sh" "$WORK"
# Wine's ReportEventW writes each event's text to the debug channel "eventlog" (error events on
# its err class), which the prefix's processes, the service among them, send to the prefix's log.
export WINEDEBUG=-all,err+eventlog
# A fresh prefix every run: end what an earlier run may have left running, then remove it.
zerlo_wine_down
rm -rf "$WORK"
mkdir -p "$WORK"
INSTALL_DIR=$WINEPREFIX/drive_c/Program\ Files/ZerloHelperService
INSTALLED_EXE=$INSTALL_DIR/ZerloHelperService.exe

. "$ROOT/scripts/wine-e2e-common.sh"

# msiexec NAME ARGS...: a silent msiexec run with a verbose log in $WORK/NAME.log (UTF-16 or
# not, depending on Wine: read it with iconv when it has to be shown).
msiexec() {
    local name=$1
    shift
    wine_run "$name" msiexec "$@" /qn /l*v "$(winpath "$WORK/$name.log")"
}
show_log() { # the end of an msiexec log, for a failure (UTF-16 when it starts with its BOM)
    local log=$WORK/$1.log
    if [[ $(head -c 2 "$log" | od -An -tx1 | tr -d ' \n') == fffe ]]; then iconv -f UTF-16 -t UTF-8 "$log"; else cat "$log"; fi |
        tr -d '\r' | tail -n 15 | sed 's/^/        /'
}
# The service's registry key as "Value=data" lines (REG_DWORD as hex), in $REPLY; empty when
# there is no such key.
service_key() {
    wine_run reg reg query 'HKLM\System\CurrentControlSet\Services\ZerloHelperService'
    REPLY=$(tr -d '\r' <"$WORK/reg.out" | sed -n 's/^ \{4\}\([A-Za-z]*\) \{4\}REG_[A-Z_]* \{4\}\(.*\)$/\1=\2/p')
}
key_value() { printf '%s\n' "$REPLY" | sed -n "s/^$1=//p"; }
# Any registry key's values as "Value=data" lines, in $REPLY; empty when there is no such key.
registry_key() {
    wine_run regkey reg query "$1"
    REPLY=$(tr -d '\r' <"$WORK/regkey.out" | sed -n 's/^ \{4\}\([A-Za-z]*\) \{4\}REG_[A-Z_]* \{4\}\(.*\)$/\1=\2/p')
}
SETTINGS_KEY='HKLM\Software\ZerloHelperService'
EVENT_SOURCE_KEY='HKLM\System\CurrentControlSet\Services\EventLog\Application\ZerloHelperService'
# The rows of one table of a package, tab-separated, without the three header lines.
table() { msiinfo export "$1" "$2" | tail -n +4 | tr -d '\r' | LC_ALL=C sort; }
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

# installed_and_running LABEL EXE ACCOUNT START: the checks after an install (START: 0x3 demand,
# 0x2 auto); SERVICE_PID is set.
installed_and_running() {
    local label=$1 exe=$2 account=$3 start=$4
    if cmp -s "$INSTALLED_EXE" "$exe"; then pass "$label: the packaged file is in Program Files"; else
        fail "$label: $INSTALLED_EXE is missing or differs from $exe"; fi
    service_key
    # Wine's msi writes the path without quotes; Windows Installer quotes it.
    local image
    image=$(key_value ImagePath | tr -d '"')
    # The Vital flag is the installer's: the service gets normal error control.
    check "$label: registered own-process, start $start, normal error control, account $account" \
        "$(key_value Type) $(key_value Start) $(key_value ErrorControl) $(key_value ObjectName)" "0x10 $start 0x1 $account"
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
    registry_key "$SETTINGS_KEY"
    check "$label: no kept properties left" "$REPLY" ""
    registry_key "$EVENT_SOURCE_KEY"
    check "$label: no event source left" "$REPLY" ""
}

# kept_properties LABEL ACCOUNT START_TYPE PRIVILEGES: the properties in force, as the next
# install reads them back.
kept_properties() {
    registry_key "$SETTINGS_KEY"
    check "$1: properties kept" "$(key_value ServiceAccount)|$(key_value ServiceStartType)|$(key_value ServicePrivileges)" "$2|$3|$4"
}

cleanup() {
    [[ -n ${LISTENER_PID:-} ]] && kill "$LISTENER_PID" 2>/dev/null
    zerlo_wine_down
}
trap cleanup EXIT

MANUFACTURER=$(table "$MSI" Property | sed -n 's/^Manufacturer\t//p')
# later_package N: version N+1 (the patch number bumped) from a different file (bytes after the
# image, which the loader ignores), so that each upgrade can be told by its file; sets
# LATER_VERSION, LATER_MSI and LATER_EXE.
later_package() {
    local major minor patch
    IFS=. read -r major minor patch <<<"$VERSION"
    LATER_VERSION=$major.$minor.$((patch + $1))
    LATER_MSI=$WORK/ZerloHelperService-$LATER_VERSION.msi
    LATER_EXE=$WORK/$LATER_VERSION/ZerloHelperService.exe
    mkdir -p "$WORK/$LATER_VERSION"
    cp "$SERVICE_EXE" "$LATER_EXE"
    printf 'build %s\n' "$LATER_VERSION" >>"$LATER_EXE"
    if ! cmake -DWIXL="$WIXL" -DMSIBUILD="$MSIBUILD" -DWXS="$ROOT/packaging/ZerloHelperService.wxs" \
        -DVERSION="$LATER_VERSION" -DMANUFACTURER="$MANUFACTURER" -DSERVICE_EXE="$LATER_EXE" \
        -DOUTPUT="$LATER_MSI" -P "$ROOT/cmake/BuildMsi.cmake" >"$WORK/msi-$LATER_VERSION.log" 2>&1; then
        echo "wine-msi-e2e: could not build the $LATER_VERSION package:" >&2
        cat "$WORK/msi-$LATER_VERSION.log" >&2
        exit 1
    fi
}
later_package 1
NEXT_VERSION=$LATER_VERSION NEXT_MSI=$LATER_MSI NEXT_EXE=$LATER_EXE
later_package 2
THIRD_VERSION=$LATER_VERSION THIRD_MSI=$LATER_MSI THIRD_EXE=$LATER_EXE

section "the package's tables"
tab=$'\t'
# Both registrations (one per start type, a condition picks one) are Vital: 0x8000 | 1.
check "ServiceInstall: own process, demand or auto, Vital with normal error control, the account property" \
    "$(table "$MSI" ServiceInstall | cut -f1,4-6,9,12)" \
    "ServiceAuto${tab}16${tab}2${tab}32769${tab}[SERVICEACCOUNT]${tab}ServiceAuto
ServiceDemand${tab}16${tab}3${tab}32769${tab}[SERVICEACCOUNT]${tab}ServiceDemand"
check "Component conditions pick the start type and the privileges list" \
    "$(table "$MSI" Component | cut -f1,5 | grep -E '^Service(Auto|Demand|Privileges)')" \
    "ServiceAuto${tab}SERVICESTARTTYPE = \"auto\"
ServiceDemand${tab}SERVICESTARTTYPE <> \"auto\"
ServicePrivileges${tab}SERVICEPRIVILEGES"
check "MsiServiceConfig: unrestricted service SID; required privileges from SERVICEPRIVILEGES" \
    "$(table "$MSI" MsiServiceConfig)" \
    "ServicePrivileges${tab}ZerloHelperService${tab}1${tab}6${tab}[SERVICEPRIVILEGES]${tab}ServicePrivileges
ServiceSid${tab}ZerloHelperService${tab}1${tab}5${tab}1${tab}Settings"
check "MsiConfigureServices runs between InstallServices and StartServices" \
    "$(table "$MSI" InstallExecuteSequence | sort -t"$tab" -k3n | cut -f1 | grep -E '^(InstallServices|MsiConfigureServices|StartServices)$' | tr '\n' ' ')" \
    "InstallServices MsiConfigureServices StartServices "
check "File: the executable (once per start type) versioned ($VERSION.0), without a hash" \
    "$(table "$MSI" File | cut -f1-3,5,6) | $(table "$MSI" MsiFileHash)" \
    "ServiceExeAuto${tab}ServiceAuto${tab}ZerloHelperService.exe${tab}$VERSION.0${tab}1033
ServiceExeDemand${tab}ServiceDemand${tab}ZerloHelperService.exe${tab}$VERSION.0${tab}1033 | "
check "the public properties are secure" "$(table "$MSI" Property | sed -n 's/^SecureCustomProperties\t//p')" \
    "WIX_DOWNGRADE_DETECTED;WIX_UPGRADE_DETECTED;SERVICEACCOUNT;SERVICESTARTTYPE;SERVICEPRIVILEGES"

echo "wine-msi-e2e: $MSI, $NEXT_MSI and $THIRD_MSI, prefix $WINEPREFIX"
zerlo_wine_up || exit 1
CHILD_WIN=$(launchable_copy "$CHILD_EXE") || { echo "wine-msi-e2e: cannot copy the sample child" >&2; exit 1; }
if ! wait_until 120 port_free; then
    echo "wine-msi-e2e: port 47890 stays taken by another program" >&2
    exit 1
fi

section "silent install of $VERSION"
msiexec install /i "$(winpath "$MSI")"
code=$?
check "msiexec /i /qn exit code" "$code" 0
((code == 0)) || show_log install
installed_and_running "installed" "$SERVICE_EXE" 'NT SERVICE\ZerloHelperService' 0x3
FIRST_PID=$SERVICE_PID
kept_properties "installed" 'NT SERVICE\ZerloHelperService' demand ""
registry_key "$EVENT_SOURCE_KEY"
check "event source registered, the executable its message file" \
    "$(key_value EventMessageFile)|$(key_value TypesSupported)" \
    'C:\Program Files\ZerloHelperService\ZerloHelperService.exe|0x7'

http GET /ping
check "GET /ping" "$STATUS $BODY" "200 $DIGEST"
http POST /start "$(printf '{"path":"%s","arg":"@lines:3"}' "${CHILD_WIN//\\/\\\\}")"
check "POST /start of the sample child" "$STATUS [$BODY]" "200 []"
expected_logs=$(printf 'line 1\n\nline 2\n\nline 3\n')
if wait_until 30 logs_have "$expected_logs"; then pass "GET /logs: the child's three lines"; else
    fail "GET /logs: [$BODY]"; fi
installed_products
check "one product installed" "$REPLY" "ZerloHelperService $VERSION"

section "started with port 47890 taken: the failure in the event log"
probe stop stop-and-wait 30000
check "stopped" "$(field exit "$REPLY")" 0
/usr/bin/python3 -c '
import socket, sys, time
s = socket.socket()
# Connections of the earlier checks may linger in TIME_WAIT; only a listener must block the port.
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", 47890)); s.listen(1)
open(sys.argv[1], "w").close(); time.sleep(120)' "$WORK/listener.ready" >"$WORK/listener.log" 2>&1 &
LISTENER_PID=$!
if wait_until 10 test -f "$WORK/listener.ready"; then
    log_lines_before=$(wc -l <"$ZERLO_WINE_LOG")
    probe start start
    check "started" "$(field result "$REPLY")" 0
    probe status status
    TAKEN_PID=$(field pid "$REPLY")
    if wait_until 30 process_gone "$TAKEN_PID"; then pass "the service process ($TAKEN_PID) ended"; else
        fail "the service process ($TAKEN_PID) still runs"; fi
    # Wine shows each event's text as err:eventlog:ReportEventW L"<text>" in the prefix's log.
    events=$(tail -n +"$((log_lines_before + 1))" "$ZERLO_WINE_LOG" | tr -d '\r' |
        sed -n 's/^[0-9a-f]*:err:eventlog:ReportEventW L"\(.*\)"$/\1/p')
    prefix='error binding to 127.0.0.1:47890: error creating server listener: '
    if [[ $events == "$prefix"*' (os error 10048)' && $events != *$'\n'* ]]; then
        pass "one event, with the line the service writes: $events"
    else
        fail "events reported: [$events]"
    fi
else
    fail "the listener did not start: $(cat "$WORK/listener.log")"
fi
kill "$LISTENER_PID" 2>/dev/null
wait "$LISTENER_PID" 2>/dev/null
LISTENER_PID=
probe start start
if wait_until 60 ping_ok; then pass "started again, it serves"; else fail "no answer after the port was freed"; fi
probe status status
FIRST_PID=$(field pid "$REPLY")

section "uninstall"
msiexec uninstall /x "$(winpath "$MSI")"
code=$?
check "msiexec /x /qn exit code" "$code" 0
((code == 0)) || show_log uninstall
uninstalled_clean "uninstalled" "$FIRST_PID"

section "a start type the service cannot have"
msiexec bad-start-type /i "$(winpath "$MSI")" SERVICESTARTTYPE=automatic
check "refused (1603)" "$?" $((1603 & 255))
installed_products
check "nothing installed" "$REPLY" ""

section "upgrade: $VERSION, then $NEXT_VERSION with other properties, then $THIRD_VERSION without"
msiexec install-old /i "$(winpath "$MSI")"
code=$?
check "install $VERSION" "$code" 0
((code == 0)) || show_log install-old
installed_and_running "$VERSION" "$SERVICE_EXE" 'NT SERVICE\ZerloHelperService' 0x3
OLD_PID=$SERVICE_PID
PRIVILEGES='SeChangeNotifyPrivilege[~]SeImpersonatePrivilege'
msiexec upgrade /i "$(winpath "$NEXT_MSI")" SERVICEACCOUNT=LocalSystem SERVICESTARTTYPE=auto "SERVICEPRIVILEGES=$PRIVILEGES"
code=$?
check "install $NEXT_VERSION over it, with properties" "$code" 0
((code == 0)) || show_log upgrade
installed_and_running "$NEXT_VERSION" "$NEXT_EXE" LocalSystem 0x2
NEW_PID=$SERVICE_PID
kept_properties "$NEXT_VERSION" LocalSystem auto "$PRIVILEGES"
if [[ -n $OLD_PID && $NEW_PID != "$OLD_PID" ]] && process_gone "$OLD_PID"; then
    pass "the old service process ($OLD_PID) ended, the new one ($NEW_PID) serves"
else
    fail "service processes: old $OLD_PID, new $NEW_PID"
fi
msiexec upgrade-again /i "$(winpath "$THIRD_MSI")"
code=$?
check "install $THIRD_VERSION over it, no properties" "$code" 0
((code == 0)) || show_log upgrade-again
installed_and_running "$THIRD_VERSION (properties kept)" "$THIRD_EXE" LocalSystem 0x2
THIRD_PID=$SERVICE_PID
kept_properties "$THIRD_VERSION" LocalSystem auto "$PRIVILEGES"
installed_products
check "one product installed, the newest version" "$REPLY" "ZerloHelperService $THIRD_VERSION"
http GET /ping
check "GET /ping after the upgrades" "$STATUS $BODY" "200 $DIGEST"

section "the older package over the newer one"
msiexec downgrade /i "$(winpath "$MSI")"
code=$?
# 1603, fatal error during installation; Wine hands exit codes on as their low 8 bits.
check "refused (1603, a newer version is installed)" "$code" $((1603 & 255))
installed_products
check "the newer version stays" "$REPLY" "ZerloHelperService $THIRD_VERSION"
if cmp -s "$INSTALLED_EXE" "$THIRD_EXE" && ping_ok; then pass "its file stays and it still serves"; else
    fail "the newer installation was touched"; fi

section "uninstall of $THIRD_VERSION"
msiexec uninstall-third /x "$(winpath "$THIRD_MSI")"
code=$?
check "msiexec /x /qn exit code" "$code" 0
((code == 0)) || show_log uninstall-third
uninstalled_clean "uninstalled" "$THIRD_PID"

echo
if ((failures)); then
    echo "wine-msi-e2e: $failures check(s) FAILED (files in $WORK)"
    exit 1
fi
echo "wine-msi-e2e: all checks passed"
