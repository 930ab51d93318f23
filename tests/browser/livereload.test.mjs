// Live reload in a real browser: a page of `halvix start` open in Debian's
// chromium and then, with no navigation by the test: an edited view shows
// up in the page; a broken route file puts its error over the page; the
// fix takes the error away.
// Usage: node livereload.test.mjs <halvix> <screenshot dir> <folder holding node_modules>
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join, resolve } from "node:path";
import assert from "node:assert/strict";
import { eventually, withStarter } from "./harness.mjs";

const [halvix, screenshots, deps] = process.argv.slice(2, 5).map((path) => resolve(path));

await withStarter(halvix, deps, {}, async ({ project, base, page, output }) => {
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
  assert.match(output.log, /Reload failed/);
  assert.match(output.log, /Reload complete/);
  console.log("live reload in chromium: an edited view, a failed reload's error, and its fix all passed");
});
