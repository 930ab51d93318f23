// The Express side of bench/servers_bench.py: the hello route and the same
// page as the Halvix project (layout, navigation partial, a loop of 50).
const express = require("express");
const app = express();
const items = Array.from({ length: 50 }, (_, i) => ({ name: `user${i}`, email: `u${i}@example.test` }));

const nav = () => '<nav><a href="/">Home</a> <a href="/docs">Docs</a></nav>\n';
const layout = (title, content) =>
  `<!doctype html>\n<html><head><title>${title}</title></head>\n<body>\n${nav()}${content}\n</body></html>\n`;
const page = () =>
  layout("Page", "<ul>\n" + items.map((item) => `<li>${item.name}: ${item.email}</li>\n`).join("") + "</ul>\n");

app.set("etag", false);
app.set("x-powered-by", false);
app.use((request, response, next) => {
  response.set("Connection", "close");
  next();
});
app.get("/hello/:name", (request, response) => response.send(`<h1>Hello ${request.params.name}</h1>`));
app.get("/page", (request, response) => response.send(page()));
app.listen(Number(process.argv[2]), "127.0.0.1");
