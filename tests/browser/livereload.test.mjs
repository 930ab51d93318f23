// Live reload in a real browser: `halvix start` on a starter project, a
// page open in Debian's chromium, and then, with no navigation by the test:
// an edited view shows up in the page; a broken route file puts its error
// over the page; the fix takes the error away.
// Usage: node livereload.test.mjs <halvix> <screenshot dir> <folder holding node_modules>
import { createRequire } from "node:module";
import { spawn, execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, writeFileSync, mkdirSync, rmSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import assert from "node:assert/strict";

const [halvix, screenshots, deps] = process.argv.slice(2, 5).map((path) => resolve(path));
const { chromium } = createRequire(join(deps, "package.json"))("playwright-core");
const BROWSER_FLAGS = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
  "--disable-component-update", "--no-first-run"];

function freePort() {
  return new Promise((done) => {
    const probe = createServer().listen(0, "127.0.0.1", () => {
      const { port } = probe.address();
      probe.close(() => done(port));
    });
  });
}

// Polls `check` until it returns true; a check that throws (the page is
// reloading under it) counts as not yet.
async function eventually(what, check, limitMs = 15000) {
  const deadline = Date.now() + limitMs;
  while (Date.now() < deadline) {
    try {
      if (await check()) return;
    } catch {}
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`timed out waiting: ${what}`);
}

const work = mkdtempSync(join(tmpdir(), "halvix-live-"));
let server;
let exited;
let context;
try {
  execFileSync(halvix, ["create", "starter"], { cwd: work });
  const project = join(work, "starter");
  const port = await freePort();
  const configFile = join(project, "halvix.config.json");
  const config = JSON.parse(readFileSync(configFile, "utf8"));
  writeFileSync(configFile, JSON.stringify({ ...config, port, open_browser: false }, null, 2));
  server = spawn(halvix, ["start"], { cwd: project, stdio: ["ignore", "pipe", "pipe"] });
  exited = new Promise((done) => server.on("exit", (code) => done(code)));
  let log = "";
  server.stdout.on("data", (chunk) => { log += chunk; });
  const base = `http://127.0.0.1:${port}`;
  await eventually("the server", async () => (await fetch(`${base}/hello/probe`)).ok);

  context = await chromium.launchPersistentContext(join(work, "profile"), {
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: BROWSER_FLAGS,
  });
  const page = context.pages()[0] ?? (await context.newPage());
  page.setDefaultTimeout(2000);
  await page.goto(`${base}/`);
  assert.equal(await page.textContent(".hero h1"), "Welcome to Halvix");

  // An edited view: the open page shows it by itself.
  const view = join(project, "views", "index.hvx");
  const original = readFileSync(view, "utf8");
  writeFileSync(view, original.replace("<h1>{{ site.title }}</h1>", "<h1>Edited live</h1>"));
  await eventually("the edited view in the page",
    async () => (await page.textContent(".hero h1")) === "Edited live");

  // A broken route file: the error over the page, which the server keeps.
  const main = join(project, "app", "main.hvx");
  const source = readFileSync(main, "utf8");
  writeFileSync(main, source + '\nroute "/broken" { return = }\n');
  await eventually("the error over the page", async () =>
    (await page.textContent("#halvix-reload-error")).includes("Expected expression."));
  const shown = await page.textContent("#halvix-reload-error");
  assert.match(shown, /Reload failed/);
  assert.match(shown, /app\/main\.hvx/);
  assert.equal(await page.textContent(".hero h1"), "Edited live");
  mkdirSync(screenshots, { recursive: true });
  await page.screenshot({ path: join(screenshots, "live-reload-error.png") });

  // The fix: the error goes.
  writeFileSync(main, source);
  await eventually("the error gone", async () =>
    (await page.locator("#halvix-reload-error").count()) === 0 &&
    (await page.textContent(".hero h1")) === "Edited live");
  assert.match(log, /Reload failed/);
  assert.match(log, /Reload complete/);
  console.log("live reload in chromium: an edited view, a failed reload's error, and its fix all passed");
} finally {
  if (context) await context.close().catch(() => {});
  if (server) {
    server.kill("SIGINT");
    const code = await Promise.race([exited, new Promise((r) => setTimeout(() => r("timeout"), 15000))]);
    if (code !== 0) {
      if (code === "timeout") server.kill("SIGKILL");
      process.exitCode = 1;
      console.error(`halvix start ended with ${code} after SIGINT`);
    }
  }
  rmSync(work, { recursive: true, force: true });
}
