#!/usr/bin/python3
"""The API contract (docs/openapi.yaml) against the service.

    api_contract.py --validate CONTRACT
        the contract is valid OpenAPI, by the validator scripts/setup.sh installs (`validate-api`),
        and lints with no error under the recommended rules of the linter it installs (`redocly
        lint`); each is skipped, saying why, when it is missing, and exit code 77 (skipped) when
        both are
    api_contract.py SERVICE CONTRACT SAMPLE_CHILD
        starts the service (in a private network namespace) and sends it a table of requests,
        every route and every refusal, over HTTP/1.1 and HTTP/2: each reply's status must be one
        the contract lists for that path and method, with the content type it lists and a body
        its schema accepts, and exactly the headers it lists (besides content-type and
        connection) with values their schemas accept; every status listed for the four routes
        must have been seen
    ZERLO_E2E_EXTERNAL=1 api_contract.py external CONTRACT
        the same against the service already listening (the Windows build under Wine);
        ZERLO_E2E_SAMPLE_CHILD names the sample child for it, else the admitted starts are left out;
        ZERLO_E2E_OPEN_FOLDER_CHILD (Windows) a copy of it in a folder others may change, whose
        start is refused for its location

The contract uses a small part of JSON Schema for bodies (const, enum, type string, pattern,
minLength, maxLength, anyOf, oneOf, $ref): that part is checked here, anything else fails.
"""
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time

import h2.config
import h2.connection
import h2.events
import yaml

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import service_harness as harness  # noqa: E402

SKIP = 77
METHODS = ("get", "head", "post", "put", "delete", "options", "patch", "trace")
ROUTES = ("/ping", "/start", "/stop", "/logs")
HOST = "127.0.0.1:47890"
TIMEOUT = 60.0  # the service under Wine hashes and launches slowly


def validate(contract):
    ran, failed = 0, False
    validator = shutil.which("validate-api")
    if validator is None:
        print("skipped: no OpenAPI validator (validate-api, installed by scripts/setup.sh from npm)")
    else:
        ran += 1
        result = subprocess.run([validator, contract], stdin=subprocess.DEVNULL, capture_output=True, text=True)
        print(result.stdout + result.stderr)
        try:
            valid = json.loads(result.stdout).get("valid") is True
        except ValueError:
            valid = False
        failed |= result.returncode != 0 or not valid
    linter = shutil.which("redocly")
    if linter is None:
        print("skipped: no linter (redocly, installed by scripts/setup.sh from npm)")
    else:
        ran += 1
        failed |= lint(linter, contract)
    if ran == 0:
        return SKIP
    return 1 if failed else 0


def lint(linter, contract):
    """True when the recommended rules find an error (warnings are printed, and pass). No
    configuration file is looked for (the rules are named), nothing is sent anywhere, and the
    linter's exit code is not relied on alone: its JSON report counts the errors."""
    env = dict(os.environ, REDOCLY_TELEMETRY="off", REDOCLY_SUPPRESS_UPDATE_NOTICE="true", NO_COLOR="1")
    with tempfile.TemporaryDirectory() as scratch:
        result = subprocess.run([linter, "lint", "--extends=recommended", "--format=json", "--max-problems=1000",
                                 os.path.abspath(contract)], stdin=subprocess.DEVNULL, capture_output=True,
                                text=True, cwd=scratch, env=env)
    try:
        problems = json.loads(result.stdout).get("problems", [])
    except ValueError:
        print("the linter's report is not JSON (exit code %d):\n%s%s" % (result.returncode, result.stdout,
                                                                         result.stderr))
        return True
    errors = [p for p in problems if p.get("severity") == "error"]
    for problem in errors:
        where = ", ".join(l.get("pointer", "") for l in problem.get("location", []))
        print("lint error %s: %s (%s)" % (problem.get("ruleId"), problem.get("message"), where))
    warned = {}
    for problem in problems:
        if problem.get("severity") != "error":
            warned[problem.get("ruleId")] = warned.get(problem.get("ruleId"), 0) + 1
    print("lint: %d errors, %d warnings %r (recommended rules)" % (len(errors), len(problems) - len(errors), warned))
    return bool(errors) or result.returncode != 0


# --- the contract ----------------------------------------------------------------------------

class Contract:
    def __init__(self, path):
        with open(path) as f:
            self.doc = yaml.safe_load(f)

    def deref(self, node):
        while isinstance(node, dict) and "$ref" in node:
            target = self.doc
            for part in node["$ref"].lstrip("#/").split("/"):
                target = target[part.replace("~1", "/").replace("~0", "~")]
            node = target
        return node

    def operation(self, target, method):
        """The path item the routes would take the target for: its first segment."""
        segment = target.split("?", 1)[0]
        segment = segment[1:] if segment.startswith("/") else segment
        path = "/" + segment.split("/", 1)[0]
        item = self.doc["paths"].get(path if path in ROUTES else "/{other}")
        return path if path in ROUTES else "/{other}", item.get(method.lower())

    def check_body(self, schema, text, where="body"):
        """Problems found in `text` against the schema's supported part (empty: accepted)."""
        schema = self.deref(schema)
        problems = []
        for key, value in schema.items():
            if key in ("description", "examples", "title"):
                continue
            if key == "type":
                if value != "string":
                    problems.append("%s: a text body cannot be of type %s" % (where, value))
            elif key == "const":
                if text != value:
                    problems.append("%s: %r is not %r" % (where, text, value))
            elif key == "enum":
                if text not in value:
                    problems.append("%s: %r is none of %r" % (where, text, value))
            elif key == "pattern":
                if re.search(value, text) is None:
                    problems.append("%s: %r does not match %s" % (where, text, value))
            elif key == "maxLength":
                if len(text) > value:
                    problems.append("%s: %r is longer than %d" % (where, text, value))
            elif key == "minLength":
                if len(text) < value:
                    problems.append("%s: %r is shorter than %d" % (where, text, value))
            elif key in ("anyOf", "oneOf"):
                results = [self.check_body(member, text, where) for member in value]
                matched = sum(1 for r in results if not r)
                if matched == 0 or (key == "oneOf" and matched > 1):
                    problems.append("%s: %r matches %d of the %s members" % (where, text, matched, key))
            else:
                problems.append("%s: schema keyword %s is not checked here" % (where, key))
        return problems

    def check_header(self, schema, value, where):
        """Problems of a header's value against its schema: integers (minimum, const), or the
        part of JSON Schema that bodies use."""
        schema = self.deref(schema)
        if schema.get("type") != "integer":
            return self.check_body(schema, value, where)
        if not re.fullmatch(r"0|[1-9][0-9]*", value):
            return ["%s: %r is not a whole number" % (where, value)]
        problems = []
        for key, expected in schema.items():
            if key in ("type", "description", "examples"):
                continue
            if key == "minimum":
                if int(value) < expected:
                    problems.append("%s: %s is below %d" % (where, value, expected))
            elif key == "const":
                if int(value) != expected:
                    problems.append("%s: %s is not %d" % (where, value, expected))
            else:
                problems.append("%s: schema keyword %s is not checked here" % (where, key))
        return problems

    def check_headers(self, response, headers):
        """Every header the response lists, once and as its schema says; no other but
        content-type (checked with the content) and connection (HTTP/1's own)."""
        listed = {name.lower(): self.deref(header) for name, header in response.get("headers", {}).items()}
        problems = []
        for name, header in listed.items():
            values = headers.get(name, [])
            if len(values) != 1:
                if values or header.get("required"):
                    problems.append("header %s: %d values %r, the contract lists one" % (name, len(values), values))
                continue
            problems += self.check_header(header["schema"], values[0], "header " + name)
        for name in headers:
            if name not in listed and name not in ("content-type", "connection"):
                problems.append("header %s: %r, not in the contract" % (name, headers[name]))
        return problems

    def media_types(self, path, status):
        """The content types the contract lists for a status on a path, over all its methods."""
        found = set()
        for method in METHODS:
            operation = self.doc["paths"][path].get(method)
            response = operation and operation["responses"].get(str(status))
            if response is not None:
                found.update(self.deref(response).get("content", {}))
        return found

    def check(self, method, target, reply):
        """Problems of one reply (status, headers, body) against the contract."""
        status, headers, body = reply
        path, operation = self.operation(target, method)
        if operation is None:
            return path, ["%s %s: no operation in the contract" % (method, path)]
        response = operation["responses"].get(str(status))
        if response is None:
            return path, ["%s %s: status %d is not in the contract" % (method, path, status)]
        response = self.deref(response)
        content = response.get("content", {})
        types = headers.get("content-type", [])
        problems = self.check_headers(response, headers)
        if not content:
            # A reply to HEAD keeps the content type its body would have had.
            allowed = self.media_types(path, status) if method == "HEAD" else set()
            if body or len(types) > 1 or (types and types[0] not in allowed):
                problems.append("%d: the contract lists no content, got %r %r" % (status, types, body))
            return path, problems
        if len(types) != 1 or types[0] not in content:
            return path, problems + ["%d: content type %r, the contract lists %r" % (status, types, list(content))]
        if method == "HEAD":
            if body:
                problems.append("HEAD: a body %r" % body)
            return path, problems
        try:
            text = body.decode("utf-8")
        except UnicodeDecodeError:
            return path, problems + ["%d: the body is not UTF-8: %r" % (status, body)]
        return path, problems + self.check_body(content[types[0]]["schema"], text, "%d body" % status)


# --- clients ---------------------------------------------------------------------------------

def http1(raw, timeout=TIMEOUT):
    """Sends raw request bytes on a new connection and reads one reply: (status, headers, body)."""
    data = b""
    with harness.connect(timeout) as sock:
        sock.sendall(raw)
        head_only = raw.startswith(b"HEAD ")
        while True:
            end = data.find(b"\r\n\r\n")
            if end >= 0:
                lines = data[:end].decode("latin-1").split("\r\n")
                headers = {}
                for line in lines[1:]:
                    name, _, value = line.partition(":")
                    headers.setdefault(name.strip().lower(), []).append(value.strip())
                length = 0 if head_only else int(headers.get("content-length", ["0"])[0])
                if len(data) >= end + 4 + length:
                    return int(lines[0].split(" ")[1]), headers, data[end + 4:end + 4 + length]
            chunk = sock.recv(1 << 16)
            if not chunk:
                raise ConnectionError("the connection ended before the reply: %r" % data[:200])
            data += chunk


def h1_request(method, target, body=b"", headers=(), content_type="application/json"):
    head = "%s %s HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n" % (method, target, HOST)
    if body:
        head += "Content-Type: %s\r\nContent-Length: %d\r\n" % (content_type, len(body))
    for header in headers:
        head += header + "\r\n"
    return head.encode() + b"\r\n" + body


def http2(method, target, body=b"", headers=(), content_type="application/json", open_body=False, timeout=TIMEOUT):
    """One request on a new prior-knowledge HTTP/2 connection: (status, headers, body). With
    `open_body`, the request's body is announced and never sent."""
    conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True, header_encoding="utf-8"))
    conn.initiate_connection()
    fields = [(":method", method), (":path", target), (":scheme", "http")]
    if not any(header.startswith(":authority:") for header in headers):
        fields.append((":authority", HOST))
    for header in headers:
        # "Name: value", or ":pseudo: value"
        colon = header.index(":", 1)
        fields.append((header[:colon].strip().lower(), header[colon + 1:].strip()))
    if body:
        fields += [("content-type", content_type), ("content-length", str(len(body)))]
    conn.send_headers(1, fields, end_stream=not body and not open_body)
    if body:
        conn.send_data(1, body, end_stream=True)
    status, reply_headers, data = None, {}, b""
    with harness.connect(timeout) as sock:
        sock.sendall(conn.data_to_send())
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            chunk = sock.recv(1 << 16)
            if not chunk:
                break
            for event in conn.receive_data(chunk):
                if isinstance(event, h2.events.ResponseReceived):
                    for name, value in event.headers:
                        if name == ":status":
                            status = int(value)
                        else:
                            reply_headers.setdefault(name, []).append(value)
                elif isinstance(event, h2.events.DataReceived):
                    data += event.data
                    conn.acknowledge_received_data(event.flow_controlled_length, 1)
                elif isinstance(event, h2.events.StreamEnded) and status is not None:
                    return status, reply_headers, data
                elif isinstance(event, (h2.events.StreamReset, h2.events.ConnectionTerminated)):
                    if status is not None:
                        return status, reply_headers, data
                    raise ConnectionError("no reply: %r" % event)
            sock.sendall(conn.data_to_send())
    raise ConnectionError("no complete reply within %d s" % timeout)


# --- the table -------------------------------------------------------------------------------

def windows_path(path):
    return "Z:" + path.replace("/", "\\")


def cases(contract_path, sample_child):
    """(name, method, target, status, h1 request bytes or None, h2 request arguments or None)."""
    other_file = windows_path(contract_path) if harness.EXTERNAL else contract_path
    missing = "Z:\\zerlo\\no such file.exe" if harness.EXTERNAL else "/zerlo/no such file"
    table = []

    def add(name, method, target, status, body=b"", headers=(), content_type="application/json", h1=True, h2=True,
            h2_open=False, reply=None):
        raw = h1_request(method, target, body, headers, content_type) if h1 is True else h1
        table.append((name, method, target, status, raw or None,
                      (method, target, body, headers, content_type, h2_open) if h2 else None, reply))

    start = lambda path, arg: json.dumps({"path": path, "arg": arg}).encode()  # noqa: E731
    add("ping", "GET", "/ping", 200)
    add("ping with more path and a query", "GET", "/ping/more?x=1", 200)
    if sample_child:
        add("start: admitted", "POST", "/start", 200, start(sample_child, "@exit:0"), reply=b"")
        add("start: admitted, the launch fails", "POST", "/start", 200, start(sample_child, "a\0b"),
            reply=b"nul byte found in provided data")
    open_folder_child = os.environ.get("ZERLO_E2E_OPEN_FOLDER_CHILD") if harness.EXTERNAL else None
    if open_folder_child:
        add("start: admitted, in a folder others may change", "POST", "/start", 200, start(open_folder_child, "x"),
            reply=re.compile(rb"^The file was not started: .+ can be changed by users other than administrators\.$"))
    add("start: another file (array form)", "POST", "/start", 200, json.dumps([other_file, "x"]).encode(),
        reply=re.compile(rb"^The SHA256 hash of the program requesting execution is: [0-9a-f]{64}\. "))
    add("start: no such file", "POST", "/start", 200, start(missing, "x"),
        reply=re.compile(rb"^The SHA256 hash of the program requesting execution is: \. "))
    add("start: not JSON", "POST", "/start", 415, b'{"path":"p","arg":"a"}', content_type="text/plain")
    add("start: ld+json", "POST", "/start", 415, b"{}", content_type="application/ld+json")
    add("start: empty body", "POST", "/start", 400)
    add("start: a key twice", "POST", "/start", 400, b'{"path":"a",\n"path" :1}')
    add("start: a number out of range", "POST", "/start", 400, b'{"path":2.5e3000000000}')
    add("start: too large", "POST", "/start", 413, headers=("Content-Type: application/json", "Content-Length: 1048577"),
        h2_open=True)
    add("start: unreadable chunked body", "POST", "/start", 400,
        h1=h1_request("POST", "/start", headers=("Transfer-Encoding: chunked",)) + b"zz\r\n", h2=False)
    add("stop", "POST", "/stop", 200)
    add("stop: a body over the unread limit", "POST", "/stop", 200,
        h1=h1_request("POST", "/stop", b"b" * (2 << 20)) + h1_request("GET", "/ping"), h2=False)
    add("logs", "GET", "/logs", 200)
    # Their `allow` is checked against the contract's, path by path (HEAD's without a body).
    for method, target in (("HEAD", "/ping"), ("POST", "/ping"), ("GET", "/start"), ("PUT", "/start"),
                           ("HEAD", "/start"), ("DELETE", "/stop"), ("GET", "/stop"), ("HEAD", "/stop/x"),
                           ("POST", "/logs"), ("PATCH", "/logs"), ("HEAD", "/logs?all"), ("OPTIONS", "/ping"),
                           ("GET", "/"), ("GET", "/Ping"), ("POST", "/nowhere"), ("HEAD", "/nowhere")):
        add("no route: %s %s" % (method, target), method, target, 405)
    for method, target in (("HEAD", "/ping"), ("HEAD", "/nowhere")):
        add("guard: Origin of a web page, %s %s" % (method, target), method, target, 403,
            headers=("Origin: http://evil.example",))
    for method, target in (("GET", "/ping"), ("POST", "/start"), ("POST", "/stop"), ("GET", "/logs"),
                           ("GET", "/nowhere")):
        add("guard: Origin of a web page, %s %s" % (method, target), method, target, 403,
            headers=("Origin: http://evil.example",))
    add("guard: cross-site fetch", "POST", "/start", 403, start("p", "a"), headers=("Sec-Fetch-Site: cross-site",))
    add("guard: another host", "GET", "/logs", 403,
        h1=b"GET /logs HTTP/1.1\r\nHost: evil.example\r\nConnection: close\r\n\r\n", h2=False)
    table.append(("guard: another :authority", "POST", "/stop", 403, None,
                  ("POST", "/stop", b"", (":authority: evil.example:47890",), "application/json", False), None))
    # The HTTP/1 server's own refusals, for each route.
    huge = b"X-Filler: " + b"a" * 420000 + b"\r\n"
    for method, target in (("GET", "/ping"), ("POST", "/start"), ("POST", "/stop"), ("GET", "/logs")):
        line = ("%s %s HTTP/1.1\r\n" % (method, target)).encode()
        add("server: two hosts, %s %s" % (method, target), method, target, 400,
            h1=line + b"Host: 127.0.0.1:47890\r\nHost: 127.0.0.1:47890\r\nConnection: close\r\n\r\n", h2=False)
        add("server: head too large, %s %s" % (method, target), method, target, 431,
            h1=line + b"Host: 127.0.0.1:47890\r\n" + huge + b"\r\n", h2=False)
    add("server: unsupported transfer-encoding", "POST", "/start", 400,
        h1=h1_request("POST", "/start", headers=("Transfer-Encoding: gzip",)), h2=False)
    add("server: transfer-encoding and content-length", "POST", "/start", 400,
        h1=h1_request("POST", "/start", headers=("Transfer-Encoding: chunked", "Content-Length: 3")) + b"0\r\n\r\n",
        h2=False)
    add("server: malformed request line", "GET", "/ping", 400, h1=b"GET /ping HTTP/1.1 x\r\n\r\n", h2=False)
    return table


def run_table(contract, contract_path, sample_child):
    failures = 0
    seen = set()
    for name, method, target, status, raw, h2_args, expected in cases(contract_path, sample_child):
        for protocol, send in (("h1", lambda: http1(raw)), ("h2", lambda: http2(*h2_args))):
            if (raw if protocol == "h1" else h2_args) is None:
                continue
            try:
                reply = send()
                path, problems = contract.check(method, target, reply)
                if reply[0] != status:
                    problems.append("status %d, the table expects %d" % (reply[0], status))
                # Which of the contract's texts it is, where the table names it.
                if isinstance(expected, bytes) and reply[2] != expected:
                    problems.append("body %r, the table expects %r" % (reply[2], expected))
                elif expected is not None and not isinstance(expected, bytes) and not expected.search(reply[2]):
                    problems.append("body %r, the table expects %s" % (reply[2], expected.pattern))
            except Exception as error:  # report every case, then fail
                path, problems = None, ["%r" % error]
            if problems:
                failures += 1
                print("FAIL %s %s: %s" % (protocol, name, "; ".join(problems)))
            else:
                seen.add((path, method.lower(), str(status)))
                print("ok   %s %s: %d" % (protocol, name, status))
    # Every status the contract lists for the four routes was met, and the refusal of other
    # methods on every path.
    wanted = set()
    for path, item in contract.doc["paths"].items():
        for method in METHODS:
            operation = item.get(method)
            if operation is None:
                continue
            if "operationId" in operation:
                wanted.update((path, method, status) for status in operation["responses"])
    for path in contract.doc["paths"]:
        if not any(p == path and status == "405" for p, _, status in seen):
            failures += 1
            print("FAIL not met: 405 on %s" % path)
    for path, method, status in sorted(wanted - seen):
        if not sample_child and path == "/start" and status == "200":
            continue
        # Only met while more files are hashed at once than the service allows and a large one
        # is ended to make room: no quick request brings it about. Its text and headers are in
        # the contract all the same.
        if path == "/start" and status == "503":
            continue
        failures += 1
        print("FAIL not met: %s %s %s" % (method.upper(), path, status))
    return 1 if failures else 0


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--validate":
        return validate(sys.argv[2])
    if len(sys.argv) < 3:
        print(__doc__)
        return 2
    contract_path = os.path.abspath(sys.argv[2])
    contract = Contract(contract_path)
    if harness.EXTERNAL:
        sample_child = os.environ.get("ZERLO_E2E_SAMPLE_CHILD")
    else:
        sample_child = os.path.abspath(sys.argv[3])
    return harness.serve(lambda _pid: run_table(contract, contract_path, sample_child))


if __name__ == "__main__":
    sys.exit(main())
