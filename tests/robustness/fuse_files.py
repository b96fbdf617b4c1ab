#!/usr/bin/python3
"""A FUSE file system for the attacks that name files no ordinary disk serves, as any local user
may mount one: `fuse_files.py MOUNTPOINT` serves, each 1 TiB of zeros,
  frozen       whose reads never return,
  frozen-open  whose open never returns,
  slow         whose every read is answered after 50 ms (4 KiB at a time: direct I/O).
It runs in the foreground until killed; its death ends the reads still waiting (they fail)."""
import errno
import stat
import sys
import threading
import time

import fusepy

SIZE = 1 << 40
READ_DELAY_S = 0.05
FILES = ("/frozen", "/frozen-open", "/slow")


class Files(fusepy.Operations):
    def __init__(self):
        self.never = threading.Event()

    def getattr(self, path, fh=None):
        if path == "/":
            return {"st_mode": stat.S_IFDIR | 0o755, "st_nlink": 2}
        if path in FILES:
            return {"st_mode": stat.S_IFREG | 0o755, "st_nlink": 1, "st_size": SIZE}
        raise fusepy.FuseOSError(errno.ENOENT)

    def readdir(self, path, fh):
        return [".", ".."] + [name[1:] for name in FILES]

    def open(self, path, flags):
        if path == "/frozen-open":
            self.never.wait()
        return 0

    def read(self, path, size, offset, fh):
        if path == "/frozen":
            self.never.wait()
        time.sleep(READ_DELAY_S)
        return bytes(max(0, min(size, SIZE - offset)))


if __name__ == "__main__":
    fusepy.FUSE(Files(), sys.argv[1], foreground=True, nothreads=False, direct_io=True, allow_other=True,
                fsname="zerlo-attack")
