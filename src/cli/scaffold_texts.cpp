// The starter project that `halvix create` writes: every file byte for byte.
// "@DISPLAY@" stands for the display name and "@ESCAPED@" for the display
// name escaped for a string literal.
#include "cli/scaffold_texts.hpp"

namespace halvix::scaffold {

// app/main.hvx
const char* const kMainScript = R"text(const site = {
  project_name: "@ESCAPED@",
  framework_name: "Halvix",
  title: "Welcome to Halvix",
  subtitle: "Build web apps without JavaScript",
  description: "A server-side frontend framework with its own language"
}

const docs_sections = [
  { title: "Getting Started", body: "Open app/main.hvx to define routes and views/index.hvx to shape your first screen." },
  { title: "Routing", body: "Use route \"/path\" { ... } for GET or route \"/path\" method POST { ... }." },
  { title: "Templates", body: "Render templates with view(), add {{ values }}, {% if %}, {% for %}, extend, section, and include." },
  { title: "Database", body: "Open SQLite with sqlite.open() and read rows back as arrays of objects." },
  { title: "CLI", body: "Use halvix start for dev mode, halvix build for production output, and halvix serve to run the build." }
]

route "/" {
return view("index.hvx", {
  title: site.framework_name,
  site: site
})
}

route "/docs" {
return view("docs.hvx", {
  title: "Documentation",
  site: site,
  sections: docs_sections
})
}

route "/contact" {
return view("contact.hvx", {
  title: "Contact",
  site: site,
  csrf: request.csrf(),
  submitted: false,
  name: "",
  email: "",
  message: ""
})
}

route "/contact" method POST {
return view("contact.hvx", {
  title: "Contact",
  site: site,
  csrf: request.csrf(),
  submitted: true,
  name: request.form("name"),
  email: request.form("email"),
  message: request.form("message")
})
}

route "/hello/:name" {
return status(200, "<h1>Hello " + escape(params.name) + "</h1>")
}
)text";

// views/layout.hvx
const char* const kLayout = R"text(<!DOCTYPE html>
<html lang="en">
<head>
  <meta charset="utf-8">
  <meta name="viewport" content="width=device-width, initial-scale=1">
  <title>{{ title }}</title>
  <link rel="stylesheet" href="/style.css">
</head>
<body>
  <div class="shell">
    <header class="topbar">
      <a class="brand" href="/">@ESCAPED@</a>
      include "partials/nav.hvx"
    </header>
    <main class="frame">
      {{ content }}
    </main>
  </div>
</body>
</html>
)text";

// views/index.hvx
const char* const kIndexPage = R"text(extend "layout.hvx"

section content {
<section class="hero">
  <div class="eyebrow">Developer-ready runtime</div>
  <h1>{{ site.title }}</h1>
  <p>{{ site.subtitle }}</p>
  <p class="hero-copy">{{ site.description }}</p>

  <div class="actions">
    <a class="button button-primary" href="/docs">Documentation</a>
    <a class="button" href="/contact">Example Form</a>
  </div>

  <div class="box-grid">
    <article class="box">
      <span class="box-label">Route</span>
      <code>route "/hello/:name"</code>
    </article>
    <article class="box">
      <span class="box-label">Template</span>
      <code>include "partials/nav.hvx"</code>
    </article>
    <article class="box">
      <span class="box-label">Build</span>
      <code>halvix build</code>
    </article>
  </div>
</section>
}
)text";

// views/docs.hvx
const char* const kDocsPage = R"text(extend "layout.hvx"

section content {
<section class="docs-grid">
  <aside class="docs-sidebar">
    <h2>Halvix Docs</h2>
    <p>Core topics for your first app.</p>
  </aside>

  <div class="docs-content">
    {% for section in sections %}
    <article class="box docs-box">
      <h3>{{ section.title }}</h3>
      <p>{{ section.body }}</p>
    </article>
    {% end %}
  </div>
</section>
}
)text";

// views/contact.hvx
const char* const kContactPage = R"text(extend "layout.hvx"

section content {
<section class="form-shell">
  <div class="form-intro">
    <div class="eyebrow">Example form</div>
    <h1>Contact Route</h1>
    <p>Submit this form to see POST handling inside your Halvix starter.</p>
  </div>

  <form class="contact-form" method="POST" action="/contact">
    <input type="hidden" name="_csrf" value="{{ csrf }}">
    <label>
      <span>Name</span>
      <input type="text" name="name" placeholder="Your name">
    </label>
    <label>
      <span>Email</span>
      <input type="email" name="email" placeholder="Your email">
    </label>
    <label>
      <span>Message</span>
      <textarea name="message" placeholder="Tell us what you are building"></textarea>
    </label>
    <button class="button button-primary" type="submit">Send</button>
  </form>

  {% if submitted %}
  <article class="box submission-box">
    <h2>Latest submission</h2>
    <p><strong>Name:</strong> {{ name }}</p>
    <p><strong>Email:</strong> {{ email }}</p>
    <p><strong>Message:</strong> {{ message }}</p>
  </article>
  {% end %}
</section>
}
)text";

// views/partials/nav.hvx
const char* const kNavPartial = R"text(<nav class="nav">
  <a href="/">Home</a>
  <a href="/docs">Docs</a>
  <a href="/contact">Contact</a>
</nav>
)text";

// halvix.config.json
const char* const kConfiguration = R"text({
  "port": 3000,
  "env": "dev",
  "name": "@ESCAPED@",
  "worker_threads": 4,
  "max_queue_size": 64,
  "max_template_cache_size": 256,
  "max_fragment_cache_size": 512,
  "session_ttl": 3600,
  "max_session_count": 4096,
  "performance_metrics": false,
  "database": {
    "path": "storage/app.sqlite"
  },
  "packages": [],
  "open_browser": true,
  "autoescape": true
}
)text";

// README.md
const char* const kReadme = R"text(# @DISPLAY@

Generated with Halvix.

## Routes

- `/` welcome page
- `/docs` documentation page
- `/contact` example GET/POST form
- `/hello/:name` route parameter example

## Structure

- `app/` route definitions
- `views/` layout, docs, and page templates
- `public/` static styling assets
- `migrations/` SQL migrations for `halvix migrate`
- `packages/` locally installed reusable packages
- `storage/` runtime database files
- `tests/` tests run by `halvix test`
- `scripts/` scripts for `halvix run`, such as the seeder
- `halvix.config.json` project configuration

## Development

```powershell
halvix start
```

## Production

```powershell
halvix build
halvix serve
```

## Database

```powershell
halvix make:migration create_users
halvix migrate
halvix run scripts/seed.hvx
```
)text";

} // namespace halvix::scaffold

namespace halvix::scaffold {

// public/style.css
const char* const kStyleSheet = R"text(:root {
  color-scheme: light;
  --page: #ffffff;
  --soft: #f1f8f3;
  --text: #1e293b;
  --muted: #64748b;
  --line: rgba(30, 41, 59, 0.12);
  --line-strong: rgba(30, 41, 59, 0.2);
  --accent: #16a34a;
  --accent-dark: #15803d;
  --accent-soft: rgba(22, 163, 74, 0.12);
  --radius: 18px;
  --shadow: 0 18px 40px rgba(15, 23, 42, 0.08);
}

*,
*::before,
*::after {
  box-sizing: border-box;
}

html,
body {
  margin: 0;
  padding: 0;
}

body {
  min-height: 100vh;
  font-family: system-ui, -apple-system, "Segoe UI", Roboto, "Helvetica Neue", Arial, sans-serif;
  font-size: 16px;
  line-height: 1.6;
  color: var(--text);
  background: linear-gradient(180deg, var(--page) 0%, var(--soft) 100%);
}

code {
  font-family: ui-monospace, SFMono-Regular, Menlo, Consolas, "Liberation Mono", monospace;
  font-size: 0.9em;
}

a {
  color: inherit;
}

.shell {
  display: grid;
  gap: 28px;
  width: 100%;
  max-width: 1080px;
  margin: 0 auto;
  padding: 32px 24px 64px;
}

.topbar {
  display: flex;
  align-items: center;
  justify-content: space-between;
  gap: 16px;
  padding: 14px 20px;
  background: var(--page);
  border: 1px solid var(--line);
  border-radius: var(--radius);
  box-shadow: var(--shadow);
}

.brand {
  font-weight: 700;
  font-size: 1.1rem;
  letter-spacing: -0.01em;
  text-decoration: none;
}

.nav {
  display: flex;
  gap: 6px;
}

.nav a {
  padding: 6px 14px;
  border-radius: 999px;
  color: var(--muted);
  text-decoration: none;
  transition: background 0.15s ease, color 0.15s ease;
}

.nav a:hover {
  color: var(--accent-dark);
  background: var(--accent-soft);
}

.frame {
  display: block;
}

.hero,
.docs-grid,
.form-shell {
  padding: 40px;
  background: var(--page);
  border: 1px solid var(--line);
  border-radius: var(--radius);
  box-shadow: var(--shadow);
}

.hero h1,
.form-intro h1 {
  margin: 8px 0 12px;
  font-size: clamp(2rem, 4vw, 2.8rem);
  line-height: 1.15;
  letter-spacing: -0.02em;
}

.eyebrow {
  display: inline-block;
  padding: 4px 12px;
  border-radius: 999px;
  font-size: 0.8rem;
  font-weight: 600;
  letter-spacing: 0.04em;
  text-transform: uppercase;
  color: var(--accent-dark);
  background: var(--accent-soft);
}

.hero-copy {
  max-width: 640px;
  color: var(--muted);
}

.actions {
  display: flex;
  flex-wrap: wrap;
  gap: 12px;
  margin: 28px 0 32px;
}

.button {
  display: inline-flex;
  align-items: center;
  justify-content: center;
  padding: 10px 20px;
  border: 1px solid var(--line-strong);
  border-radius: 999px;
  font: inherit;
  font-weight: 600;
  color: var(--text);
  background: var(--page);
  text-decoration: none;
  cursor: pointer;
  transition: background 0.15s ease, border-color 0.15s ease, transform 0.15s ease;
}

.button:hover {
  border-color: var(--accent);
  transform: translateY(-1px);
}

.button-primary {
  color: #ffffff;
  background: var(--accent);
  border-color: var(--accent);
}

.button-primary:hover {
  background: var(--accent-dark);
  border-color: var(--accent-dark);
}

.box-grid {
  display: grid;
  grid-template-columns: repeat(3, minmax(0, 1fr));
  gap: 16px;
}

.box {
  padding: 20px;
  background: var(--soft);
  border: 1px solid var(--line);
  border-radius: 14px;
}

.box-label {
  display: block;
  margin-bottom: 6px;
  font-size: 0.8rem;
  font-weight: 600;
  text-transform: uppercase;
  letter-spacing: 0.04em;
  color: var(--muted);
}

.docs-grid {
  display: grid;
  grid-template-columns: 240px minmax(0, 1fr);
  gap: 32px;
}

.docs-sidebar {
  padding-right: 24px;
  border-right: 1px solid var(--line);
}

.docs-sidebar h2 {
  margin: 0 0 8px;
}

.docs-sidebar p {
  margin: 0;
  color: var(--muted);
}

.docs-content {
  display: grid;
  gap: 16px;
}

.docs-box h3 {
  margin: 0 0 6px;
}

.docs-box p {
  margin: 0;
  color: var(--muted);
}

.form-intro {
  margin-bottom: 24px;
}

.form-intro p {
  margin: 0;
  color: var(--muted);
}

.contact-form {
  display: grid;
  gap: 16px;
  max-width: 560px;
}

.contact-form label {
  display: grid;
  gap: 6px;
}

.contact-form span {
  font-weight: 600;
}

.contact-form input,
.contact-form textarea {
  width: 100%;
  padding: 10px 14px;
  border: 1px solid var(--line-strong);
  border-radius: 12px;
  font: inherit;
  color: var(--text);
  background: var(--page);
}

.contact-form input:focus,
.contact-form textarea:focus {
  outline: none;
  border-color: var(--accent);
  box-shadow: 0 0 0 3px var(--accent-soft);
}

.contact-form textarea {
  min-height: 120px;
  resize: vertical;
}

.contact-form .button {
  justify-self: start;
}

.submission-box {
  margin-top: 28px;
  border-color: var(--accent);
  background: var(--accent-soft);
}

.submission-box h2 {
  margin: 0 0 8px;
  font-size: 1.2rem;
}

.submission-box p {
  margin: 4px 0;
}

@media (max-width: 860px) {
  .docs-grid,
  .box-grid {
    grid-template-columns: minmax(0, 1fr);
  }

  .docs-sidebar {
    padding: 0 0 20px;
    border-right: none;
    border-bottom: 1px solid var(--line);
  }
}

@media (max-width: 640px) {
  .shell {
    padding: 16px 12px 40px;
    gap: 18px;
  }

  .topbar {
    flex-direction: column;
    align-items: flex-start;
  }

  .nav {
    flex-wrap: wrap;
  }

  .hero,
  .docs-grid,
  .form-shell {
    padding: 24px 18px;
  }

  .actions {
    flex-direction: column;
    align-items: stretch;
  }
}
)text";

// tests/app_test.hvx
const char* const kAppTest = R"text(test "the home page welcomes the visitor" {
  const page = client.get("/")
  expect_equal(page.status, 200)
  expect(contains(page.body, "<h1>Welcome to Halvix</h1>"))
}

test "the greeting escapes the name" {
  const page = client.get("/hello/<script>")
  expect_equal(page.body, "<h1>Hello &lt;script&gt;</h1>")
}

test "the contact form shows what was sent" {
  const page = client.post("/contact", {form: {name: "Ada", email: "ada@example.com", message: "Hello"}})
  expect_equal(page.status, 200)
  expect(contains(page.body, "<strong>Name:</strong> Ada"))
}

test "the contact form is refused without its token" {
  const page = client.post("/contact", {form: {name: "Mallory"}, csrf: false})
  expect_equal(page.status, 403)
}

test "the site has its name" {
  expect_equal(site.project_name, "@ESCAPED@")
}

test "the database has the migrations applied" {
  const db = sqlite.open(config.database.path)
  const tables = db.query("SELECT name FROM sqlite_master WHERE name = 'halvix_migrations'")
  expect_equal(len(tables), 1)
}
)text";

// scripts/seed.hvx
const char* const kSeedScript = R"text(// Fills the database with sample rows: halvix run scripts/seed.hvx
// Running it again adds nothing. A project's tables come from migrations/;
// the starter has none, so this script makes the one it fills.
const db = sqlite.open(config.database.path)
db.exec("CREATE TABLE IF NOT EXISTS greetings (name TEXT PRIMARY KEY, message TEXT NOT NULL)")

const greetings = [
  { name: "Ada", message: "Hello from the seed script" },
  { name: "Grace", message: "Scripts see config, sqlite and the standard library" },
  { name: "Linus", message: "Run me again: nothing is added twice" }
]

let added = 0
loop (greeting in greetings) {
  added += db.exec("INSERT OR IGNORE INTO greetings (name, message) VALUES (:name, :message)", greeting)
}
const total = db.scalar("SELECT count(*) FROM greetings")
print("Seeded " + added + " greetings into " + config.database.path + " (" + total + " in all)")
)text";

} // namespace halvix::scaffold
