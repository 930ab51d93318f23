#!/usr/bin/env python3
"""What a test suite costs `halvix test`: one file of 100 tests against a
project with a migration, each test making two requests through the
in-process client: a POST of a form (routing, session, CSRF token, a
database insert) and a GET of a page-sized list built from the database.
Prints the fastest of several runs of the whole command (loading the
project, migrating its fresh database, running the tests, removing the
database) and fails when it passes the 1 s goal.

Usage: bench/test_runner_bench.py [path to halvix]"""
import os
import subprocess
import sys
import tempfile
import time

TESTS = 100
ROUNDS = 5
GOAL_SECONDS = 1.0

ROUTES = """const db = sqlite.open(config.database.path)
func page(title, rows) {
  let text = "<h1>" + escape(title) + "</h1><ul>"
  loop (row in rows) { text += "<li>" + escape(row.name) + "</li>" }
  return text + "</ul>"
}
route "/items" { return page("Items", db.query("SELECT name FROM items ORDER BY rowid DESC LIMIT 50")) }
route "/items" method POST {
  db.exec("INSERT INTO items (name) VALUES (?)", [request.form("name")])
  return redirect("/items")
}
"""

MIGRATION = "CREATE TABLE items (name TEXT NOT NULL);"

HEADER = ""

TEST = """test "item {n}" {{
  expect_equal(client.post("/items", {{form: {{name: "item {n}"}}}}).status, 302)
  expect(contains(client.get("/items").body, "<li>item {n}</li>"))
}}
"""


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as out:
        out.write(text)


def make_project(root):
    write(os.path.join(root, "app", "main.hvx"), ROUTES)
    os.makedirs(os.path.join(root, "views"), exist_ok=True)
    write(os.path.join(root, "migrations", "001_items.sql"), MIGRATION)
    suite = HEADER + "".join(TEST.format(n=n) for n in range(TESTS))
    write(os.path.join(root, "tests", "items_test.hvx"), suite)


def run_once(halvix, root):
    started = time.perf_counter()
    result = subprocess.run([halvix, "test"], cwd=root, capture_output=True, text=True,
                            timeout=60, check=False)
    elapsed = time.perf_counter() - started
    if result.returncode != 0 or not result.stdout.endswith(f"{TESTS} passed, 0 failed\n"):
        sys.exit(f"halvix test failed ({result.returncode}):\n{result.stdout[-2000:]}")
    return elapsed


def main():
    halvix = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/release/halvix")
    with tempfile.TemporaryDirectory() as root:
        make_project(root)
        fastest = min(run_once(halvix, root) for _ in range(ROUNDS))
    print(f"{TESTS} tests, two requests each: {fastest * 1000:.0f} ms "
          f"(goal under {GOAL_SECONDS * 1000:.0f} ms)")
    if fastest >= GOAL_SECONDS:
        sys.exit(1)


if __name__ == "__main__":
    main()
