// The plain Node.js http side of bench/servers_bench.py and
// bench/traffic_bench.py: the same hello route and page as
// express_server.js, one request per connection unless the second argument
// is "keep-alive".
const http = require("http");
const items = Array.from({ length: 50 }, (_, i) => ({ name: `user${i}`, email: `u${i}@example.test` }));

const nav = '<nav><a href="/">Home</a> <a href="/docs">Docs</a></nav>\n';
function page() {
  const rows = items.map((item) => `<li>${item.name}: ${item.email}</li>\n`).join("");
  return `<!doctype html>\n<html><head><title>Page</title></head>\n<body>\n${nav}<ul>\n${rows}</ul>\n\n</body></html>\n`;
}

const keepAlive = process.argv[3] === "keep-alive";

http.createServer((request, response) => {
  const hello = /^\/hello\/([^/?#]+)/.exec(request.url);
  const text = hello ? `<h1>Hello ${hello[1]}</h1>` : page();
  const headers = {
    "Content-Type": "text/html; charset=utf-8",
    "Content-Length": Buffer.byteLength(text),
  };
  if (!keepAlive) headers["Connection"] = "close";
  response.writeHead(200, headers);
  response.end(text);
}).listen(Number(process.argv[2]), "127.0.0.1");
