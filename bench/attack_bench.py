#!/usr/bin/python3
"""Runs every robustness attack (tests/robustness/attack_*.py) against a freshly started service
and prints a row each: ping latency (HTTP/1 and HTTP/2 in turn) during the attack next to the same
service at rest just before it, in the same run; resident memory at rest, at its peak and after
the attack; and whether the attack's own checks held.
Usage: attack_bench.py SERVICE SAMPLE_CHILD DIGEST_HEADER [ATTACK...]
SERVICE may be the Windows build (ZerloHelperService.exe): the attacks then run against it under
Wine's service manager, scaled as ZERLO_ROBUSTNESS_SCALE says."""
import glob
import json
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ATTACKS = os.path.join(HERE, "..", "tests", "robustness")
sys.path.insert(0, ATTACKS)
import robustness as rb  # noqa: E402


def ms(values, fraction):
    return rb.percentile(values, fraction) * 1000 if values else float("nan")


def main():
    service, child, digest = sys.argv[1:4]
    wanted = set(sys.argv[4:])
    scripts = sorted(glob.glob(os.path.join(ATTACKS, "attack_*.py")))
    print("ping latency in ms, HTTP/1.1 and HTTP/2 in turn; 'rest' = the same service just before the attack;")
    print("'conn p99' = the connect of those pings' fresh connections during the attack")
    print("%-22s %8s %8s %8s %8s %8s %9s %9s %9s %9s  %s" % (
        "attack", "med", "p99", "max", "rest med", "rest p99", "conn p99", "idle MiB", "peak MiB", "after MiB",
        "checks"))
    for script in scripts:
        name = os.path.basename(script)[len("attack_"):-len(".py")]
        if wanted and name not in wanted:
            continue
        with tempfile.NamedTemporaryFile(prefix="zerlo-attack-", suffix=".json") as report:
            env = dict(os.environ, ZERLO_ROBUSTNESS_REPORT=report.name, PYTHONDONTWRITEBYTECODE="1")
            with open(os.devnull, "wb") as quiet:
                code = subprocess.run([sys.executable, script, service, child, digest], env=env, cwd=ATTACKS,
                                      stdin=subprocess.DEVNULL, stdout=quiet, stderr=quiet).returncode
            try:
                with open(report.name) as f:
                    figures = json.load(f)
            except (OSError, ValueError):
                figures = None
        if figures is None:
            print("%-22s %s" % (name, "skipped (exit %d)" % code if code == rb.SKIP else "no figures (exit %d)" % code))
            continue
        during, rest = figures["during"], figures["reference"]
        verdict = "held" if not figures["failed_checks"] else "FAILED: " + "; ".join(figures["failed_checks"])[:120]
        if figures["ping_failures"]:
            verdict += " (%d pings failed)" % figures["ping_failures"]
        print("%-22s %8.2f %8.2f %8.2f %8.2f %8.2f %9.2f %9.1f %9.1f %9.1f  %s" % (
            name, ms(during, 0.5), ms(during, 0.99), max(during) * 1000 if during else float("nan"),
            ms(rest, 0.5), ms(rest, 0.99), ms(figures.get("connects", []), 0.99),
            figures["idle_kib"] / 1024, figures["peak_kib"] / 1024,
            figures["after_kib"] / 1024, verdict), flush=True)


if __name__ == "__main__":
    main()
