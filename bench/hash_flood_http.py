#!/usr/bin/env python3
"""A hash flood over HTTP against `halvix start`: a JSON object of keys that
all collide under std::hash (and, for comparison, of random keys of the same
length), sent to a route that reads it and to a path with no route, one at a
time and four at once, while another client asks for a small page every
10 ms. Printed: the status and time of the flood requests, and the slowest
answer of the small page meanwhile. Goals: a flood answered in under 0.5 s,
the page meanwhile in under 50 ms.

Usage: bench/hash_flood_http.py [build folder] [key count]"""
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from servers_bench import free_port, start_halvix, stop, wait_for, write  # noqa: E402
from body_memory_bench import exchange, session  # noqa: E402

ROUTES = """route "/token" { return {__halvix_response: true, content_type: "text/plain",
  body: request.csrf_token} }
route "/read" method post { return len(keys(request.json())) }
route "/ok" { return "ok" }
"""


def timed_post(port, path, body, headers):
    head = (f"POST {path} HTTP/1.0\r\nContent-Type: application/json\r\n"
            f"Content-Length: {len(body)}\r\n{headers}\r\n")
    began = time.perf_counter()
    reply = exchange(port, head, body)
    return reply.split(b" ", 2)[1].decode(), time.perf_counter() - began


def slowest_page_while(port, work):
    """Runs `work`, asking for /ok every 10 ms meanwhile; the slowest answer."""
    done = threading.Event()
    slowest = [0.0]

    def poll():
        while not done.is_set():
            began = time.perf_counter()
            exchange(port, "GET /ok HTTP/1.0\r\n\r\n")
            slowest[0] = max(slowest[0], time.perf_counter() - began)
            time.sleep(0.01)

    poller = threading.Thread(target=poll)
    poller.start()
    try:
        result = work()
    finally:
        done.set()
        poller.join()
    return result, slowest[0]


def flood(port, path, body, headers, parallel):
    results = []
    senders = [threading.Thread(target=lambda: results.append(
        timed_post(port, path, body, headers))) for _ in range(parallel)]
    for sender in senders:
        sender.start()
    for sender in senders:
        sender.join()
    return results


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/release")
    count = sys.argv[2] if len(sys.argv) > 2 else "80000"
    bodies = {kind: subprocess.run([f"{build}/bench/halvix_flood_body", kind, count],
                                   check=True, capture_output=True).stdout
              for kind in ("colliding", "random")}
    root = tempfile.mkdtemp(prefix="halvix-flood-")
    port = free_port()
    write(f"{root}/app/main.hvx", ROUTES)
    os.makedirs(f"{root}/views")
    write(f"{root}/halvix.config.json", f'{{"port": {port}, "open_browser": false}}\n')
    server = start_halvix(f"{build}/halvix", ["start"], root)
    try:
        wait_for(port, "/token")
        cookie, token = session(port)
        headers = f"Cookie: {cookie}\r\nX-CSRF-Token: {token}\r\n"
        print(f"{count} keys, body {len(bodies['colliding']) / 1e6:.2f} MB")
        print(f"{'keys':10} {'path':9} {'at once':>7} {'status':7} {'slowest':>9} "
              f"{'page meanwhile':>15}")
        for kind, body in bodies.items():
            for path in ("/read", "/nowhere"):
                for parallel in (1, 4):
                    results, page = slowest_page_while(
                        port, lambda: flood(port, path, body, headers, parallel))
                    statuses = ",".join(sorted({status for status, _ in results}))
                    slowest = max(seconds for _, seconds in results)
                    print(f"{kind:10} {path:9} {parallel:7} {statuses:7} {slowest * 1000:7.0f}ms "
                          f"{page * 1000:13.1f}ms", flush=True)
    finally:
        stop(server)
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
