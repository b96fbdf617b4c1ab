#!/usr/bin/env bash
# Prepares a Debian 12 machine for building and testing: installs the Debian packages the project
# needs and builds nghttp2 for MinGW-w64 (from Debian's source package) into .deps/mingw.
# Safe to run again: installed packages and an existing nghttp2 build are left alone.
# Needs root (or sudo) only when something is missing. Reaches no network but Debian's mirrors,
# and the npm registry for the OpenAPI validator and linter (when they are missing).
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
DEPS=$ROOT/.deps
PREFIX=$DEPS/mingw
export DEBIAN_FRONTEND=noninteractive

log() { printf 'setup [%3d s]: %s\n' "$SECONDS" "$*"; }

SUDO=()
if [[ $(id -u) -ne 0 ]]; then
    SUDO=(sudo -n)
fi

PACKAGES=(
    cmake ninja-build g++ clang libclang-rt-14-dev clang-format
    g++-mingw-w64-x86-64-posix mingw-w64-tools
    wine wine64
    libboost1.81-dev libnghttp2-dev libssl-dev
    libgtest-dev libgmock-dev googletest
    libcurl4-openssl-dev curl
    nginx-light nghttp2-server nghttp2-client wrk python3-h2 python3-yaml python3-fusepy
    wixl msitools python3-olefile osslsigncode openssl
    dpkg-dev pkg-config xz-utils procps unicode-data
)

# --- Debian packages -------------------------------------------------------------------------
# One query for all: the packages whose status is not "install ok installed".
mapfile -t missing < <(
    dpkg-query -W -f='${Package} ${Status}\n' "${PACKAGES[@]}" 2>/dev/null |
        awk '$2 " " $3 " " $4 == "install ok installed" { print $1 }' |
        sort | comm -23 <(printf '%s\n' "${PACKAGES[@]}" | sort) -
)
if ((${#missing[@]})); then
    log "installing: ${missing[*]}"
    "${SUDO[@]}" apt-get update -q
    "${SUDO[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}" </dev/null
else
    log "Debian packages present"
fi

# --- the OpenAPI validator and linter --------------------------------------------------------
# docs/openapi.yaml is checked with this validator (`validate-api`, OpenAPI 3.0 and 3.1) and this
# linter (`redocly lint`, its recommended rules), from the npm registry; Node.js comes from Debian
# when the machine has none. Without one of them, its part of the contract's validity test is
# skipped and says why, so a failure here does not stop the setup.
OPENAPI_VALIDATOR=@seriousme/openapi-schema-validator@2.11.0
OPENAPI_LINTER=@redocly/cli@2.83.0
npm_tool() { # npm_tool COMMAND PACKAGE: installs PACKAGE unless COMMAND is there
    if command -v "$1" >/dev/null 2>&1; then
        log "$1 present"
        return
    fi
    if ! command -v npm >/dev/null 2>&1; then
        log "installing: nodejs npm"
        { "${SUDO[@]}" apt-get update -q && "${SUDO[@]}" apt-get install -y -q --no-install-recommends nodejs npm </dev/null; } ||
            log "could not install Node.js: the contract's validity test will be skipped"
    fi
    if command -v npm >/dev/null 2>&1; then
        log "installing $2 (npm)"
        "${SUDO[@]}" npm install -g --no-fund --no-audit --loglevel=error "$2" </dev/null ||
            log "could not install $2: its part of the contract's validity test will be skipped"
    fi
}
npm_tool validate-api "$OPENAPI_VALIDATOR"
npm_tool redocly "$OPENAPI_LINTER"

# --- nghttp2 for MinGW-w64 -------------------------------------------------------------------
# Bump when the recipe below changes, so that an older build is made again. The library's folders
# are mapped out of what it holds: the service's release files are the same wherever this ran.
RECIPE=3
if [[ -f $PREFIX/lib/libnghttp2.a && -f $PREFIX/include/nghttp2/nghttp2.h &&
    $(cat "$PREFIX/recipe" 2>/dev/null) == "$RECIPE" ]]; then
    log "nghttp2 for MinGW-w64 present in $PREFIX"
    exit 0
fi

# A private apt state: its own sources (deb-src twins of the machine's Debian entries), lists and
# cache, so the machine's apt configuration is never touched.
APT_DIR=$DEPS/apt
rm -rf "$APT_DIR"
mkdir -p "$APT_DIR/sources.list.d" "$APT_DIR/lists/partial" "$APT_DIR/cache/archives/partial"
: >"$APT_DIR/sources.list"

codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-bookworm}")

# Prints "uri|suite|components|signed-by" for every enabled binary entry of a Debian suite.
debian_entries() {
    local file
    for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
        [[ -f $file ]] || continue
        # One-line format: deb [options] uri suite components...
        sed -e 's/#.*//' "$file" | awk '
            $1 == "deb" {
                i = 2; opts = ""
                if ($i ~ /^\[/) { while ($i !~ /\]$/) { opts = opts " " $i; i++ } opts = opts " " $i; i++ }
                signed = ""
                if (match(opts, /signed-by=[^] ]+/)) signed = substr(opts, RSTART + 10, RLENGTH - 10)
                uri = $i; suite = $(i + 1); comps = ""
                for (j = i + 2; j <= NF; j++) comps = comps (comps == "" ? "" : " ") $j
                print uri "|" suite "|" comps "|" signed
            }'
    done
    for file in /etc/apt/sources.list.d/*.sources; do
        [[ -f $file ]] || continue
        # deb822 format: stanzas separated by blank lines.
        sed -e '/^[[:space:]]*#/d' "$file" | awk '
            function flush() {
                if ((" " types " ") ~ / deb / && tolower(enabled) != "no") {
                    n = split(uris, u, " "); m = split(suites, s, " ")
                    for (a = 1; a <= n; a++) for (b = 1; b <= m; b++) print u[a] "|" s[b] "|" comps "|" signed
                }
                types = uris = suites = comps = signed = enabled = ""
            }
            /^[ \t]*$/ { flush(); next }
            { key = tolower($1); sub(/:$/, "", key); val = $0; sub(/^[^:]*:[ \t]*/, "", val) }
            key == "types" { types = val } key == "uris" { uris = val } key == "suites" { suites = val }
            key == "components" { comps = val } key == "signed-by" { signed = val } key == "enabled" { enabled = val }
            END { flush() }'
    done
}

count=0
while IFS='|' read -r uri suite comps signed; do
    # Only the release's own suites (bookworm, bookworm-updates, bookworm-security): other
    # repositories configured on the machine carry no Debian sources.
    [[ $suite == "$codename" || $suite == "$codename"-* || $suite == "$codename"/* ]] || continue
    {
        echo "Types: deb-src"
        echo "URIs: $uri"
        echo "Suites: $suite"
        echo "Components: ${comps:-main}"
        [[ -n $signed ]] && echo "Signed-By: $signed"
        echo
    } >>"$APT_DIR/sources.list.d/debian-src.sources"
    count=$((count + 1))
done < <(debian_entries)
if ((count == 0)); then
    echo "setup: no Debian '$codename' entry found in /etc/apt/sources.list*; cannot fetch nghttp2's source" >&2
    exit 1
fi

APT_OPTS=(
    -o Dir::State="$APT_DIR"
    -o Dir::State::Lists="$APT_DIR/lists"
    -o Dir::State::status=/var/lib/dpkg/status
    -o Dir::Cache="$APT_DIR/cache"
    -o Dir::Etc::SourceList="$APT_DIR/sources.list"
    -o Dir::Etc::SourceParts="$APT_DIR/sources.list.d"
    -o APT::Sandbox::User=root
)
log "fetching nghttp2's Debian source package"
apt-get "${APT_OPTS[@]}" update -q
SRC_DIR=$DEPS/src
rm -rf "$SRC_DIR"
mkdir -p "$SRC_DIR"
(cd "$SRC_DIR" && apt-get "${APT_OPTS[@]}" source -q nghttp2 </dev/null)
source_tree=$(find "$SRC_DIR" -mindepth 1 -maxdepth 1 -type d -name 'nghttp2-*' | head -n 1)
if [[ -z $source_tree || ! -f $source_tree/CMakeLists.txt ]]; then
    echo "setup: nghttp2's source tree not found under $SRC_DIR" >&2
    exit 1
fi

log "building nghttp2 (library only, static) for MinGW-w64 from $(basename "$source_tree")"
BUILD_DIR=$DEPS/build-nghttp2-mingw
rm -rf "$BUILD_DIR"
cmake -S "$source_tree" -B "$BUILD_DIR" -G Ninja \
    -DCMAKE_SYSTEM_NAME=Windows \
    -DCMAKE_SYSTEM_PROCESSOR=x86_64 \
    -DCMAKE_C_COMPILER=x86_64-w64-mingw32-gcc-posix \
    -DCMAKE_CXX_COMPILER=x86_64-w64-mingw32-g++-posix \
    -DCMAKE_RC_COMPILER=x86_64-w64-mingw32-windres \
    -DCMAKE_FIND_ROOT_PATH=/usr/x86_64-w64-mingw32 \
    -DCMAKE_FIND_ROOT_PATH_MODE_PROGRAM=NEVER \
    -DCMAKE_FIND_ROOT_PATH_MODE_LIBRARY=ONLY \
    -DCMAKE_FIND_ROOT_PATH_MODE_INCLUDE=ONLY \
    -DCMAKE_FIND_ROOT_PATH_MODE_PACKAGE=ONLY \
    -DCMAKE_BUILD_TYPE=Release \
    "-DCMAKE_C_FLAGS=-ffile-prefix-map=$source_tree=nghttp2 -ffile-prefix-map=$BUILD_DIR=nghttp2-build" \
    -DCMAKE_INSTALL_PREFIX="$PREFIX" \
    -DENABLE_LIB_ONLY=ON \
    -DENABLE_SHARED_LIB=OFF \
    -DENABLE_STATIC_LIB=ON \
    -DENABLE_DOC=OFF \
    -DHAVE_CLOCK_GETTIME=OFF \
    -DWITH_LIBXML2=OFF -DWITH_JEMALLOC=OFF -DWITH_MRUBY=OFF -DWITH_NEVERBLEED=OFF \
    -DENABLE_EXAMPLES=OFF -DENABLE_APP=OFF -DENABLE_HPACK_TOOLS=OFF \
    >"$DEPS/nghttp2-configure.log" 2>&1 || { tail -n 40 "$DEPS/nghttp2-configure.log" >&2; exit 1; }
cmake --build "$BUILD_DIR" --target nghttp2_static >"$DEPS/nghttp2-build.log" 2>&1 ||
    { tail -n 40 "$DEPS/nghttp2-build.log" >&2; exit 1; }

# Only the two headers and the static library: all the project links with.
staging=$PREFIX.tmp
rm -rf "$staging"
mkdir -p "$staging/include/nghttp2" "$staging/lib"
cp "$source_tree"/lib/includes/nghttp2/nghttp2.h "$staging/include/nghttp2/"
cp "$BUILD_DIR"/lib/includes/nghttp2/nghttp2ver.h "$staging/include/nghttp2/"
cp "$(find "$BUILD_DIR/lib" -name 'libnghttp2*.a' | head -n 1)" "$staging/lib/libnghttp2.a"
# Every object of the archive must link into a program: catches a library that only fails
# when the service links with it.
cat >"$BUILD_DIR/link_check.c" <<'C'
#include <nghttp2/nghttp2.h>
int main(void) { return nghttp2_version(0) == 0; }
C
x86_64-w64-mingw32-gcc-posix -DNGHTTP2_STATICLIB -I"$staging/include" "$BUILD_DIR/link_check.c" \
    -o "$BUILD_DIR/link_check.exe" -static \
    -Wl,--whole-archive "$staging/lib/libnghttp2.a" -Wl,--no-whole-archive -lws2_32 ||
    { echo "setup: the MinGW-w64 nghttp2 library does not link" >&2; exit 1; }
echo "$RECIPE" >"$staging/recipe"
rm -rf "$PREFIX"
mv "$staging" "$PREFIX"
rm -rf "$BUILD_DIR" "$SRC_DIR" "$APT_DIR"
log "nghttp2 for MinGW-w64 installed in $PREFIX"
