// What the browser tests share: a starter project served by `halvix start`
// on a loopback port the system picks, Debian's chromium through playwright-core (no
// browser is ever downloaded), and waits that are bounded.
import { createRequire } from "node:module";
import { spawn, execFileSync } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, writeFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

// Nothing but the page on loopback: a closed network refuses chromium's own
// connections. (Playwright adds --no-sandbox itself.)
const BROWSER_FLAGS = ["--headless", "--disable-gpu", "--disable-quic", "--disable-background-networking",
  "--disable-component-update", "--disable-sync", "--no-first-run"];

// The chromium that CHROMIUM names, else the first on PATH.
function chromiumPath() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const dir of (process.env.PATH ?? "").split(":")) {
    const candidate = join(dir, "chromium");
    if (dir && existsSync(candidate)) return candidate;
  }
  throw new Error("chromium is not on PATH; set CHROMIUM to its path");
}

// Polls `check` until it returns true; a check that throws (a page
// reloading under it, a server not up yet) counts as not yet.
export async function eventually(what, check, limitMs = 15000) {
  const deadline = Date.now() + limitMs;
  while (Date.now() < deadline) {
    try {
      if (await check()) return;
    } catch {}
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`timed out waiting: ${what}`);
}

// Runs `body({project, base, page, log})` against a fresh starter project
// under `halvix start` (with `settings` added to its configuration) in a
// new chromium profile; then closes the browser, stops the server with
// SIGINT and fails unless it exits with status 0, and removes the folder.
export async function withStarter(halvix, deps, settings, body) {
  const { chromium } = createRequire(join(deps, "package.json"))("playwright-core");
  const work = mkdtempSync(join(tmpdir(), "halvix-browser-"));
  let server;
  let exited;
  let context;
  try {
    execFileSync(halvix, ["create", "starter"], { cwd: work });
    const project = join(work, "starter");
    const configFile = join(project, "halvix.config.json");
    const config = JSON.parse(readFileSync(configFile, "utf8"));
    writeFileSync(configFile, JSON.stringify({ ...config, ...settings, open_browser: false }, null, 2));
    // Port 0: the system picks a free port, which the "Running at" line names.
    server = spawn(halvix, ["start", "--port", "0"], { cwd: project, stdio: ["ignore", "pipe", "pipe"] });
    exited = new Promise((done) => server.on("exit", (code) => done(code)));
    const output = { log: "" };
    server.stdout.on("data", (chunk) => { output.log += chunk; });
    let port;
    await eventually("the Running at line", () => {
      port = /Running at: http:\/\/[^\n]*:(\d+)\n/.exec(output.log)?.[1];
      return port !== undefined;
    });
    const base = `http://127.0.0.1:${port}`;
    await eventually(`the starter at ${base}`, async () => (await fetch(`${base}/hello/probe`)).ok);
    context = await chromium.launchPersistentContext(join(work, "profile"), {
      executablePath: chromiumPath(),
      headless: true,
      args: BROWSER_FLAGS,
    });
    const page = context.pages()[0] ?? (await context.newPage());
    await body({ project, base, page, output });
  } finally {
    if (context) await context.close().catch(() => {});
    if (server) {
      server.kill("SIGINT");
      const code = await Promise.race([exited, new Promise((r) => setTimeout(() => r("no exit"), 15000))]);
      if (code === "no exit") server.kill("SIGKILL");
      if (code !== 0) {
        process.exitCode = 1;
        console.error(`halvix start ended with ${code} after SIGINT`);
      }
    }
    rmSync(work, { recursive: true, force: true });
  }
}
