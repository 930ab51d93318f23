#include "server/http_request.hpp"
#include "server/request_content.hpp"
#include "server/request_reader.hpp"
#include "server/uploads.hpp"

#include "support/script.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <fstream>

namespace halvix::server {
namespace {

namespace fs = std::filesystem;
using test::errorOf;

// A request of `head` with a Host header and, for a body, its length.
HttpRequest parse(const std::string& head, const std::string& body = "") {
    // The length is added only for a body, so a request without one carries just the headers of
    // `head` and the Host header, which comes after them. Tests that count headers have to include
    // it.
    const std::string length =
        body.empty() ? "" : "\r\nContent-Length: " + std::to_string(body.size());
    return parseHttpRequest(head + "\r\nHost: t" + length + "\r\n\r\n" + body);
}

// The target is kept as sent, fragment included, while the path ends at the first "?" or "#" and
// becomes "/" when nothing is left. Percent escapes in the path are not decoded, the method is put
// in upper case, and several spaces may separate the parts.
TEST(HttpRequestParsing, RequestLineAndPath) {
    const struct {
        std::string_view line;
        std::string_view method, target, path, version;
    } cases[] = {
        {"get /a?x=1#frag HTTP/1.1", "GET", "/a?x=1#frag", "/a", "HTTP/1.1"},
        {"GET ?x=1 HTTP/1.1", "GET", "?x=1", "/", "HTTP/1.1"},
        {"GET /%7Euser HTTP/1.1", "GET", "/%7Euser", "/%7Euser", "HTTP/1.1"},
        {"PoSt  /form   HTTP/1.0", "POST", "/form", "/form", "HTTP/1.0"},
        {"GET #top HTTP/1.1", "GET", "#top", "/", "HTTP/1.1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const HttpRequest request = parse(std::string(c.line));
        EXPECT_EQ(request.method, c.method);
        EXPECT_EQ(request.target, c.target);
        EXPECT_EQ(request.path, c.path);
        EXPECT_EQ(request.version, c.version);
    }
    // The fragment must not leak into the last query value, so x is "1" and not "1#frag".
    EXPECT_EQ(parse("get /a?x=1#frag HTTP/1.1").query.at("x"), "1");
}

TEST(HttpRequestParsing, Errors) {
    const struct {
        std::string text;
        std::string expected;
    } cases[] = {
        {"GET / HTTP/1.1\r\nHost: x\r\n", "Malformed HTTP request."},
        {"", "Malformed HTTP request."},
        {"\r\n\r\n", "Malformed HTTP request."}, // empty lines, then no request
        {"GET /\r\n\r\n", "Malformed HTTP request line."},
        {"GET / HTTP/1.1 extra\r\nHost: x\r\n\r\n", "Malformed HTTP request line."},
        {"GET / X\r\n\r\n", "Only HTTP/1.0 and HTTP/1.1 are supported."},
        {"GET / HTTP/1.1\r\n\r\n", "An HTTP/1.1 request must carry a Host header."},
        {"GET / HTTP/1.1\r\nHost: x\r\nNoColon\r\n\r\n", "Malformed HTTP header."},
        {"GET /?x=%zz HTTP/1.1\r\nHost: x\r\n\r\n", "stoi"},
        {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nab",
         "The request body ended before its Content-Length."},
        {"POST / HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data\r\n"
         "Content-Length: 1\r\n\r\nx",
         "multipart/form-data request is missing a boundary."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Both steps run inside the call, because the missing boundary is noticed only when the
        // form is parsed, whereas the other rows are refused while the request is read.
        EXPECT_EQ(errorOf([&] { (void)parseFormBody(parseHttpRequest(c.text)); }), c.expected);
    }
}

TEST(HttpRequestParsing, Headers) {
    const HttpRequest request =
        parse("GET / HTTP/1.1\r\nX-Token:abc\r\nX-Spaced:    abc \r\nCookie: a=1\r\ncookie: b=2");
    // The five are X-Token, X-Spaced, the two cookie lines and the Host header that parse() adds.
    // Repeated headers stay separate entries.
    ASSERT_EQ(request.headers.size(), 5U);
    EXPECT_EQ(request.headers[0], (std::pair<std::string, std::string>{"x-token", "abc"}));
    // Only one space after the colon is removed: four were sent before "abc", and three remain,
    // along with the one behind it.
    EXPECT_EQ(request.headers[1].second, "   abc ");
    // Names are stored in lower case, and the first of several equal names is found. A missing
    // header gives an empty text, so this call cannot tell it from an empty one.
    EXPECT_EQ(findHeader(request, "cookie"), "a=1");
    EXPECT_EQ(findHeader(request, "missing"), "");
}

TEST(HttpRequestParsing, UrlDecoding) {
    // One text covers several rules: the last "a" wins, "b" without "=" is an empty value, the
    // empty piece between the two "&" is dropped, and an encoded byte-order mark before a name is
    // removed. That leaves a, b, c, key and e.
    const FieldMap fields = parseUrlEncoded("a=1&a=2&b&&c=%41+b&%EF%BB%BFkey=v&e=");
    EXPECT_EQ(fields.at("a"), "2");
    EXPECT_EQ(fields.at("b"), "");
    EXPECT_EQ(fields.at("c"), "A b");
    EXPECT_EQ(fields.at("key"), "v");
    EXPECT_EQ(fields.at("e"), "");
    EXPECT_EQ(fields.size(), 5U);
    // A percent sign with fewer than two characters after it stays as text, so "x%4" is unchanged,
    // while "%41%42" becomes "AB" and a plus sign becomes a space.
    const struct {
        std::string_view text;
        std::string expected;
    } decodes[] = {
        {"x%4", "x%4"}, {"%4z", "\x04"},   {"%41%42", "AB"}, {"%", "%"},
        {"a+b", "a b"}, {"% 9x", "\x09x"}, {"%-1", "\xFF"},  {"%2", "%2"},
    };
    for (const auto& c : decodes) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(urlDecode(c.text), c.expected);
    }
    EXPECT_EQ(errorOf([] { (void)urlDecode("%zz"); }), "stoi");
}

TEST(HttpRequestParsing, UrlEncodedAndJsonBodies) {
    const std::string form = "POST / HTTP/1.1\r\nContent-Type: ";
    EXPECT_EQ(
        parseFormBody(parse(form + "application/x-www-form-urlencoded; charset=UTF-8", "name=A+b"))
            .fields.at("name"),
        "A b");
    EXPECT_TRUE(
        parseFormBody(parse(form + "Application/X-WWW-Form-Urlencoded", "name=x")).fields.empty());

    // The body is the bytes as sent; the JSON reader skips a byte-order mark.
    const HttpRequest good = parse(form + "application/json", "\xEF\xBB\xBF{\"a\": [1]}");
    const JsonBody goodJson = parseJsonBody(good);
    ASSERT_TRUE(goodJson.value);
    EXPECT_EQ(goodJson.value->toString(), "{a: [1]}");
    EXPECT_EQ(good.body.view(), "\xEF\xBB\xBF{\"a\": [1]}");
    const JsonBody bad = parseJsonBody(parse(form + "application/json", "{bad"));
    EXPECT_FALSE(bad.value);
    EXPECT_EQ(bad.error, "Expected '\"' in JSON.");
    const JsonBody empty = parseJsonBody(parse(form + "application/json"));
    EXPECT_FALSE(empty.value);
    EXPECT_FALSE(empty.error);
    EXPECT_FALSE(parseJsonBody(parse(form + "text/plain", "{}")).value);
    // The body is exactly Content-Length bytes; what follows is the next
    // request's.
    EXPECT_EQ(
        parseHttpRequest("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\n\r\nabcd").body.view(),
        "ab");
}

// The CSRF check looks for one field; the last of its name counts, as in
// the parsed form.
TEST(HttpRequestParsing, FindsOneFormField) {
    const std::string urlencoded =
        "POST / HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded";
    const std::string multipart =
        "POST / HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=B";
    const auto part = [](const std::string& disposition, const std::string& content) {
        return "--B\r\nContent-Disposition: form-data; " + disposition + "\r\n\r\n" + content +
               "\r\n";
    };
    const struct {
        std::string head, body;
        std::optional<std::string> found;
    } cases[] = {
        {urlencoded, "a=1&_csrf=t%2Bk&b=2", "t+k"},
        {urlencoded, "_csrf=one&_csrf=two", "two"},
        {urlencoded, "_csrf", ""},
        {urlencoded, "%EF%BB%BF_csrf=bom", "bom"},
        {urlencoded, "x_csrf=no&csrf=no", std::nullopt},
        {multipart, part("name=\"_csrf\"", "tok") + "--B--", "tok"},
        {multipart, part("name=\"_csrf\"; filename=\"f\"", "file") + "--B--", std::nullopt},
        {multipart, part("name=\"_csrf\"", "never closed"), std::nullopt},
        {"POST / HTTP/1.1\r\nContent-Type: multipart/form-data", part("name=\"_csrf\"", "t"),
         std::nullopt},
        {"POST / HTTP/1.1\r\nContent-Type: text/plain", "_csrf=t", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(findFormField(parse(c.head, c.body), "_csrf"), c.found);
    }
}

TEST(HttpRequestParsing, BoundariesAndDispositions) {
    // Quotes around the boundary are removed, a semicolon ends it, and a leading space belongs to
    // it. An empty boundary, quoted or not, counts as none.
    const struct {
        std::string_view contentType;
        std::optional<std::string> expected;
    } cases[] = {
        {"multipart/form-data; boundary=abc", "abc"},
        {"multipart/form-data; boundary=\"abc\"", "abc"},
        {"multipart/form-data; boundary=abc; charset=x", "abc"},
        {"multipart/form-data; boundary= spaced", " spaced"},
        {"multipart/form-data", std::nullopt},
        {"multipart/form-data; boundary=", std::nullopt},
        {"multipart/form-data; boundary=\"\"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.contentType);
        EXPECT_EQ(extractBoundary(c.contentType), c.expected);
    }
    const FieldMap params = parseDispositionParams(
        "form-data; name=\"field\"; filename=\"a;b.txt\";  key = raw ;novalue");
    EXPECT_EQ(params.at("name"), "field");
    EXPECT_EQ(params.at("filename"), "a");
    // White space around a key is removed but kept in an unquoted value. An entry without "=",
    // such as novalue, is left out.
    EXPECT_EQ(params.at("key"), " raw ");
    EXPECT_FALSE(params.contains("novalue"));
}

// Parsing keeps file parts in the body; storeUploads writes them.
TEST(HttpRequestParsing, Multipart) {
    const test::TempDir dir;
    // Uploads are stored below the current folder, so the test moves into its temporary one before
    // storing any.
    const test::ScopedWorkingDirectory cwd(dir.path());
    const std::string body =
        "--XyZ\r\n"
        "Content-Disposition: form-data; name=\"title\"\r\n\r\n"
        "Hello\r\n"
        "--XyZ\r\n"
        "Content-Disposition: form-data; name=\"doc\"; filename=\"../../x y.txt\"\r\n"
        "Content-Type: text/plain\r\n\r\n"
        "file\r\nbytes\r\n"
        "--XyZ\r\n"
        "Content-Disposition: form-data; name=\"empty\"; filename=\"\"\r\n\r\n"
        "\r\n"
        "--XyZ\r\n"
        "Content-Type: text/plain\r\n\r\n"
        "no disposition\r\n"
        "--XyZ\r\n"
        "Content-Disposition: form-data; name=\"cut\"\r\n\r\n"
        "never closed";
    const HttpRequest request =
        parse("POST /up HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=XyZ", body);
    const FormBody form = parseFormBody(request);
    EXPECT_EQ(form.fields.at("title"), "Hello");
    // An empty file name is what a browser sends for a file input left blank, so the part becomes
    // an empty field instead of a file.
    EXPECT_EQ(form.fields.at("empty"), "");
    EXPECT_FALSE(form.fields.contains("cut"));
    // Of the five parts only "doc" is a file. The part without a disposition has no name to be
    // stored under, and the one that is never closed is dropped.
    ASSERT_EQ(form.files.size(), 1U);
    const UploadedFile& file = form.files[0];
    EXPECT_EQ(file.field, "doc");
    EXPECT_EQ(file.name, "../../x y.txt");
    EXPECT_EQ(file.content_type, "text/plain");
    // The line break inside the file counts, 4 + 2 + 5 bytes, but the one before the next
    // delimiter belongs to the delimiter.
    EXPECT_EQ(file.size, 11U);
    EXPECT_EQ(file.path, "");
    // The parsed file does not hold its content, so the request it came from must still exist when
    // the bytes are read or stored.
    EXPECT_EQ(uploadedBytes(request, file), "file\r\nbytes");
    EXPECT_FALSE(fs::exists(uploadsFolder())); // nothing written while parsing

    const std::vector<UploadedFile> stored = storeUploads(request, form.files);
    ASSERT_EQ(stored.size(), 1U);
    const fs::path saved = stored[0].path;
    EXPECT_EQ(saved.parent_path(), fs::current_path() / "storage" / "uploads");
    // The slashes and the space become underscores, so a client's name cannot lead out of the
    // folder. The first underscore separates the name from the prefix put before it.
    EXPECT_TRUE(saved.filename().string().ends_with("_.._.._x_y.txt")) << saved;
    EXPECT_EQ(test::readFile(saved), "file\r\nbytes");

    // Each byte outside the accepted set is replaced on its own, so the two bytes of "é" give two
    // underscores. A long name is cut at the limit from the front, which here loses its ending. A
    // missing name gets a default.
    const struct {
        std::string client, stored;
    } names[] = {
        {"", "upload.bin"},
        {"caf\xC3\xA9.png", "caf__.png"},
        {std::string(300, 'n') + ".txt", std::string(kMaxStoredNameBytes, 'n')},
    };
    for (const auto& name : names) {
        SCOPED_TRACE(name.client);
        const RequestBody bytes("x");
        const std::string written =
            saveUploadedFile(bytes, UploadedFile{"f", name.client, "", "", 1, 0})
                .filename()
                .string();
        // The prefix holds no underscore, so what follows the first one is the stored name.
        EXPECT_EQ(written.substr(written.find('_') + 1), name.stored);
    }
}

TEST(HttpRequestParsing, BodyCountsHaveLimits) {
    // Three fields and two files are allowed. The two are counted apart, so a body with three
    // fields and two files still parses.
    const BodyLimits limits{3, 2};
    const auto part = [](const std::string& name, const std::string& fileName) {
        const std::string file = fileName.empty() ? "" : "; filename=\"" + fileName + "\"";
        return "--B\r\nContent-Disposition: form-data; name=\"" + name + "\"" + file +
               "\r\n\r\nv\r\n";
    };
    const std::string multipart = "Content-Type: multipart/form-data; boundary=B";
    const std::string urlencoded = "Content-Type: application/x-www-form-urlencoded";
    // Fields are counted as they appear and not by distinct name: "a=1&b=2&c=3&a=4" is refused for
    // its fourth field, although only three names occur.
    const struct {
        std::string type, body;
        std::string error; // "" when it parses
    } cases[] = {
        {urlencoded, "a=1&b=2&c=3", ""},
        {urlencoded, "a=1&&b=2&c=3&", ""}, // empty pieces are not fields
        {urlencoded, "a=1&b=2&c=3&a=4", "Request body has more than 3 form fields."},
        {multipart,
         part("a", "") + part("b", "") + part("c", "") + part("f", "1") + part("g", "2") + "--B--",
         ""},
        {multipart, part("a", "") + part("b", "") + part("c", "") + part("d", "") + "--B--",
         "Request body has more than 3 form fields."},
        {multipart, part("f", "1") + part("g", "2") + part("h", "3") + "--B--",
         "Request body has more than 2 files."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        std::string text = "POST / HTTP/1.1\r\nHost: t\r\n" + c.type +
                           "\r\nContent-Length: " + std::to_string(c.body.size()) + "\r\n\r\n" +
                           c.body;
        // The reader's own limit is 1 MiB, far above these bodies, so a refusal can come only from
        // the counts.
        RequestReader reader(1 << 20);
        reader.append(text);
        ASSERT_EQ(reader.advance(), RequestReader::Progress::Complete);
        const HttpRequest request = reader.take();
        try {
            (void)parseFormBody(request, limits);
            // Reached only when nothing was thrown, so a row that expects an error fails here.
            EXPECT_EQ(c.error, "");
        } catch (const HttpError& error) {
            EXPECT_EQ(error.status(), 413);
            EXPECT_EQ(error.what(), c.error);
        }
    }
}

// Past the buffer a body moves to an unnamed file; where none can be made,
// the client is told to come back (503) and the log why.
TEST(RequestBody, SpillsToDiskPastTheBuffer) {
    const test::TempDir dir;
    // The buffer holds 4 bytes: "abc" stays in memory, and the next four bytes bring the body to 7
    // and move it to disk.
    const BodyStorage storage{4, dir.path() / "tmp"};
    RequestBody body;
    body.append("abc", storage);
    EXPECT_FALSE(body.spooled());
    body.append("defg", storage);
    EXPECT_TRUE(body.spooled());
    // The view must join the bytes that were in memory before the move with those that came after
    // it.
    EXPECT_EQ(body.view(), "abcdefg");
    EXPECT_TRUE(fs::is_empty(dir.path() / "tmp")); // the file has no name
    // A copy must be readable as well, although the file behind the body has no name by which it
    // could be opened again.
    const RequestBody copy = body;
    EXPECT_EQ(copy.view(), "abcdefg");

    // An ordinary file stands where the folder should be, so no file can be made inside it,
    // whatever the rights of the user who runs the test.
    test::writeFile(dir.path() / "not-a-folder", "x");
    RequestBody refused;
    try {
        refused.append("too long", BodyStorage{4, dir.path() / "not-a-folder"});
        ADD_FAILURE() << "no error";
    } catch (const BodyStorageError& error) {
        EXPECT_EQ(error.status(), 503);
        EXPECT_TRUE(error.reason().starts_with("Unable to make a file in ")) << error.reason();
    }
}

// A file system that refuses the second file: the first one goes too.
TEST(HttpRequestParsing, StoringIsAllOrNothing) {
    const test::TempDir dir;
    const test::ScopedWorkingDirectory cwd(dir.path());
    const std::string body =
        "--B\r\nContent-Disposition: form-data; name=\"a\"; filename=\"a\"\r\n\r\n"
        "small\r\n--B\r\nContent-Disposition: form-data; name=\"b\"; "
        "filename=\"b\"\r\n\r\n" +
        std::string(4096, 'x') + "\r\n--B--";
    const HttpRequest request =
        parse("POST /up HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=B", body);
    const FormBody form = parseFormBody(request);
    ASSERT_EQ(form.files.size(), 2U);
    // The folder is made beforehand because is_empty() at the end throws if it does not exist.
    fs::create_directories(uploadsFolder());

    rlimit previous{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previous), 0);
    // Exceeding the file size limit raises SIGXFSZ, which ends the process by default. With the
    // signal ignored, the write fails with an error that the code under test can report.
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = previous;
    // Only the soft limit is lowered, so the process may raise it again afterwards. The first file
    // has 5 bytes and fits, while the second has 4096 and does not.
    small.rlim_cur = 1024; // files may not grow past 1 KiB
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    std::string error;
    try {
        (void)storeUploads(request, form.files);
    } catch (const std::exception& failure) {
        // The text is kept and checked later, once the limit and the signal handler, which apply
        // to the whole process, are restored.
        error = failure.what();
    }
    ::setrlimit(RLIMIT_FSIZE, &previous);
    std::signal(SIGXFSZ, previousHandler);

    EXPECT_TRUE(error.starts_with("Unable to finish uploaded file: ")) << error;
    EXPECT_TRUE(fs::is_empty(uploadsFolder()));
}

// Fed one byte at a time, a chunked request and a pipelined one after it
// frame exactly as when they arrive at once.
TEST(RequestReader, FramesRequestsByteByByte) {
    // The chunks carry 4 and 5 bytes, "Wiki" and "pedia". The extension after the first size and
    // the trailer after the last chunk must not end up in the body.
    const std::string chunked = "POST /a HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n"
                                "Expect: 100-continue\r\n\r\n4;x=1\r\nWiki\r\n5\r\npedia\r\n"
                                "0\r\nX-Sum: 1\r\n\r\n";
    // This request ends its lines with a bare LF and has no Host header, which HTTP/1.0 allows.
    const std::string pipelined = "GET /b HTTP/1.0\nConnection: keep-alive\n\n";
    RequestReader reader(1024);
    EXPECT_FALSE(reader.started());
    std::vector<HttpRequest> framed;
    bool askedToContinue = false;
    for (const char byte : chunked + pipelined) {
        reader.append(std::string_view(&byte, 1));
        if (reader.advance() == RequestReader::Progress::Complete) {
            framed.push_back(reader.take());
            continue;
        }
        // The call stands on the left of "||" so that it is made in each round; on the right it
        // would be skipped once the flag is set.
        askedToContinue = reader.takeContinueRequest() || askedToContinue;
    }
    EXPECT_TRUE(askedToContinue);
    ASSERT_EQ(framed.size(), 2U);
    EXPECT_EQ(framed[0].body.view(), "Wikipedia");
    EXPECT_EQ(framed[1].path, "/b");
    // HTTP/1.0 closes the connection by default, so this is true only because the second request
    // asked to keep it open.
    EXPECT_TRUE(reader.keepAliveWanted());
    EXPECT_FALSE(reader.started());
    EXPECT_FALSE(reader.hasBufferedBytes());
}

TEST(RequestReader, RefusesWithTheRightStatus) {
    // The limit is 10 bytes. A declared length of 11 is refused from the head alone, and the
    // chunks are refused at the second size line, as 6 + 5 is 11, before the data of that chunk
    // has come.
    const struct {
        std::string_view name;
        std::string text;
        int status;
    } cases[] = {
        {"body above the limit", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 11\r\n\r\n", 413},
        {"chunks above the limit",
         "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n6\r\nsix...\r\n5\r\n",
         413},
        {"unknown coding", "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: br\r\n\r\n", 501},
        {"version", "GET / HTTP/0.9\r\n\r\n", 505},
        {"trailers too long",
         "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n" +
             std::string(17, 'x').append("\r\n").append(std::string(3000, 'y')) + "\r\n",
         400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RequestReader reader(10);
        int status = 0;
        try {
            reader.append(c.text);
            // A text that is not refused at once is continued with long lines until the reader
            // objects. The count ends the loop if it never does, and the status then stays 0 and
            // fails the comparison.
            for (int i = 0; i < 100 && reader.advance() == RequestReader::Progress::NeedMore; ++i) {
                reader.append(std::string(kMaxChunkLineBytes, 'z') + "\r\n");
            }
        } catch (const HttpError& error) {
            status = error.status();
        }
        EXPECT_EQ(status, c.status);
    }
}

// What a head may hold, and what two readers (a proxy and this server)
// could read differently and so is refused.
TEST(RequestReader, HeadSyntax) {
    // The empty line that ends the head is left out, so that each row can add its own header
    // first.
    const std::string get = "GET / HTTP/1.1\r\nHost: t\r\n";
    // Built by count, because a NUL inside a plain literal would end the text when it is turned
    // into a string.
    const std::string nul(1, '\0');
    // The rows go through bytes in names and values, line endings, the forms of the target and the
    // host. A bare CR shows why strictness matters: "X: a\rY: b" is one header to a reader that
    // keeps the CR and two to a reader that takes it as a line end.
    const struct {
        std::string_view name;
        std::string text;
        std::string error;
    } refused[] = {
        {"NUL in a value", get + "X: a" + nul + "b\r\n\r\n", "Malformed HTTP header."},
        {"BEL in a value", get + "X: a\x07\r\n\r\n", "Malformed HTTP header."},
        {"DEL in a value", get + "X: a\x7F\r\n\r\n", "Malformed HTTP header."},
        {"brackets in a name", get + "X-Invalid[]: a\r\n\r\n", "Malformed HTTP header."},
        {"NUL in a name", get + "X" + nul + ": a\r\n\r\n", "Malformed HTTP header."},
        {"0xFF in a name", get + "X\xFF: a\r\n\r\n", "Malformed HTTP header."},
        {"parenthesis in a name", get + "X(: a\r\n\r\n", "Malformed HTTP header."},
        {"control byte after a name", get + "Transfer-Encoding\x01: chunked\r\n\r\n",
         "Malformed HTTP header."},
        {"bare CR in a value", get + "X: a\rb\r\n\r\n", "Bare CR in the HTTP request head."},
        {"bare CR ending a header", get + "X: a\rY: b\r\n\r\n",
         "Bare CR in the HTTP request head."},
        {"bare CR ending the request line", "GET / HTTP/1.1\rHost: t\r\n\r\n",
         "Bare CR in the HTTP request head."},
        {"CR CR LF", get + "X: a\r\r\n\r\n", "Bare CR in the HTTP request head."},
        {"control byte in the target", "GET /a\x01 HTTP/1.1\r\nHost: t\r\n\r\n",
         "Malformed HTTP request line."},
        {"NUL in the target", "GET /a" + nul + " HTTP/1.1\r\nHost: t\r\n\r\n",
         "Malformed HTTP request line."},
        {"method not a token", "G(T / HTTP/1.1\r\nHost: t\r\n\r\n", "Malformed HTTP request line."},
        {"target in no form", "GET a/b HTTP/1.1\r\nHost: t\r\n\r\n",
         "Malformed HTTP request line."},
        {"authority form", "CONNECT t:443 HTTP/1.1\r\nHost: t\r\n\r\n",
         "Malformed HTTP request line."},
        {"another scheme", "GET ftp://t/a HTTP/1.1\r\nHost: t\r\n\r\n",
         "A request target URI must use the http or https scheme."},
        {"no authority", "GET http:/a HTTP/1.1\r\nHost: t\r\n\r\n", "Malformed HTTP request line."},
        {"empty host", "GET http:///a HTTP/1.1\r\nHost: t\r\n\r\n",
         "Invalid host in the request target."},
        {"only a port", "GET http://:80/a HTTP/1.1\r\nHost: t\r\n\r\n",
         "Invalid host in the request target."},
        {"userinfo", "GET http://u:p@t/a HTTP/1.1\r\nHost: t\r\n\r\n",
         "Invalid host in the request target."},
        {"absolute form without Host", "GET http://t/a HTTP/1.1\r\n\r\n",
         "An HTTP/1.1 request must carry a Host header."},
        {"space in Host", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n", "Invalid Host header."},
        {"userinfo in Host", "GET / HTTP/1.1\r\nHost: u@t\r\n\r\n", "Invalid Host header."},
        {"letters in the port", "GET / HTTP/1.1\r\nHost: t:8o\r\n\r\n", "Invalid Host header."},
        {"unclosed IP literal", "GET / HTTP/1.1\r\nHost: [::1\r\n\r\n", "Invalid Host header."},
        {"too many empty lines",
         [] {
             std::string lines;
             // The "<=" makes one line more than the limit; the accepted table below uses "<" to
             // stay exactly on it.
             for (std::size_t i = 0; i <= kMaxEmptyLinesBeforeRequest; ++i) lines += "\r\n";
             return lines;
         }() +
             get + "\r\n",
         "Empty HTTP request."},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        // Stays 0 if the request is accepted. The check after the catch block then fails, which
        // matters because the text is compared only inside it.
        int status = 0;
        try {
            (void)parseHttpRequest(c.text);
        } catch (const HttpError& error) {
            status = error.status();
            EXPECT_EQ(error.what(), c.error);
        }
        EXPECT_EQ(status, 400);
    }

    // For an absolute target, the host it names replaces the Host header, "h:8080" over "other",
    // and the target is reduced to path and query. With HTTP/1.0 the host is set even though no
    // such header was sent.
    const struct {
        std::string_view name;
        std::string text;
        std::string_view target, path, host;
    } accepted[] = {
        {"absolute form", "GET http://h:8080/ping?x=1 HTTP/1.1\r\nHost: other\r\n\r\n", "/ping?x=1",
         "/ping", "h:8080"},
        {"scheme in any case, no path", "GET HTTPS://h HTTP/1.1\r\nHost: h\r\n\r\n", "/", "/", "h"},
        {"only a query after the host", "GET http://h?x=1 HTTP/1.1\r\nHost: h\r\n\r\n", "/?x=1",
         "/", "h"},
        {"IP literal, HTTP/1.0 without Host", "GET http://[::1]:3000/a HTTP/1.0\r\n\r\n", "/a",
         "/a", "[::1]:3000"},
        {"asterisk form", "OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n", "*", "*", "h"},
        {"empty Host", "GET / HTTP/1.1\r\nHost:\r\n\r\n", "/", "/", ""},
        {"Host with white space around", "GET / HTTP/1.1\r\nHost: \th:80 \r\n\r\n", "/", "/",
         "\th:80 "},
        {"a stray CRLF", "\r\nGET /a HTTP/1.1\r\nHost: h\r\n\r\n", "/a", "/a", "h"},
        {"as many empty lines as allowed",
         [] {
             std::string lines;
             for (std::size_t i = 0; i < kMaxEmptyLinesBeforeRequest; ++i) lines += "\n";
             return lines;
         }() +
             "GET /a HTTP/1.1\nHost: h\n\n",
         "/a", "/a", "h"},
    };
    for (const auto& c : accepted) {
        SCOPED_TRACE(c.name);
        const HttpRequest request = parseHttpRequest(c.text);
        EXPECT_EQ(request.target, c.target);
        EXPECT_EQ(request.path, c.path);
        EXPECT_EQ(findHeader(request, "host"), c.host);
    }
    // Tabs and obs-text in a value are kept as sent.
    EXPECT_EQ(findHeader(parseHttpRequest(get + "X: \tcaf\xC3\xA9\r\n\r\n"), "x"), "\tcaf\xC3\xA9");
    // The query must also be parsed when the target came in absolute form.
    EXPECT_EQ(parseHttpRequest("GET http://h/a?x=1 HTTP/1.1\r\nHost: h\r\n\r\n").query.at("x"),
              "1");
}

// Empty lines between requests (a client may end a body with CRLF) are not
// a request: byte by byte, the reader has nothing started after them.
TEST(RequestReader, SkipsEmptyLinesBetweenRequests) {
    const std::string request = "POST /a HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\n\r\nhi";
    RequestReader reader(1024);
    std::vector<std::string> paths;
    // The first request is followed by one CRLF, the second by a CRLF and a bare LF, so both kinds
    // of empty line are skipped, between requests and after the last.
    for (const char byte : request + "\r\n" + request + "\r\n\n") {
        reader.append(std::string_view(&byte, 1));
        if (reader.advance() == RequestReader::Progress::Complete)
            paths.push_back(reader.take().path);
    }
    EXPECT_EQ(paths, (std::vector<std::string>{"/a", "/a"}));
    // A reader that counted the trailing line breaks as a beginning would look as if it were still
    // waiting for the rest of a request.
    EXPECT_FALSE(reader.started());
}

// RFC 9110 section 10.1.1: an HTTP/1.0 client is never asked to continue.
TEST(RequestReader, AsksToContinueOnlyOverHttp11) {
    for (const std::string_view version : {"HTTP/1.1", "HTTP/1.0"}) {
        SCOPED_TRACE(version);
        RequestReader reader(1024);
        reader.append("POST / " + std::string(version) +
                      "\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n");
        // The head is complete but its two body bytes are not sent, which is the moment when a
        // client waits to be told to continue.
        ASSERT_EQ(reader.advance(), RequestReader::Progress::NeedMore);
        EXPECT_EQ(reader.takeContinueRequest(), version == "HTTP/1.1");
    }
}

TEST(HttpRequestParsing, ByteOrderMarks) {
    // The mark is removed only when all three of its bytes stand at the start. Two of them alone,
    // or a whole mark further on, are kept as content.
    EXPECT_EQ(stripByteOrderMark("\xEF\xBB\xBFx"), "x");
    EXPECT_EQ(stripByteOrderMark("\xEF\xBB\xBF"), "");
    EXPECT_EQ(stripByteOrderMark("\xEF\xBB"), "\xEF\xBB");
    EXPECT_EQ(stripByteOrderMark("x\xEF\xBB\xBF"), "x\xEF\xBB\xBF");
}

} // namespace
} // namespace halvix::server
