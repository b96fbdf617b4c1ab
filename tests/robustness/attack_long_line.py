#!/usr/bin/python3
"""A child writes 200 MB lines to standard error, one without any line break: the service keeps
the head of each line only, stays within its memory ceiling and answers ping meanwhile."""
import sys
import time

import robustness as rb

LINE = 200 * 1000 * 1000
ENTRY_LIMIT = 64 * 1024 + 16  # the kept head of a line plus the short marker at its end


def attack(service, child, digest, checks):
    idle_threads, idle_fds = rb.idle_counts(service)
    marker = "end-of-long-lines"
    # A line of 200 MB and a marker line; then a child writing 200 MB with no line break at all.
    script = "@bulk:1:%d,err:%s" % (LINE, marker.encode().hex() + "0a")
    with rb.PingProbe(service) as probe:
        checks.expect(rb.start(child, script) == "", "child with a 200 MB line launched")
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline and marker.encode() not in rb.logs():
            time.sleep(0.2)
        checks.expect(rb.start(child, "@unbroken:%d" % LINE) == "",
                      "child whose last 200 MB line has no line break launched")
        # The reader ends with the stream: the service is back to its idle threads then.
        while time.monotonic() < deadline and service.threads() > idle_threads:
            time.sleep(0.2)
    checks.pings(probe)
    checks.memory(service)
    text = rb.logs()
    entries = [entry for entry in text.split(b"\n\n")]
    longest = max(len(entry) for entry in entries)
    print("     logs body %d bytes, longest entry %d bytes" % (len(text), longest))
    checks.expect(longest <= ENTRY_LIMIT, "every entry holds at most the bounded head of its line")
    checks.expect(any(entry.startswith(b"x" * 65536) and len(entry) > 65536 for entry in entries),
                  "the long line's entry keeps its head and is marked")
    checks.expect(marker.encode() in text, "the line after the long one is whole")
    checks.expect(len(text) <= 100 * ENTRY_LIMIT + 200, "the logs text stays within about 6.5 MiB")
    rb.http1("POST", "/stop")
    checks.back_to_idle(service, idle_threads, idle_fds)


if __name__ == "__main__":
    sys.exit(rb.run("long_line", attack))
