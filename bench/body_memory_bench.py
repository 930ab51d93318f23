#!/usr/bin/env python3
"""What large request bodies cost `halvix start`: for each kind of body,
several requests of about 8 MiB sent at once, the server's peak resident
memory (VmHWM, reset before each case) and its growth against the bytes
sent, the status answered and the files left in storage/uploads.

Cases: a urlencoded body of 1.19 million tiny fields (to a missing route,
and with a valid token to a route), one of 1,000 large fields, a multipart
body of tiny file parts without a token, one of 20 large files, 16 JSON
arrays of 8 MB to a missing route, and 250 bodies at once to a route that
does not read them. Bodies past body_buffer_size wait on disk, so the last
two must stay under 100 MB and 150 MB of peak resident memory.

Usage: bench/body_memory_bench.py [path to halvix]"""
import os
import shutil
import socket
import sys
import tempfile
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from servers_bench import free_port, start_halvix, stop, wait_for, write  # noqa: E402
from traffic_bench import resident_kb  # noqa: E402

BODY_BYTES = 8 * 1024 * 1024 - 4096

# The token as plain text, which the development server's reload script
# leaves alone.
ROUTES = """route "/token" { return {__halvix_response: true, content_type: "text/plain",
  body: request.csrf_token} }
route "/form" method post { return len(request.form_data) }
route "/upload" method post { return len(request.files_data) }
route "/ignore" method post { return "ignored" }
"""


def exchange(port, head, body=b""):
    with socket.create_connection(("127.0.0.1", port), timeout=120) as client:
        client.sendall(head.encode() + body)
        reply = b""
        while chunk := client.recv(65536):
            reply += chunk
    return reply


def session(port):
    reply = exchange(port, "GET /token HTTP/1.0\r\n\r\n").decode()
    head, body = reply.split("\r\n\r\n", 1)
    cookie = next(line.split(": ", 1)[1].split(";")[0]
                  for line in head.split("\r\n") if line.startswith("Set-Cookie"))
    return cookie, body


def urlencoded(field_count):
    size = max(BODY_BYTES // field_count - 2, 1)
    fields = (f"{i:x}=" + "v" * max(size - len(f"{i:x}"), 0) for i in range(field_count))
    return "&".join(fields).encode()[:BODY_BYTES], "application/x-www-form-urlencoded"


def multipart(file_count):
    part_head = 'Content-Disposition: form-data; name="f{0}"; filename="f{0}.bin"\r\n\r\n'
    size = BODY_BYTES // file_count - 100
    parts = [b"--B\r\n" + part_head.format(i).encode() + b"x" * max(size, 1) + b"\r\n"
             for i in range(file_count)]
    return b"".join(parts) + b"--B--\r\n", "multipart/form-data; boundary=B"


def tiny_parts():
    part = b'--B\r\nContent-Disposition: form-data; name="f"; filename="a"\r\n\r\nx\r\n'
    return part * (BODY_BYTES // len(part)) + b"--B--\r\n", "multipart/form-data; boundary=B"


def json_array():
    return b"[" + b"1," * (BODY_BYTES // 2 - 1) + b"1]", "application/json"


def run_case(port, pid, path, body, content_type, extra_headers, parallel):
    with open(f"/proc/{pid}/clear_refs", "w") as refs:
        refs.write("5")  # resets VmHWM to the current resident size
    before = resident_kb(pid)
    head = (f"POST {path} HTTP/1.0\r\nContent-Type: {content_type}\r\n"
            f"Content-Length: {len(body)}\r\n{extra_headers}\r\n")
    statuses = []
    senders = [threading.Thread(target=lambda: statuses.append(
        exchange(port, head, body).split(b" ", 2)[1].decode())) for _ in range(parallel)]
    for sender in senders:
        sender.start()
    for sender in senders:
        sender.join()
    with open(f"/proc/{pid}/status") as status:
        peak = next(int(line.split()[1]) for line in status if line.startswith("VmHWM:"))
    return sorted(set(statuses)), peak / 1024, (peak - before) / 1024


CASES = [
    # label, path, body and its type, whether it carries the token, at once
    ("urlencoded, 1.19M fields, no route", "/nowhere", lambda: urlencoded(1_190_000), False, 4),
    ("urlencoded, 1.19M fields, routed", "/form", lambda: urlencoded(1_190_000), True, 4),
    ("urlencoded, 1,000 fields, routed", "/form", lambda: urlencoded(1000), True, 4),
    ("multipart, tiny files, no token", "/upload", tiny_parts, False, 4),
    ("multipart, 20 files, routed", "/upload", lambda: multipart(20), True, 4),
    ("JSON array, no route", "/nowhere", json_array, False, 16),
    ("body a route ignores", "/ignore", lambda: (b"x" * BODY_BYTES, "text/plain"), True, 250),
]


# Each case on a server of its own, so its peak is its own.
def measure(halvix, case):
    label, path, make_body, needs_token, parallel = case
    root = tempfile.mkdtemp(prefix="halvix-body-")
    port = free_port()
    write(f"{root}/app/main.hvx", ROUTES)
    os.makedirs(f"{root}/views")
    write(f"{root}/halvix.config.json",
          f'{{"port": {port}, "open_browser": false, "max_queue_size": 1000}}\n')
    server = start_halvix(halvix, ["start"], root)
    try:
        wait_for(port, "/token")
        cookie, token = session(port)
        headers = f"Cookie: {cookie}\r\nX-CSRF-Token: {token}\r\n" if needs_token else ""
        body, content_type = make_body()
        statuses, peak, growth = run_case(port, server.pid, path, body, content_type, headers,
                                          parallel)
        uploads = f"{root}/storage/uploads"
        files = len(os.listdir(uploads)) if os.path.isdir(uploads) else 0
        per_body = growth / (parallel * len(body) / 2**20)
        print(f"{label:38} {parallel:7} {','.join(statuses):8} {peak:7.1f}MB "
              f"{growth:7.1f}MB {per_body:8.2f}x {files:6}", flush=True)
    finally:
        stop(server)
        shutil.rmtree(root, ignore_errors=True)


def main():
    halvix = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/release/halvix")
    print(f"each body {BODY_BYTES / 2**20:.1f} MiB")
    print(f"{'case':38} {'at once':>7} {'status':8} {'peak RSS':>9} {'growth':>9} "
          f"{'per body':>9} {'files':>6}")
    for case in CASES:
        measure(halvix, case)


if __name__ == "__main__":
    main()
