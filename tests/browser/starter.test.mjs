// The starter project in a real browser: `halvix create`, `halvix start` on a
// free loopback port, then Debian's chromium through playwright-core (no
// browser is ever downloaded).
// Usage: node starter.test.mjs <halvix> <screenshot dir> <folder holding node_modules>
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

async function waitForServer(base, limitMs) {
  const deadline = Date.now() + limitMs;
  while (Date.now() < deadline) {
    try {
      if ((await fetch(`${base}/hello/probe`)).ok) return;
    } catch {}
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`the starter did not answer at ${base}`);
}

const work = mkdtempSync(join(tmpdir(), "halvix-browser-"));
let server;
let context;
try {
  execFileSync(halvix, ["create", "starter"], { cwd: work });
  const project = join(work, "starter");
  const port = await freePort();
  const configFile = join(project, "halvix.config.json");
  const config = JSON.parse(readFileSync(configFile, "utf8"));
  writeFileSync(configFile, JSON.stringify({ ...config, port, open_browser: false }, null, 2));
  server = spawn(halvix, ["start"], { cwd: project, stdio: ["ignore", "pipe", "pipe"] });
  const base = `http://127.0.0.1:${port}`;
  await waitForServer(base, 15000);

  context = await chromium.launchPersistentContext(join(work, "profile"), {
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: BROWSER_FLAGS,
  });
  const page = context.pages()[0] ?? (await context.newPage());
  page.setDefaultTimeout(10000);

  // Home: the layout, the navigation partial and the style sheet in effect.
  await page.goto(`${base}/`);
  assert.equal(await page.title(), "Halvix");
  assert.equal(await page.textContent(".brand"), "Starter");
  assert.equal(await page.locator("nav.nav a").count(), 3);
  assert.equal(await page.textContent(".hero h1"), "Welcome to Halvix");
  const primary = await page.$eval(".button-primary", (e) => getComputedStyle(e).backgroundColor);
  assert.equal(primary, "rgb(22, 163, 74)");
  assert.equal(await page.$eval(".topbar", (e) => getComputedStyle(e).display), "flex");
  mkdirSync(screenshots, { recursive: true });
  await page.screenshot({ path: join(screenshots, "starter-home.png"), fullPage: true });

  // Docs through the navigation link.
  await page.click("nav.nav >> text=Docs");
  await page.waitForURL(`${base}/docs`);
  assert.equal(await page.locator(".docs-box").count(), 5);
  assert.equal(await page.textContent(".docs-box h3 >> nth=0"), "Getting Started");

  // The contact form: session cookie and CSRF token round-trip.
  await page.click("nav.nav >> text=Contact");
  await page.fill("input[name=name]", "Ada Lovelace");
  await page.fill("input[name=email]", "ada@example.test");
  await page.fill("textarea[name=message]", "Hello from chromium");
  await Promise.all([page.waitForNavigation(), page.click("button:has-text('Send')")]);
  const submission = await page.textContent(".submission-box");
  assert.match(submission, /Latest submission/);
  assert.match(submission, /Ada Lovelace/);
  assert.match(submission, /ada@example\.test/);
  assert.match(submission, /Hello from chromium/);

  await page.goto(`${base}/hello/ada`);
  assert.equal(await page.textContent("h1"), "Hello ada");
  console.log("starter in chromium: home, docs, contact form and /hello/ada all passed");
} finally {
  if (context) await context.close();
  if (server) server.kill("SIGINT");
  rmSync(work, { recursive: true, force: true });
}
