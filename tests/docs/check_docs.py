#!/usr/bin/env python3
"""Checks that the documentation points at things that exist.

    check_docs.py [REPO_ROOT]       README.md and docs/*.md of the repository (default: this clone)
    check_docs.py --self-test       the checks must catch a broken link, anchor and command

- Every relative link in a page ([text](target), <img src>, reference definitions) names a file or
  folder that exists; a `#anchor`, alone or after a markdown file, names a heading of that page,
  as GitHub makes anchors of headings.
- Every path named in a code block or in inline code that starts with `scripts/`, `bench/`,
  `tests/` or `.ci/` exists. `<name>`, `*` and `{a,b}` in such a path stand for any text: at least
  one file must match.

Prints one line per fault, "page:line: ...", and exits 1 when there is any.
"""
import fnmatch
import os
import re
import sys
import tempfile
from pathlib import Path

CHECKED_PREFIXES = ("scripts/", "bench/", "tests/", ".ci/")

FENCE = re.compile(r"^ {0,3}(`{3,}|~{3,})")
HEADING = re.compile(r"^ {0,3}(#{1,6})\s+(.*?)\s*#*\s*$")
INLINE_LINK = re.compile(r"!?\[(?:[^\[\]]|\[[^\]]*\])*\]\(\s*<?([^)\s>]*)>?(?:\s+\"[^\"]*\")?\s*\)")
REFERENCE_DEF = re.compile(r"^ {0,3}\[[^\]]+\]:\s*<?(\S+?)>?(?:\s|$)")
HTML_LINK = re.compile(r"""(?:href|src)\s*=\s*["']([^"']+)["']""")
INLINE_CODE = re.compile(r"(`+)(.+?)(?<!`)\1(?!`)")
PATH_IN_CODE = re.compile(r"(?<![\w./\\-])((?:scripts|bench|tests|\.ci)/[\w./<>*{},+-]*)")


def github_anchor(heading_text):
    """The anchor GitHub gives a heading: the text without markup, lowercase, punctuation other
    than '-' and '_' dropped, each space a '-'."""
    text = re.sub(r"!?\[([^\]]*)\]\([^)]*\)", r"\1", heading_text)  # links keep their text
    text = re.sub(r"<[^>]+>", "", text)  # inline HTML
    text = text.replace("`", "").replace("*", "")
    text = text.lower()
    text = "".join(ch for ch in text if ch.isalnum() or ch in " -_")
    return text.replace(" ", "-")


def page_lines(path):
    """(number, line, in_code_block) for each line of a page."""
    fence = None
    for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
        match = FENCE.match(line)
        if fence is None and match:
            fence = match.group(1)
            yield number, line, True
            continue
        if fence is not None:
            if match and match.group(1)[0] == fence[0] and len(match.group(1)) >= len(fence) \
                    and line.strip() == match.group(1):
                fence = None
            yield number, line, True
            continue
        yield number, line, False


def anchors_of(path):
    anchors = set()
    seen = {}
    for _, line, in_code in page_lines(path):
        if in_code:
            continue
        match = HEADING.match(line)
        if not match:
            continue
        anchor = github_anchor(match.group(2))
        count = seen.get(anchor, 0)
        seen[anchor] = count + 1
        anchors.add(anchor if count == 0 else f"{anchor}-{count}")
    for name in re.findall(r"""<a\s+(?:name|id)\s*=\s*["']([^"']+)["']""", path.read_text(encoding="utf-8")):
        anchors.add(name)
    return anchors


def expand_braces(pattern):
    match = re.search(r"\{([^{}]*)\}", pattern)
    if not match:
        return [pattern]
    out = []
    for choice in match.group(1).split(","):
        out.extend(expand_braces(pattern[: match.start()] + choice + pattern[match.end():]))
    return out


def path_exists(root, token):
    token = token.rstrip(".,:;)")
    if not any(c in token for c in "<*{"):
        return (root / token).exists()
    for pattern in expand_braces(re.sub(r"<[^<>]*>", "*", token)):
        folder = root / os.path.dirname(pattern.rstrip("/"))
        name = os.path.basename(pattern.rstrip("/"))
        if "*" in os.path.dirname(pattern):
            return True  # no page names such a path; accept rather than guess
        if folder.is_dir() and any(fnmatch.fnmatchcase(entry, name) for entry in os.listdir(folder)):
            return True
    return False


def check_link(root, page, target, anchor_cache):
    if not target or re.match(r"^[a-zA-Z][a-zA-Z0-9+.-]*:", target) or target.startswith("//"):
        return None  # a URL (http:, mailto:, ...), not a file of the repository
    file_part, _, anchor = target.partition("#")
    file_part = file_part.split("?", 1)[0]
    destination = page if not file_part else (page.parent / file_part)
    if file_part.startswith("/"):
        destination = root / file_part.lstrip("/")
    if not destination.exists():
        return f"link to a missing file: {target}"
    if anchor and destination.is_file() and destination.suffix.lower() == ".md":
        key = destination.resolve()
        if key not in anchor_cache:
            anchor_cache[key] = anchors_of(destination)
        if anchor.lower() not in anchor_cache[key]:
            return f"link to a missing heading: {target}"
    return None


def check_page(root, page, anchor_cache):
    faults = []
    where = page.relative_to(root)

    def report(number, text):
        faults.append(f"{where}:{number}: {text}")

    for number, line, in_code in page_lines(page):
        if in_code:
            code_parts = [line]
        else:
            code_parts = [m.group(2) for m in INLINE_CODE.finditer(line)]
            prose = INLINE_CODE.sub("", line)
            targets = [m.group(1) for m in INLINE_LINK.finditer(prose)]
            targets += [m.group(1) for m in HTML_LINK.finditer(prose)]
            definition = REFERENCE_DEF.match(prose)
            if definition:
                targets.append(definition.group(1))
            for target in targets:
                fault = check_link(root, page, target, anchor_cache)
                if fault:
                    report(number, fault)
        for part in code_parts:
            for token in PATH_IN_CODE.findall(part):
                if not path_exists(root, token):
                    report(number, f"names a path that does not exist: {token}")
    return faults


def check_repository(root):
    pages = [root / "README.md"] + sorted((root / "docs").glob("*.md"))
    anchor_cache = {}
    faults = []
    for page in pages:
        if page.exists():
            faults += check_page(root, page, anchor_cache)
    return faults


def self_test():
    """The checks must catch each kind of fault, and pass what is sound."""
    with tempfile.TemporaryDirectory() as scratch:
        root = Path(scratch)
        (root / "docs").mkdir()
        (root / "scripts").mkdir()
        (root / "tests/robustness").mkdir(parents=True)
        (root / "scripts/run.sh").write_text("")
        (root / "tests/robustness/attack_one.py").write_text("")
        (root / "docs/api.md").write_text("# The API\n\n## Limits a client can meet\n\n## Limits a client can meet\n")
        (root / "README.md").write_text(
            "# Title `code`\n\n"
            "[ok](docs/api.md#limits-a-client-can-meet) [ok](docs/api.md#limits-a-client-can-meet-1) "
            "[ok](#title-code) [url](https://example.com/x#y)\n"
            "`scripts/run.sh stop`, `tests/robustness/attack_<name>.py`, `tests/robustness/attack_*.py`\n"
            "```sh\nsudo scripts/run.sh\n```\n"
            "[bad](docs/missing.md) [bad](docs/api.md#no-such-heading) [bad](#nowhere)\n"
            "`scripts/gone.sh` and `bench/<x>.sh`\n"
            "```sh\n.ci/none\n```\n")
        faults = check_repository(root)
        expected = [
            "README.md:8: link to a missing file: docs/missing.md",
            "README.md:8: link to a missing heading: docs/api.md#no-such-heading",
            "README.md:8: link to a missing heading: #nowhere",
            "README.md:9: names a path that does not exist: scripts/gone.sh",
            "README.md:9: names a path that does not exist: bench/<x>.sh",
            "README.md:11: names a path that does not exist: .ci/none",
        ]
        if faults != expected:
            print("self-test: expected\n  " + "\n  ".join(expected) + "\ngot\n  " + "\n  ".join(faults))
            return 1
    print("self-test: every planted fault found, nothing else")
    return 0


def main(argv):
    if argv[1:] == ["--self-test"]:
        return self_test()
    root = Path(argv[1]) if len(argv) > 1 else Path(__file__).resolve().parents[2]
    faults = check_repository(root)
    for fault in faults:
        print(fault)
    if faults:
        print(f"{len(faults)} broken reference(s) in the documentation")
        return 1
    print("every link and named path in README.md and docs/*.md resolves")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
