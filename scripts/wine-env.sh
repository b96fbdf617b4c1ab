# Wine settings for the prefix of one build directory. Source it:
#   . scripts/wine-env.sh build/windows
# exports WINEPREFIX (<build dir>/wineprefix), WINEDEBUG, WINEARCH, WINEDLLOVERRIDES, WINELOADER and
# ZERLO_WINE (the 64-bit loader to run programs with), and defines:
#   zerlo_wine_up    create the prefix if needed and make sure its wineserver and system services
#                    run, detached from this shell's output (safe to call from parallel tests)
#   zerlo_wine_down  end every Wine process of the prefix (wineserver -k)
#
# Why the care: Wine's helper processes (wineserver, services.exe, winedevice.exe, explorer.exe)
# inherit the standard handles of the program that happened to start them, and outlive it. Started
# by a test whose output ctest reads through a pipe, they keep that pipe open and the read never
# ends. So they are started here first, with their output sent to a log file.

_zerlo_build_dir=${1:?usage: . scripts/wine-env.sh BUILD_DIR}
_zerlo_build_dir=$(cd "$_zerlo_build_dir" && pwd)

export WINEPREFIX=$_zerlo_build_dir/wineprefix
export WINEDEBUG=-all
export WINEARCH=win64
# No .NET or browser engine in the prefix: nothing here needs them, and without this the first
# start of the prefix would try to install them.
export WINEDLLOVERRIDES="mscoree,mshtml="
if [[ -x /usr/lib/wine/wine64 ]]; then
    # Debian's package: /usr/bin/wine is a wrapper that picks this loader when wine32 is absent.
    ZERLO_WINE=/usr/lib/wine/wine64
elif command -v wine64 >/dev/null 2>&1; then
    ZERLO_WINE=$(command -v wine64)
else
    ZERLO_WINE=$(command -v wine)
fi
export ZERLO_WINE
export WINELOADER=$ZERLO_WINE
ZERLO_WINESERVER=$(command -v wineserver)
export ZERLO_WINE_LOG=$_zerlo_build_dir/wineprefix.log

# True when a wineserver serves this prefix. The server runs in a directory named after the
# prefix's device and inode; a zombie has no working directory, so it does not count.
zerlo_wine_server_running() {
    [[ -d $WINEPREFIX ]] || return 1
    local want pid cwd
    want=$(stat -L -c 'server-%D-' "$WINEPREFIX")$(printf '%x' "$(stat -L -c '%i' "$WINEPREFIX")")
    for pid in $(pgrep -x 'wineserver(64)?' 2>/dev/null); do
        cwd=$(readlink "/proc/$pid/cwd" 2>/dev/null) || continue
        [[ ${cwd##*/} == "$want" ]] && return 0
    done
    return 1
}

zerlo_wine_up() {
    (
        set +e
        exec 9>"$WINEPREFIX.lock"
        flock 9
        zerlo_wine_server_running && exit 0
        started=$SECONDS
        {
            if [[ ! -f $WINEPREFIX/.zerlo-ready ]]; then
                # A new prefix (or one whose creation was cut short). Wait for the server to end
                # after creating it: that is when it writes the registry to disk.
                echo "== $(date '+%F %T') creating the prefix"
                rm -rf "$WINEPREFIX"
                "$ZERLO_WINE" wineboot -i 9>&-
                "$ZERLO_WINESERVER" -w 9>&-
                [[ -f $WINEPREFIX/system.reg ]] && touch "$WINEPREFIX/.zerlo-ready"
            fi
            if [[ -f $WINEPREFIX/.zerlo-ready ]]; then
                # The tests start programs from C:\ of the prefix: the service refuses a folder
                # that others can change, and C:\ is judged as the root of that chain.
                chmod go-w "$WINEPREFIX/drive_c"
                echo "== $(date '+%F %T') starting wineserver and services"
                # -p: the server stays up between tests instead of ending after the last program.
                # 9>&-: the lock must not live on in the server.
                "$ZERLO_WINESERVER" -p 9>&-
                # Starts the prefix's system services, detached from any test's output.
                "$ZERLO_WINE" wineboot 9>&-  # not -i: on a ready prefix it starts a second services.exe
                echo "== ready after $((SECONDS - started)) s"
            fi
        } </dev/null >>"$ZERLO_WINE_LOG" 2>&1
        if [[ ! -f $WINEPREFIX/.zerlo-ready ]] || ! zerlo_wine_server_running; then
            echo "wine: could not start the prefix $WINEPREFIX; the end of $ZERLO_WINE_LOG:" >&2
            tail -n 20 "$ZERLO_WINE_LOG" >&2
            exit 1
        fi
    )
}

zerlo_wine_down() {
    [[ -d $WINEPREFIX ]] || return 0
    "$ZERLO_WINESERVER" -k </dev/null >>"$ZERLO_WINE_LOG" 2>&1 || true
    # -k sends the kill; wait until the server is gone so the next start begins clean.
    local tries=0
    while zerlo_wine_server_running && ((tries++ < 100)); do sleep 0.1; done
}
