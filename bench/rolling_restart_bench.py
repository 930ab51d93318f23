#!/usr/bin/env python3
"""The two ways docs/deploy.md puts a new version live without downtime,
measured under load, with servers this script starts as its own children on
127.0.0.1 (redis-server, a PostgreSQL cluster made with initdb, nginx with
the deploy page's upstream and location settings, three `halvix serve`):

1. a rolling restart: each instance in turn gets SIGTERM, is started again
   on its port after `halvix migrate` (as systemd's restart with its
   ExecStartPre), is polled on its readiness endpoint until 200 (30 tries
   1 s apart), then 2 s more for nginx before the next;
2. a rolling reload: each instance in turn gets SIGHUP, and the next waits
   until its output says the reload completed (or failed), then 2 s more;
3. SIGHUP reloads, one after another, of one instance that takes the
   clients directly, with no nginx in front.

Meanwhile clients (16 by default, each on its own keep-alive connection)
post continuously to a route that inserts one row into PostgreSQL and
answers its id. For each procedure: requests sent, 2xx answers, failures by
kind, rows added against 2xx answers, the procedure's duration and the
latency (p99, max) of the requests sent during it. A failed request, or rows
that differ from the 2xx answers, make the script exit with status 1.
Usage: bench/rolling_restart_bench.py [path to halvix] [--quick]
           [--clients N] [--settle seconds] [--reloads N]"""
import argparse
import collections
import http.client
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from cluster_bench import Cluster  # noqa: E402
from servers_bench import free_port, wait_for, write  # noqa: E402
from traffic_bench import nginx_conf  # noqa: E402

APPLICATION = """const db = postgres.open(config.database.url)

route "/token" { return request.csrf() }
route "/items" method POST {
  let row = [request.form("client"), int(request.form("n"))]
  return db.scalar("INSERT INTO items (client, n) VALUES (?, ?) RETURNING id", row)
}
"""
MIGRATION = ("CREATE TABLE items (id SERIAL PRIMARY KEY, client TEXT NOT NULL, "
             "n INTEGER NOT NULL);\n")
SECRET_KEY = "rolling restart bench key, 32 bytes+"
# The deploy page's upstream and location, TLS left out.
UPSTREAM = """upstream notes {{
{servers}
        keepalive 32;
        keepalive_timeout 60s;
    }}"""
LOCATIONS = """client_max_body_size 8m;

        location / {
            proxy_pass http://notes;
            proxy_http_version 1.1;
            proxy_set_header Connection "";
            proxy_set_header Host $host;
            proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;
            proxy_set_header X-Forwarded-Proto $scheme;
            proxy_set_header X-Request-Id $request_id;
            proxy_next_upstream error timeout;
            proxy_connect_timeout 2s;
        }

        location /__halvix/ {
            return 404;
        }"""
REQUEST_TIMEOUT = 10.0
LOAD_LIMIT = 600.0  # no client posts longer than this, whatever a procedure does
STOP_TIMEOUT = 15.0  # the unit's TimeoutStopSec
READY_TRIES = 30
RELOAD_LIMIT = 30.0
NGINX_SETTLE = 2.0  # nginx's fail_timeout
RELOAD_LINE = re.compile(rb"Reload (complete|failed)")


class Instance:
    """One `halvix serve` on a fixed port, its output in a file of its own."""

    def __init__(self, cluster, root, port):
        self.cluster = cluster
        self.root = root
        self.port = port
        self.log_path = os.path.join(cluster.folder, f"serve-{port}.log")
        self.log = open(self.log_path, "ab")
        self.process = None

    def start(self):
        subprocess.run([self.cluster.halvix, "migrate"], cwd=self.root, check=True,
                       stdout=subprocess.DEVNULL)
        self.process = self.cluster.spawn(
            [self.cluster.halvix, "serve", "--host", "127.0.0.1", "--port", str(self.port)],
            cwd=self.root, log=self.log)

    def terminate(self):
        """SIGTERM, then the seconds until the process ended and its status."""
        start = time.monotonic()
        self.process.send_signal(signal.SIGTERM)
        try:
            status = self.process.wait(timeout=STOP_TIMEOUT)
        except subprocess.TimeoutExpired:
            self.process.kill()
            status = f"killed after {STOP_TIMEOUT:.0f} s ({self.process.wait()})"
        return time.monotonic() - start, status

    def ready(self):
        """The deploy page's loop: 30 tries 1 s apart, 2 s each at most."""
        for _ in range(READY_TRIES):
            try:
                with urllib.request.urlopen(f"http://127.0.0.1:{self.port}/__halvix/health",
                                            timeout=2) as reply:
                    if reply.status == 200:
                        return True
            except OSError:
                pass
            time.sleep(1)
        return False

    def reload(self):
        """SIGHUP, then the seconds until the output says how it went."""
        self.log.flush()
        offset = os.path.getsize(self.log_path)
        start = time.monotonic()
        self.process.send_signal(signal.SIGHUP)
        while time.monotonic() - start < RELOAD_LIMIT:
            with open(self.log_path, "rb") as output:
                output.seek(offset)
                found = RELOAD_LINE.search(output.read())
            if found:
                return time.monotonic() - start, found.group(1).decode()
            time.sleep(0.02)
        return time.monotonic() - start, "no reload line"


def make_project(folder, redis_url, pg_url):
    root = os.path.join(folder, "notes")
    write(os.path.join(root, "app/main.hvx"), APPLICATION)
    write(os.path.join(root, "migrations/001_items.sql"), MIGRATION)
    os.makedirs(os.path.join(root, "views"), exist_ok=True)
    write(os.path.join(root, "halvix.config.json"),
          '{"database": {"url": "%s"}, "sessions": {"driver": "redis", "url": "%s"}, '
          '"secret_key": "%s", "keep_alive_timeout": 75}\n' % (pg_url, redis_url, SECRET_KEY))
    return root


def start_nginx(cluster, instances):
    prefix = os.path.join(cluster.folder, "nginx")
    os.makedirs(prefix)
    port = free_port()
    servers = "\n".join(f"        server 127.0.0.1:{i.port} max_fails=3 fail_timeout=2s;"
                        for i in instances)
    path = os.path.join(prefix, "nginx.conf")
    write(path, nginx_conf(prefix, port, LOCATIONS, UPSTREAM.format(servers=servers), workers=2))
    cluster.spawn(["nginx", "-p", prefix, "-c", path, "-e", os.path.join(prefix, "error.log"),
                   "-g", "daemon off;"])
    wait_for(port, "/token")
    return port, os.path.join(prefix, "error.log")


class Client(threading.Thread):
    """Posts one row after another on one keep-alive connection, opening a
    new one after an error; each outcome is (start, seconds, status or error)."""

    def __init__(self, port, index, stop_event, deadline):
        super().__init__(daemon=True)
        self.port = port
        self.index = index
        self.stop_event = stop_event
        self.deadline = deadline
        self.outcomes = []
        self.headers = self.csrf_headers()

    def csrf_headers(self):
        """A token signed for this client's cookie; every instance accepts it,
        since all share the secret key."""
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=REQUEST_TIMEOUT)
        connection.request("GET", "/token")
        reply = connection.getresponse()
        token = reply.read().decode()
        connection.close()
        if reply.status != 200:
            sys.exit(f"GET /token answered {reply.status}")
        return {"X-CSRF-Token": token, "Cookie": reply.getheader("Set-Cookie").split(";")[0],
                "Content-Type": "application/x-www-form-urlencoded"}

    def run(self):
        connection = None
        n = 0
        while not self.stop_event.is_set() and time.monotonic() < self.deadline:
            n += 1
            connection = self.post(connection, n)
        if connection is not None:
            connection.close()

    def post(self, connection, n):
        """One row; the connection for the next (None once this one is done)."""
        start = time.monotonic()
        try:
            connection = connection or http.client.HTTPConnection("127.0.0.1", self.port,
                                                                  timeout=REQUEST_TIMEOUT)
            connection.request("POST", "/items", f"client={self.index}&n={n}", self.headers)
            reply = connection.getresponse()
            reply.read()
            self.outcomes.append((start, time.monotonic() - start, reply.status))
            if not reply.will_close:
                return connection
        except (OSError, http.client.HTTPException) as error:
            self.outcomes.append((start, time.monotonic() - start,
                                  f"{type(error).__name__}: {error}"))
            self.stop_event.wait(0.01)
        if connection is not None:
            connection.close()
        return None


def count_rows(pg_url):
    result = subprocess.run(["psql", pg_url, "-Atc", "SELECT count(*) FROM items"],
                            capture_output=True, text=True, check=True)
    return int(result.stdout.strip())


def file_size(path):
    return os.path.getsize(path) if path and os.path.exists(path) else 0


def new_lines(path, offset):
    if not path:
        return []
    with open(path, "rb") as file:
        file.seek(offset)
        return file.read().decode(errors="replace").splitlines()


def under_load(label, port, pg_url, options, procedure, error_log=None):
    """Runs `procedure(events)` between two settle periods of load; `events`
    gets (time, what) for each signal, for placing failures."""
    rows_before = count_rows(pg_url)
    log_offset = file_size(error_log)
    stop_event = threading.Event()
    deadline = time.monotonic() + LOAD_LIMIT
    clients = [Client(port, index, stop_event, deadline) for index in range(options.clients)]
    for client in clients:
        client.start()
    time.sleep(options.settle)
    events = []
    began = time.monotonic()
    notes = procedure(events)
    ended = time.monotonic()
    time.sleep(options.settle)
    stop_event.set()
    for client in clients:
        client.join(timeout=REQUEST_TIMEOUT + 5)
    outcomes = sorted(o for client in clients for o in client.outcomes)
    rows = count_rows(pg_url) - rows_before
    return report(label, outcomes, rows, (began, ended), notes, events,
                  new_lines(error_log, log_offset))


def percentile(values, share):
    if not values:
        return float("nan")
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(share * len(ordered)))]


def failure_kind(result):
    return f"HTTP {result}" if isinstance(result, int) else result


def print_failures_by_event(failures, events):
    """The failures after each signal (or start): how many, when, of what kind."""
    groups = collections.defaultdict(list)
    for failure in failures:
        before = [index for index, event in enumerate(events) if event[0] <= failure[0]]
        groups[before[-1] if before else None].append(failure)
    for index, group in sorted(groups.items(), key=lambda item: -1 if item[0] is None else item[0]):
        at, what = events[index] if index is not None else (group[0][0], "the load began")
        offsets = [(start - at) * 1000 for start, _, _ in group]
        kinds = collections.Counter(failure_kind(result) for _, _, result in group)
        print(f"    after {what}: {len(group)} failed, sent {min(offsets):+.1f} to "
              f"{max(offsets):+.1f} ms after it: "
              + ", ".join(f"{count} {kind}" for kind, count in kinds.most_common()))
        for start, seconds, result in group[:2]:
            print(f"      e.g. sent {(start - at) * 1000:+.1f} ms, failed {seconds * 1000:.1f} ms "
                  f"later: {failure_kind(result)}")


def print_nginx_errors(lines):
    """Refused connections, which nginx sends on to the next instance, as a
    count; every other error line as it is."""
    refused = [line for line in lines if "connect() failed (111" in line]
    if refused:
        print(f"    nginx error.log: {len(refused)} refused connections to an instance")
    others = [line for line in lines if line not in refused]
    for line in others[:8]:
        print(f"    nginx error.log: {line}")
    if len(others) > 8:
        print(f"    nginx error.log: ... {len(others) - 8} more")


def report(label, outcomes, rows, window, notes, events, nginx_errors):
    successes = sum(1 for _, _, r in outcomes if isinstance(r, int) and 200 <= r < 300)
    failures = [o for o in outcomes if not (isinstance(o[2], int) and 200 <= o[2] < 300)]
    during = [seconds for start, seconds, _ in outcomes if window[0] <= start <= window[1]]
    print(f"{label}:")
    print(f"  procedure: {window[1] - window[0]:.2f} s ({notes})")
    print(f"  requests {len(outcomes)}, 2xx {successes}, failed {len(failures)}")
    for kind, count in collections.Counter(failure_kind(o[2]) for o in failures).most_common():
        print(f"    {count:6} {kind}")
    print(f"  rows added {rows} {'=' if rows == successes else '!='} 2xx {successes}")
    print(f"  during the procedure: {len(during)} requests, p99 "
          f"{percentile(during, 0.99) * 1000:.1f} ms, max {max(during, default=0) * 1000:.1f} ms")
    print_failures_by_event(failures, events)
    print_nginx_errors(nginx_errors)
    return not failures and rows == successes


def rolling_restart(instances):
    def procedure(events):
        notes = []
        for instance in instances:
            events.append((time.monotonic(), f"SIGTERM :{instance.port}"))
            stopped, status = instance.terminate()
            began = time.monotonic()
            instance.start()
            events.append((time.monotonic(), f"start :{instance.port}"))
            if not instance.ready():
                notes.append(f":{instance.port} not ready: stopping here")
                break
            notes.append(f":{instance.port} stopped in {stopped:.2f} s (status {status}), "
                         f"ready {time.monotonic() - began:.2f} s later")
            time.sleep(NGINX_SETTLE)
        return "; ".join(notes)
    return procedure


def reloads(instances, pause):
    def procedure(events):
        notes = []
        for instance in instances:
            events.append((time.monotonic(), f"SIGHUP #{len(events) + 1} :{instance.port}"))
            seconds, outcome = instance.reload()
            notes.append(f":{instance.port} {outcome} in {seconds:.2f} s")
            time.sleep(pause)
        return "; ".join(notes)
    return procedure


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("halvix", nargs="?", default="build/release/halvix")
    parser.add_argument("--quick", action="store_true",
                        help="1 s of load around each procedure, 2 direct reloads")
    parser.add_argument("--clients", type=int, default=16)
    parser.add_argument("--settle", type=float, default=3.0,
                        help="seconds of load before and after")
    parser.add_argument("--reloads", type=int, default=5)
    options = parser.parse_args()
    if options.quick:
        options.settle, options.reloads = 1.0, 2
    for tool in ("nginx", "redis-server", "psql"):
        if not shutil.which(tool):
            sys.exit(f"{tool} is missing (scripts/install-deps.sh)")
    folder = tempfile.mkdtemp(prefix="halvix-rolling-bench-")
    cluster = Cluster(os.path.abspath(options.halvix), folder)
    try:
        redis_url = cluster.start_redis()
        pg_url = cluster.start_postgres()
        root = make_project(folder, redis_url, pg_url)
        for command in ("migrate", "build"):
            subprocess.run([cluster.halvix, command], cwd=root, check=True,
                           stdout=subprocess.DEVNULL)
        instances = [Instance(cluster, root, free_port()) for _ in range(3)]
        for instance in instances:
            instance.start()
            wait_for(instance.port, "/__halvix/health")
        balancer, error_log = start_nginx(cluster, instances)
        print(f"{options.clients} clients posting one row each request, "
              f"{options.settle:.0f} s of load before and after each procedure")
        results = [
            under_load("Rolling restart through nginx", balancer, pg_url, options,
                       rolling_restart(instances), error_log),
            under_load("Rolling reload through nginx", balancer, pg_url, options,
                       reloads(instances, NGINX_SETTLE), error_log),
            under_load(f"{options.reloads} reloads of one instance, clients direct",
                       instances[0].port, pg_url, options,
                       reloads([instances[0]] * options.reloads, 0)),
        ]
    finally:
        cluster.stop()
        shutil.rmtree(folder, ignore_errors=True)
    sys.exit(0 if all(results) else 1)


if __name__ == "__main__":
    main()
