// The Node.js side of bench/http_bench.sh: the same 20 bytes, one request
// per connection.
const http = require("http");
const body = "<p>Hello, bench</p>\n";
http.createServer((request, response) => {
  response.writeHead(200, {
    "Content-Type": "text/html; charset=utf-8",
    "Content-Length": Buffer.byteLength(body),
    "Connection": "close",
  });
  response.end(body);
}).listen(Number(process.argv[2]), "127.0.0.1");
