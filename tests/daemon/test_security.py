# SPDX-License-Identifier: MIT
"""Who may read and write over HTTP, checked on the module as well as in
the status: DNS rebinding, loopback without the token, foreign and proxy
origins, a rotated token, unbounded bodies, and the manners of writes."""

from __future__ import annotations

import gzip
import json
import os
import shutil
import signal
import socket
import time
from pathlib import Path

import pytest
import requests

from modbus_rig import AUTH, TOKEN, Rig, eventually


@pytest.fixture
def guarded(rig: Rig) -> tuple[Rig, str]:
    rig.add("pid=0x7401,bid=3")
    base = rig.start_http_with_token("--module", "1=7401:3", "--http-host", "rig.local",
                                     "--http-public-origin", "https://rig.example")
    return rig, base


def put_outputs(base: str, headers: dict[str, str], value: int = 0xF) -> requests.Response:
    return requests.put(f"{base}/api/modules/1/outputs", json={"mask": 0xF, "value": value}, headers=headers,
                        timeout=5)


@pytest.mark.parametrize("what, headers, status", [
    ("a rebinding page, no token", {"Host": "evil.example:8074", "Origin": "http://evil.example:8074"}, 421),
    ("a rebinding page, with the token", {"Host": "evil.example", "Origin": "http://evil.example", **AUTH}, 421),
    ("loopback without the token", {}, 401),
    ("the wrong token", {"Authorization": "Bearer wrong-token-0123456789"}, 401),
    ("another site's page", {"Origin": "http://evil.example", **AUTH}, 403),
    ("a name not given", {"Host": "other.local", **AUTH}, 421),
])
def test_nothing_is_written_without_the_right_credential_and_name(guarded: tuple[Rig, str], what: str,
                                                                 headers: dict[str, str], status: int) -> None:
    rig, base = guarded
    assert put_outputs(base, headers).status_code == status, what
    assert rig.state()["outputs"] == 0, what


def test_the_right_names_origins_and_schemes_are_served(guarded: tuple[Rig, str]) -> None:
    rig, base = guarded
    assert requests.get(f"{base}/api/modules", headers={"Host": "evil.example"}, timeout=5).status_code == 421
    assert requests.get(f"{base}/api/modules/1/events", headers={"Host": "evil.example"}, timeout=5,
                        stream=True).status_code == 421
    for headers in ({"Host": "rig.local", **AUTH},
                    {"Host": "rig.example", "Origin": "https://rig.example", **AUTH},  # behind the proxy
                    {"Host": "localhost", "Authorization": f"bearer {TOKEN}"}):  # the scheme in any case
        assert put_outputs(base, headers, value=len(headers)).status_code == 200, headers
    assert rig.state()["outputs"] == 2


def test_a_rotated_token_takes_effect_on_sighup(guarded: tuple[Rig, str]) -> None:
    rig, base = guarded
    new = "a-new-token-for-the-tests-9876543210"
    Path(rig.root, "token").write_text(new + "\n")
    assert rig.daemon is not None
    os.kill(rig.daemon.pid, signal.SIGHUP)
    assert eventually(lambda: "token file read again" in rig.log(), 5)
    assert rig.daemon.poll() is None, "SIGHUP reloads, it does not stop"
    assert put_outputs(base, AUTH).status_code == 401
    assert put_outputs(base, {"Authorization": f"Bearer {new}"}).status_code == 200
    Path(rig.root, "token").write_text("short\n")  # a bad file keeps the token there was
    os.kill(rig.daemon.pid, signal.SIGHUP)
    assert eventually(lambda: "the token stays as it was" in rig.log(), 5)
    assert put_outputs(base, {"Authorization": f"Bearer {new}"}, value=1).status_code == 200


def chunked_flood(port: int, headers: str, megabytes: int) -> tuple[bytes, float]:
    """Sends a chunked PATCH of that size as fast as it goes; what came back
    and how long until the server stopped taking it."""
    start = time.monotonic()
    answer = b""
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        s.sendall(b"PATCH /api/modules/1/settings HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers.encode() +
                  b"Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n")
        chunk = b"10000\r\n" + b" " * 0x10000 + b"\r\n"
        try:
            for _ in range(megabytes * 16):
                s.sendall(chunk)
        except OSError:
            pass  # it stopped reading and closed: what this test waits for
        try:
            answer = s.recv(200)
        except OSError:
            pass
    return answer, time.monotonic() - start


def rss_kib(pid: int) -> int:
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


@pytest.mark.parametrize("credential", ["", f"Authorization: Bearer {TOKEN}\r\n"])
def test_a_chunked_body_is_bounded_with_or_without_the_token(guarded: tuple[Rig, str], credential: str) -> None:
    rig, base = guarded
    assert rig.daemon is not None
    before = rss_kib(rig.daemon.pid)
    answer, took = chunked_flood(rig.http_port, credential, 1024)
    assert answer.split(b"\r\n")[0] == (b"HTTP/1.1 413 Payload Too Large" if credential else
                                         b"HTTP/1.1 401 Unauthorized"), answer
    assert took < 1, took
    # Growth, not size. A sanitizer build keeps freed memory in quarantine,
    # so there only the answer and the time tell.
    if "ASAN_OPTIONS" not in os.environ:
        assert rss_kib(rig.daemon.pid) - before < 64 * 1024
    assert requests.get(f"{base}/api/modules", timeout=5).status_code == 200


def test_writes_answer_as_http_says(guarded: tuple[Rig, str]) -> None:
    rig, base = guarded
    url = f"{base}/api/modules/1"
    cases = [
        ("no body", lambda: requests.post(f"{url}/counters/clear", headers=AUTH, timeout=2), 411),
        ("a clear that needs none", lambda: requests.post(f"{url}/watchdog/clear", headers=AUTH, timeout=2), 200),
        ("media type in any case", lambda: requests.put(
            f"{url}/outputs", data='{"mask": 1, "value": 1}', timeout=2,
            headers={**AUTH, "Content-Type": "Application/JSON; charset=utf-8"}), 200),
        ("not JSON's media type", lambda: requests.put(
            f"{url}/outputs", data='{"mask": 1, "value": 1}', timeout=2,
            headers={**AUTH, "Content-Type": "application/jsonp"}), 415),
        ("a key twice", lambda: requests.put(
            f"{url}/outputs", data='{"mask": 1, "value": 1, "value": 0}', timeout=2,
            headers={**AUTH, "Content-Type": "application/json"}), 422),
        ("value outside the mask", lambda: requests.put(f"{url}/outputs", json={"mask": 1, "value": 3}, headers=AUTH,
                                                        timeout=2), 422),
    ]
    for what, call, status in cases:
        assert call().status_code == status, what
    assert rig.state()["outputs"] == 1


WRITE_HEAD = (b"PUT /api/modules/1/outputs HTTP/1.1\r\nHost: rig.local\r\nAuthorization: Bearer " + TOKEN.encode() +
              b"\r\nContent-Type: application/json\r\n")


@pytest.mark.parametrize("what, request_bytes, status", [
    ("a head over 8 KiB", b"GET /api/modules HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + b"a" * 9000 + b"\r\n\r\n",
     b"431"),
    ("not HTTP", b"HELLO THERE\r\n\r\n", b"400"),
    ("a bad chunk size", b"PUT /api/modules/1/outputs HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
     TOKEN.encode() + b"\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", b"400"),
    # Framing left unclear is refused, not read as "no body" (the body would
    # then be taken for the next request) nor as the first Host's.
    *[(what, WRITE_HEAD + head + b"\r\n" + b'{"mask": 1, "value": 1}', status) for what, head, status in [
        ("chunked not last", b"Transfer-Encoding: chunked, identity\r\n", b"501"),
        ("an unknown coding", b"Transfer-Encoding: xchunked\r\n", b"501"),
        ("chunked twice", b"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", b"400"),
        ("two Hosts", b"Host: evil.example\r\nContent-Length: 23\r\n", b"400"),
    ]],
])
def test_a_broken_request_is_answered_and_closed(guarded: tuple[Rig, str], what: str, request_bytes: bytes,
                                                 status: bytes) -> None:
    rig, base = guarded
    with socket.create_connection(("127.0.0.1", rig.http_port), timeout=5) as s:
        s.sendall(request_bytes)
        answer = b""
        while chunk := s.recv(4096):
            answer += chunk
    assert answer.split(b" ")[1] == status, what
    assert b"Connection: close" in answer, what
    assert requests.get(f"{base}/api/modules", timeout=5).status_code == 200
    assert rig.state()["outputs"] == 0, what


def test_an_http10_client_that_keeps_its_connection_is_told_so(guarded: tuple[Rig, str]) -> None:
    rig, _ = guarded
    with socket.create_connection(("127.0.0.1", rig.http_port), timeout=5) as s:
        for _ in range(2):  # the second request proves the connection was kept
            s.sendall(b"GET /api/modules HTTP/1.0\r\nHost: rig.local\r\nConnection: keep-alive\r\n\r\n")
            head = b""
            while b"\r\n\r\n" not in head:
                head += s.recv(4096)
            assert head.startswith(b"HTTP/1.1 200") and b"Connection: keep-alive" in head, head
            length = int(head.split(b"Content-Length: ")[1].split(b"\r\n")[0])
            body = head.split(b"\r\n\r\n", 1)[1]
            while len(body) < length:
                body += s.recv(4096)


def test_the_page_is_served_from_its_folder_only_with_its_headers(rig: Rig) -> None:
    page = Path(rig.root, "www")
    shutil.copytree(os.environ["KDX7400D_WWW"], page)
    (page / "passwd-link").symlink_to("/etc/passwd")
    (page / "style-link.css").symlink_to(page / "style.css")  # inside: fine
    rig.add("pid=0x7401,bid=3")
    rig.start("--module", "1=7401:3", "--http", f"127.0.0.1:{rig.http_port}", "--http-root", str(page))
    base = f"http://127.0.0.1:{rig.http_port}"
    assert requests.get(f"{base}/passwd-link", timeout=5).status_code == 404
    assert requests.get(f"{base}/style-link.css", timeout=5).status_code == 200
    first = requests.get(f"{base}/", timeout=5)
    assert first.status_code == 200 and "<main" in first.text
    assert first.headers["X-Content-Type-Options"] == "nosniff"
    assert "default-src 'self'" in first.headers["Content-Security-Policy"]
    # The page and the API's description are kept and revalidated.
    for path in ("/", "/api/openapi.json"):
        first = requests.get(f"{base}{path}", timeout=5)
        assert first.status_code == 200 and first.headers["Cache-Control"] == "no-cache", path
        again = requests.get(f"{base}{path}", headers={"If-None-Match": first.headers["ETag"]}, timeout=5)
        assert again.status_code == 304 and again.content == b"", path
        other = requests.get(f"{base}{path}", headers={"If-None-Match": '"0"'}, timeout=5)
        assert other.status_code == 200 and other.content == first.content, path
    # A file the operator changes or removes shows so at once, kept copy or
    # not: asked on a new connection and on one kept alive.
    (page / "sub").mkdir()
    (page / "a.svg").write_text("<svg>a</svg>")

    def replace(path: Path, text: str) -> None:  # as a package upgrade does
        (path.parent / ".new").write_text(text)
        os.replace(path.parent / ".new", path)

    def retarget(path: Path, text: str) -> None:
        (page / "b.svg").write_text(text)
        path.unlink()
        path.symlink_to(page / "b.svg")

    for name, change in [("note.svg", Path.write_text), ("note.svg", replace), ("sub/note.svg", Path.write_text),
                         ("link.svg", retarget)]:
        for ask in (requests, requests.Session()):
            path = page / name
            if name == "link.svg":
                path.unlink(missing_ok=True)
                path.symlink_to(page / "a.svg")
            else:
                path.write_text("<svg>old</svg>")
            kept = [ask.get(f"{base}/{name}", timeout=5) for _ in range(2)][-1]
            assert kept.status_code == 200 and kept.text in ("<svg>old</svg>", "<svg>a</svg>"), (name, change)
            change(path, "<svg>new</svg>")
            changed = ask.get(f"{base}/{name}", headers={"If-None-Match": kept.headers["ETag"]}, timeout=5)
            assert changed.status_code == 200 and changed.text == "<svg>new</svg>", (name, change)
            assert changed.headers["ETag"] != kept.headers["ETag"], (name, change)
            path.unlink()
            assert ask.get(f"{base}/{name}", timeout=5).status_code == 404, (name, change)
    # Compressed where the client accepts it and it pays: text of 4 KiB and
    # more; the tag then weak, and still good for a revalidation.
    for path, accepted, packed in [("/app.js", "gzip", True), ("/app.js", "identity", False),
                                   ("/app.js", "gzip;q=0", False), ("/app.js", "br, GZIP;q=0.5", True),
                                   ("/api/openapi.json", "deflate, gzip", True), ("/api/modules/1", "gzip", False),
                                   ("/icon.svg", "gzip", False)]:
        answer = requests.get(f"{base}{path}", headers={"Accept-Encoding": accepted}, stream=True, timeout=5)
        raw = answer.raw.read(decode_content=False)
        plain = requests.get(f"{base}{path}", headers={"Accept-Encoding": "identity"}, timeout=5).content
        assert (answer.headers.get("Content-Encoding") == "gzip") == packed, (path, accepted)
        if path == "/api/modules/1":  # small, and its times move: plain JSON
            assert json.loads(raw)["outputs"] is not None
            continue
        assert (gzip.decompress(raw) if packed else raw) == plain, (path, accepted)
        tag = answer.headers["ETag"]
        assert tag.startswith("W/") == packed, (path, accepted, tag)
        again = requests.get(f"{base}{path}", headers={"If-None-Match": tag, "Accept-Encoding": accepted}, timeout=5)
        assert again.status_code == 304, (path, accepted)
        if len(plain) >= 4096:
            assert "Accept-Encoding" in answer.headers.get("Vary", ""), path


def test_wrong_methods_get_405_and_a_named_origin_gets_cors(rig: Rig) -> None:
    rig.add("pid=0x7401,bid=3")
    base = rig.start_http_with_token("--module", "1=7401:3", "--http-cors", "https://grafana.example")
    for method, path, allow in [("DELETE", "/api/modules/1/outputs", "PUT, OPTIONS"),
                                ("POST", "/api/modules", "GET, HEAD, OPTIONS"),
                                ("PATCH", "/api/modules/1", "GET, HEAD, OPTIONS"),
                                ("PUT", "/api/modules/1/settings", "PATCH, OPTIONS"),
                                ("POST", "/api/modules/1/labels", "GET, HEAD, PUT, OPTIONS"),
                                ("GET", "/api/modules/1/outputs/toggle", "POST, OPTIONS")]:
        answer = requests.request(method, base + path, headers=AUTH, timeout=5)
        assert answer.status_code == 405 and answer.headers["Allow"] == allow, (method, path)
    # Near misses of a module's paths are no paths at all.
    for path in ("/api/modules/", "/api/modules/1/", "/api/modules/1x", "/api/modules/1/outputs/", "/api/modules/-1"):
        assert requests.get(base + path, timeout=5).status_code == 404, path
    grafana = {"Origin": "https://grafana.example"}
    preflight = requests.options(f"{base}/api/modules/1/outputs", timeout=5, headers={
        **grafana, "Access-Control-Request-Method": "PUT", "Access-Control-Request-Headers": "authorization"})
    assert preflight.status_code == 204
    assert preflight.headers["Access-Control-Allow-Origin"] == "https://grafana.example"
    assert "PUT" in preflight.headers["Access-Control-Allow-Methods"]
    assert "Authorization" in preflight.headers["Access-Control-Allow-Headers"]
    read = requests.get(f"{base}/api/modules", headers=grafana, timeout=5)
    assert read.headers["Access-Control-Allow-Origin"] == "https://grafana.example"
    assert put_outputs(base, {**grafana, **AUTH}, value=5).status_code == 200
    other = requests.get(f"{base}/api/modules", headers={"Origin": "https://evil.example"}, timeout=5)
    assert "Access-Control-Allow-Origin" not in other.headers
    assert put_outputs(base, {"Origin": "https://evil.example", **AUTH}).status_code == 403
    assert rig.state()["outputs"] == 5
