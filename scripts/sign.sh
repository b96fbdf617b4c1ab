#!/usr/bin/env bash
# Signs Windows executables and installer packages (Authenticode, SHA-256) with osslsigncode,
# each file in place:
#   scripts/sign.sh --pkcs12 CERT.pfx [--password-file FILE] [--timestamp URL] FILE...
# The certificate and its key come from a PKCS#12 file. Its password is read from
# --password-file, else from the environment variable ZERLO_SIGN_PASSWORD, else it is asked for
# on the terminal; it never appears on a command line (osslsigncode reads it from a file only
# this user can read). --timestamp adds an RFC 3161 timestamp from that server, so that the
# signature stays valid after the certificate expires.
# A file is replaced only when its signing succeeded; the exit code is non-zero if any failed.
#
# Sign the approved program before its digest is built into the service (-DALLOWED_SHA256):
# signing changes the file, and so its digest.
set -uo pipefail

usage() {
    echo "usage: $0 --pkcs12 CERT.pfx [--password-file FILE] [--timestamp URL] [--description TEXT] FILE..." >&2
    exit 2
}

pkcs12= password_file= timestamp= description=ZerloHelperService
while (($#)); do
    case $1 in
        --pkcs12) pkcs12=${2-}; shift 2 || usage ;;
        --password-file) password_file=${2-}; shift 2 || usage ;;
        --timestamp) timestamp=${2-}; shift 2 || usage ;;
        --description) description=${2-}; shift 2 || usage ;;
        --) shift; break ;;
        -*) usage ;;
        *) break ;;
    esac
done
(($#)) && [[ -n $pkcs12 ]] || usage
command -v osslsigncode >/dev/null || { echo "sign.sh: osslsigncode is not installed (scripts/setup.sh installs it)" >&2; exit 2; }
[[ -r $pkcs12 ]] || { echo "sign.sh: cannot read the PKCS#12 file $pkcs12" >&2; exit 2; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 700 "$work"

# The password goes to osslsigncode through a file of this user only.
if [[ -n $password_file ]]; then
    [[ -r $password_file ]] || { echo "sign.sh: cannot read the password file $password_file" >&2; exit 2; }
    cp "$password_file" "$work/password"
elif [[ -n ${ZERLO_SIGN_PASSWORD+set} ]]; then
    printf '%s' "$ZERLO_SIGN_PASSWORD" >"$work/password"
elif [[ -t 0 ]]; then
    read -r -s -p "Password of $pkcs12: " password
    echo >&2
    printf '%s' "$password" >"$work/password"
    unset password
else
    echo "sign.sh: no password: give --password-file or set ZERLO_SIGN_PASSWORD" >&2
    exit 2
fi
chmod 600 "$work/password"

options=(-pkcs12 "$pkcs12" -readpass "$work/password" -h sha256 -n "$description")
[[ -n $timestamp ]] && options+=(-ts "$timestamp")

failed=0
for file in "$@"; do
    if [[ ! -f $file ]]; then
        echo "sign.sh: no such file: $file" >&2
        failed=1
        continue
    fi
    signed=$work/signed-$(basename "$file")
    rm -f "$signed"
    if osslsigncode sign "${options[@]}" -in "$file" -out "$signed" >"$work/log" 2>&1 && [[ -s $signed ]]; then
        # Keep the file's mode; replace it in one step.
        cat "$signed" >"$file.signing" && chmod --reference="$file" "$file.signing" && mv -f "$file.signing" "$file" ||
            { rm -f "$file.signing"; echo "sign.sh: could not replace $file" >&2; failed=1; continue; }
        echo "signed $file"
    else
        echo "sign.sh: signing $file failed; the file is unchanged:" >&2
        sed 's/^/  /' "$work/log" >&2
        failed=1
    fi
done
exit "$failed"
