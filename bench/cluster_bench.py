#!/usr/bin/env python3
"""Several instances and shared state, all on 127.0.0.1 with servers this
script starts as its own children (redis-server, a PostgreSQL cluster made
with initdb, nginx), measured with wrk (keep-alive, 2 threads):

- the hello route through nginx to three `halvix serve` instances, next to
  nginx to one instance, at concurrency 64: requests/s and the 99th
  percentile;
- a route that reads one session value, with the memory driver and with
  the Redis driver: requests/s (the Redis driver makes two round trips to
  Redis per request: resume and read);
- a route that runs `db.query` for one row by primary key, against SQLite
  and against PostgreSQL over its Unix socket: requests/s and the time per
  request.

Rounds alternate the cases; the best of each is reported. A run with failed
or non-2xx requests stops the script with status 1.
Usage: bench/cluster_bench.py [path to halvix] [seconds per run] [rounds]"""
import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from servers_bench import free_port, stop, wait_for, write  # noqa: E402
from traffic_bench import ensure_tools, nginx_conf  # noqa: E402

NOBODY = 65534
halvix_path = "build/release/halvix"
# HALVIX_BENCH_WORKERS=8 sets worker_threads in every instance (the default
# is one per processor thread).
WORKERS = (f', "worker_threads": {os.environ["HALVIX_BENCH_WORKERS"]}'
           if os.environ.get("HALVIX_BENCH_WORKERS") else "")

APPLICATION = """const pg = postgres.open(config.database.url)
const lite = sqlite.open("storage/app.sqlite")

route "/hello/:name" { return "<h1>Hello " + params.name + "</h1>" }
route "/login" { session.set("user", "ada")
return "in" }
route "/whoami" { return session.get("user") }
route "/pg/:id" { return pg.query("SELECT id, title FROM notes WHERE id = ?", [int(params.id)]) }
route "/sqlite/:id" { return lite.query("SELECT id, title FROM notes WHERE id = ?", [int(params.id)]) }
"""
SCHEMA = "CREATE TABLE notes (id INTEGER PRIMARY KEY, title TEXT NOT NULL);"
SEED = "INSERT INTO notes (id, title) VALUES " + ", ".join(
    f"({i}, 'note {i}')" for i in range(1, 1001)) + ";"


def as_nobody():
    """For PostgreSQL, which refuses to run as root."""
    if os.geteuid() == 0:
        os.setgroups([])
        os.setgid(NOBODY)
        os.setuid(NOBODY)


def postgres_bin():
    found = sorted(glob.glob("/usr/lib/postgresql/*/bin/postgres"))
    if not found:
        sys.exit("PostgreSQL is not installed (scripts/install-deps.sh)")
    return os.path.dirname(found[-1])


def wait_until(check, limit=30.0):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if check():
            return True
        time.sleep(0.05)
    return False


class Cluster:
    """Every server of the benchmark, stopped at exit."""

    def __init__(self, halvix, folder):
        self.halvix = halvix
        self.folder = folder
        self.processes = []
        self.log = open(os.path.join(folder, "services.log"), "w")

    def spawn(self, command, cwd=None, unprivileged=False, log=None):
        """`log` is a file of the process's own, where its output is read."""
        process = subprocess.Popen(command, cwd=cwd, stdout=log or self.log, stderr=subprocess.STDOUT,
                                   preexec_fn=as_nobody if unprivileged else None)
        self.processes.append(process)
        return process

    def start_redis(self):
        port = free_port()
        self.spawn(["redis-server", "--port", str(port), "--bind", "127.0.0.1", "--save", "",
                    "--appendonly", "no"])
        wait_until(lambda: subprocess.run(["redis-cli", "-p", str(port), "ping"],
                                          capture_output=True, text=True).stdout.strip() == "PONG")
        return f"redis://127.0.0.1:{port}/0"

    def start_postgres(self):
        bin_dir = postgres_bin()
        home = os.path.join(self.folder, "postgres")
        os.makedirs(home)
        os.chmod(self.folder, 0o711)
        if os.geteuid() == 0:
            os.chown(home, NOBODY, NOBODY)
        data = os.path.join(home, "data")
        subprocess.run([f"{bin_dir}/initdb", "-D", data, "-U", "bench", "--auth=trust",
                        "--no-sync", "-E", "UTF8"], check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, preexec_fn=as_nobody)
        port = free_port()
        self.spawn([f"{bin_dir}/postgres", "-D", data, "-p", str(port), "-k", home,
                    "-c", "listen_addresses=", "-c", "fsync=off", "-c", "max_connections=100"],
                   unprivileged=True)
        url = f"postgresql://bench@/postgres?host={home}&port={port}"
        wait_until(lambda: subprocess.run(["psql", url, "-c", "SELECT 1"],
                                          capture_output=True).returncode == 0)
        return url

    def start_halvix(self, root, port):
        self.spawn([self.halvix, "serve", "--port", str(port)], cwd=root)
        wait_for(port, "/hello/x")
        return port

    def start_nginx(self, name, upstreams):
        """One nginx listening on a port per entry of `upstreams`."""
        prefix = os.path.join(self.folder, name)
        os.makedirs(prefix)
        ports = []
        servers = []
        blocks = []
        for index, instances in enumerate(upstreams):
            port = free_port()
            ports.append(port)
            members = "".join(f"server 127.0.0.1:{p}; " for p in instances)
            blocks.append(f"upstream u{index} {{ {members} keepalive 64; }}")
            servers.append((port, index))
        conf = nginx_conf(prefix, servers[0][0], "", http="\n    ".join(blocks))
        # One server block per upstream, keep-alive to the instances.
        extra = "".join(
            f"    server {{ listen 127.0.0.1:{port} backlog=4096; location / {{ proxy_pass "
            f"http://u{index}; proxy_http_version 1.1; proxy_set_header Connection \"\"; }} }}\n"
            for port, index in servers)
        conf = re.sub(r"    server \{.*?\n    \}\n", extra, conf, flags=re.S)
        path = os.path.join(prefix, "nginx.conf")
        write(path, conf)
        self.spawn(["nginx", "-p", prefix, "-c", path, "-e", os.path.join(prefix, "error.log"),
                    "-g", "daemon off;"])
        for port in ports:
            wait_for(port, "/hello/x")
        return ports

    def stop(self):
        for process in reversed(self.processes):
            stop(process)


def wrk(port, path, connections, seconds, cookie=None):
    command = ["wrk", "-t2", f"-c{connections}", f"-d{seconds}s", "--latency"]
    if cookie:
        command += ["-H", f"Cookie: {cookie}"]
    output = subprocess.run([*command, f"http://127.0.0.1:{port}{path}"],
                            capture_output=True, text=True).stdout
    rate = re.search(r"Requests/sec:\s+([\d.]+)", output)
    bad = re.search(r"Non-2xx or 3xx responses: (\d+)", output)
    errors = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)",
                       output)
    if not rate or bad or (errors and any(int(n) for n in errors.groups())):
        sys.exit(f"wrk reported failures for {path} on port {port}:\n{output}")
    p99 = re.search(r"^\s+99%\s+([\d.]+)(us|ms|s)", output, re.M)
    scale = {"us": 0.001, "ms": 1.0, "s": 1000.0}
    return float(rate.group(1)), float(p99.group(1)) * scale[p99.group(2)] if p99 else float("nan")


def project(folder, name, sessions, pg_url, migrate_into_sqlite):
    """A built project reading PostgreSQL at `pg_url`, whose migration made
    and filled the notes table there or in its own SQLite file."""
    root = os.path.join(folder, name)
    write(os.path.join(root, "app/main.hvx"), APPLICATION)
    write(os.path.join(root, "migrations/001_notes.sql"), SCHEMA + "\n" + SEED)
    os.makedirs(os.path.join(root, "views"), exist_ok=True)
    config = os.path.join(root, "halvix.config.json")
    database = "" if migrate_into_sqlite else f'"database": {{"url": "{pg_url}"}}, '
    write(config, "{%s\"sessions\": %s}" % (database, sessions))
    subprocess.run([halvix_path, "migrate"], cwd=root, check=True, stdout=subprocess.DEVNULL)
    write(config, '{"database": {"url": "%s"}, "sessions": %s%s}' % (pg_url, sessions, WORKERS))
    subprocess.run([halvix_path, "build"], cwd=root, check=True, stdout=subprocess.DEVNULL)
    return root


def login_cookie(port):
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/login", timeout=5) as response:
        return response.headers["Set-Cookie"].split(";")[0]


def main():
    global halvix_path
    halvix = halvix_path = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/release/halvix")
    seconds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    tools = ensure_tools()
    for tool in ("wrk", "nginx", "redis-server", "psql"):
        if not shutil.which(tool) and not tools.get(tool):
            sys.exit(f"{tool} is missing (scripts/install-deps.sh)")
    folder = tempfile.mkdtemp(prefix="halvix-cluster-bench-")
    cluster = Cluster(halvix, folder)
    try:
        redis_url = cluster.start_redis()
        pg_url = cluster.start_postgres()
        # The SQLite table in the memory project's own file, the PostgreSQL
        # one through the Redis project (the memory project reads it too).
        memory = project(folder, "memory", '{"driver": "memory"}', pg_url, True)
        shared = project(folder, "redis", '{"driver": "redis", "url": "%s"}' % redis_url, pg_url,
                         False)
        instances = [cluster.start_halvix(shared, free_port()) for _ in range(3)]
        solo = cluster.start_halvix(memory, free_port())
        three, one = cluster.start_nginx("nginx", [instances, [instances[0]]])
        cookies = {"memory": login_cookie(solo), "redis": login_cookie(instances[0])}

        best = {}

        def measure(label, port, path, cookie=None):
            rate, p99 = wrk(port, path, 64, seconds, cookie)
            if label not in best or rate > best[label][0]:
                best[label] = (rate, p99)

        for _ in range(rounds):
            measure("nginx -> 3 instances", three, "/hello/ann")
            measure("nginx -> 1 instance", one, "/hello/ann")
            measure("session read, memory", solo, "/whoami", cookies["memory"])
            measure("session read, redis", instances[0], "/whoami", cookies["redis"])
            measure("db.query by key, sqlite", solo, "/sqlite/500")
            measure("db.query by key, postgres", solo, "/pg/500")

        print(f"{'case':32} {'requests/s':>12} {'p99 ms':>8} {'us/request':>11}")
        for label, (rate, p99) in best.items():
            print(f"{label:32} {rate:12.0f} {p99:8.2f} {1e6 / rate:11.1f}")
        ratio = best["session read, redis"][0] / best["session read, memory"][0]
        print(f"Redis sessions: {ratio:.2f}x the memory driver's requests/s")
        scale = best["nginx -> 3 instances"][0] / best["nginx -> 1 instance"][0]
        print(f"Three instances: {scale:.2f}x one instance's requests/s through nginx "
              f"({os.cpu_count()} processor threads on this machine)")
    finally:
        cluster.stop()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
