// The Node.js side of bench/http_bench.sh, one request per connection:
// the fixed 20-byte page, or with "hello" the /hello/:name route's work.
const http = require("http");
const [port, mode] = [Number(process.argv[2]), process.argv[3]];
const fixed = "<p>Hello, bench</p>\n";

function body(url) {
  if (mode !== "hello") return fixed;
  const match = /^\/hello\/([^/?#]+)/.exec(url);
  return "<h1>Hello " + (match ? match[1] : "") + "</h1>";
}

http.createServer((request, response) => {
  const text = body(request.url);
  response.writeHead(200, {
    "Content-Type": "text/html; charset=utf-8",
    "Content-Length": Buffer.byteLength(text),
    "Connection": "close",
  });
  response.end(text);
}).listen(port, "127.0.0.1");
