#!/usr/bin/env python3
"""Completes the package wixl built, in place (run by cmake/BuildMsi.cmake):
    finish_msi.py MSIBUILD PACKAGE SQL FILE_VERSION EPOCH_SECONDS PACKAGE_CODE
Applies the statements of SQL (one a line, "--" starts a comment line, @FILE_VERSION@ filled in)
with msibuild, then pins the summary information's time-dependent fields: created and last-saved
times become EPOCH_SECONDS, the revision number (the package code, which the tools draw at
random) becomes PACKAGE_CODE. Every summary value keeps its size, so that stream is rewritten in
place."""
import struct
import subprocess
import sys

import olefile

STREAM = "\x05SummaryInformation"
PID_REVNUMBER, PID_CREATE_DTM, PID_LASTSAVE_DTM = 9, 12, 13
VT_LPSTR, VT_FILETIME = 30, 64
FILETIME_EPOCH_OFFSET = 11644473600  # seconds from 1601-01-01 to 1970-01-01


def pin(data: bytearray, filetime: int, code: bytes) -> set:
    (section_offset,) = struct.unpack_from("<I", data, 44)  # the first (only) property set
    (count,) = struct.unpack_from("<I", data, section_offset + 4)
    done = set()
    for i in range(count):
        pid, offset = struct.unpack_from("<II", data, section_offset + 8 + 8 * i)
        at = section_offset + offset
        (vtype,) = struct.unpack_from("<I", data, at)
        if pid in (PID_CREATE_DTM, PID_LASTSAVE_DTM) and vtype == VT_FILETIME:
            struct.pack_into("<Q", data, at + 4, filetime)
            done.add(pid)
        elif pid == PID_REVNUMBER and vtype == VT_LPSTR:
            (size,) = struct.unpack_from("<I", data, at + 4)
            if size != len(code) + 1:
                sys.exit(f"finish_msi: revision number of {size} bytes, want {len(code) + 1}")
            data[at + 8 : at + 8 + size] = code + b"\0"
            done.add(pid)
    return done


def apply_sql(msibuild: str, path: str, sql: str, file_version: str) -> None:
    queries = []
    with open(sql, encoding="utf-8") as f:
        for line in f:
            line = line.strip()
            if line and not line.startswith("--"):
                queries += ["-q", line.replace("@FILE_VERSION@", file_version)]
    done = subprocess.run([msibuild, path, *queries], capture_output=True, text=True)
    # msibuild reports some failed statements on standard error only.
    if done.returncode != 0 or done.stderr:
        sys.exit(f"finish_msi: msibuild failed ({done.returncode}): {done.stdout}{done.stderr}")


def main() -> None:
    if len(sys.argv) != 7:
        sys.exit(__doc__)
    msibuild, path, sql, file_version = sys.argv[1:5]
    epoch, package_code = int(sys.argv[5]), sys.argv[6]
    apply_sql(msibuild, path, sql, file_version)
    code = ("{" + package_code.strip("{}").upper() + "}").encode("ascii")
    filetime = (epoch + FILETIME_EPOCH_OFFSET) * 10_000_000
    with olefile.OleFileIO(path, write_mode=True) as ole:
        data = bytearray(ole.openstream(STREAM).read())
        done = pin(data, filetime, code)
        if done != {PID_REVNUMBER, PID_CREATE_DTM, PID_LASTSAVE_DTM}:
            sys.exit(f"finish_msi: {path}: summary fields found: {sorted(done)}")
        ole.write_stream(STREAM, bytes(data))


if __name__ == "__main__":
    main()
