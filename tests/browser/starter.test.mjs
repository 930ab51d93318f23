// The starter project in a real browser: home, docs, the contact form and
// a route with a parameter, clicked through in Debian's chromium.
// Usage: node starter.test.mjs <halvix> <screenshot dir> <folder holding node_modules>
import { mkdirSync } from "node:fs";
import { join, resolve } from "node:path";
import assert from "node:assert/strict";
import { withStarter } from "./harness.mjs";

const [halvix, screenshots, deps] = process.argv.slice(2, 5).map((path) => resolve(path));

await withStarter(halvix, deps, {}, async ({ base, page }) => {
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
});
