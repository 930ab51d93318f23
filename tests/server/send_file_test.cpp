// send_file(): the folders it may read, the names it gives downloads, and
// files answered through the real program as static files are.
#include "server/send_file.hpp"

#include "project/settings.hpp"
#include "runtime/json.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <csignal>

namespace halvix::server {
namespace {

namespace fs = std::filesystem;
using test::writeFile;
using Outcome = SentFileLookup::Outcome;

class SendFileFoldersTest : public test::ProjectFolderTest {
protected:
    SendFileFoldersTest() {
        writeFile(root_ / "halvix.config.json", "{}");
        writeFile(root_ / "app/main.hvx", "route \"/\" { return 1 }");
        writeFile(root_ / "storage/photo.txt", "photo");
        writeFile(root_ / "storage/uploads/1_a.txt", "upload");
        writeFile(root_ / "exports/report.csv", "a,b");
        writeFile(elsewhere_.path() / "far.txt", "far");
        fs::create_directories(root_ / "storage");
        fs::create_symlink(root_ / "app/main.hvx", root_ / "storage/link-out");
        fs::create_symlink(root_ / "storage/photo.txt", root_ / "storage/link-in");
        fs::create_symlink(root_ / "nothing", root_ / "storage/dangling");
        fs::create_directory_symlink(root_ / "app", root_ / "storage/linked-folder");
        EXPECT_EQ(::mkfifo((root_ / "storage/fifo").c_str(), 0600), 0);
    }

    test::TempDir elsewhere_;
    SendFileFolders folders_{root_, {"exports", elsewhere_.path()}};
};

// Nothing outside the folders opens, whatever the path says; a FIFO is
// refused without waiting for a writer.
TEST_F(SendFileFoldersTest, OpensOnlyFilesInsideTheFolders) {
    const struct {
        std::string path;
        Outcome outcome;
    } cases[] = {
        {"storage/photo.txt", Outcome::Opened},
        {"storage/uploads/1_a.txt", Outcome::Opened},
        {(root_ / "storage/photo.txt").string(), Outcome::Opened},
        {"exports/report.csv", Outcome::Opened},
        {"exports/../storage/photo.txt", Outcome::Opened},
        {(elsewhere_.path() / "far.txt").string(), Outcome::Opened},
        {"storage/link-in", Outcome::Opened},
        {"storage/missing.txt", Outcome::Missing},
        {"storage/uploads/none/missing.txt", Outcome::Missing},
        {"../halvix.config.json", Outcome::Refused},
        {"storage/../halvix.config.json", Outcome::Refused},
        {"storage/../app/main.hvx", Outcome::Refused},
        {"storage/uploads/../../app/main.hvx", Outcome::Refused},
        {"storage/missing/../../app/main.hvx", Outcome::Refused},
        {"halvix.config.json", Outcome::Refused},
        {"/etc/passwd", Outcome::Refused},
        {"/dev/zero", Outcome::Refused},
        {"storage/link-out", Outcome::Refused},
        {"storage/linked-folder/main.hvx", Outcome::Refused},
        {"storage/dangling", Outcome::Refused},
        {"storage/fifo", Outcome::Refused},
        {"storage/uploads", Outcome::Refused},
        {"storage", Outcome::Refused},
        {"storage/photo.txt/..", Outcome::Refused},
        {"exports", Outcome::Refused},
        {"", Outcome::Refused},
        {std::string("storage/photo.txt\0.png", 22), Outcome::Refused},
        {"storage/" + std::string(kMaxSentFilePathBytes, 'a'), Outcome::Refused},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.substr(0, 80));
        const SentFileLookup found = folders_.open(c.path);
        EXPECT_EQ(found.outcome, c.outcome);
        EXPECT_EQ(found.file != nullptr, c.outcome == Outcome::Opened);
        if (c.outcome != Outcome::Refused) {
            EXPECT_TRUE(folders_.confine(c.path));
        }
    }
}

// The opened file is where the kernel says it is, links resolved.
TEST_F(SendFileFoldersTest, TheOpenedFileKnowsItsRealPath) {
    const SentFileLookup found = folders_.open("storage/link-in");
    ASSERT_EQ(found.outcome, Outcome::Opened);
    EXPECT_EQ(found.file->realPath(), root_ / "storage/photo.txt");
    EXPECT_EQ(found.file->read(0, 5), "photo");
}

// A download's name never breaks its header: the fallback is plain ASCII
// in quotes, the exact name percent-encoded beside it.
TEST(AttachmentDisposition, EncodesTheNameTwice) {
    const struct {
        std::string_view name, fallback, encoded;
    } cases[] = {
        {"report.pdf", "report.pdf", "report.pdf"},
        {"my report.pdf", "my report.pdf", "my%20report.pdf"},
        {"say \"hi\".txt", "say _hi_.txt", "say%20%22hi%22.txt"},
        {"café.pdf", "caf_.pdf", "caf%C3%A9.pdf"},
        {"日本.txt", "__.txt", "%E6%97%A5%E6%9C%AC.txt"},
        {"a\r\nSet-Cookie: x=1", "a__Set-Cookie: x=1", "a%0D%0ASet-Cookie%3A%20x%3D1"},
        {"back\\slash;x", "back_slash;x", "back%5Cslash%3Bx"},
        {"100%.txt", "100_.txt", "100%25.txt"},
        {std::string_view("nul\0\x7f", 5), "nul__", "nul%00%7F"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(attachmentDisposition(c.name),
                  "attachment; filename=\"" + std::string(c.fallback) + "\"; filename*=UTF-8''" +
                      std::string(c.encoded));
    }
}

TEST(SendFileFoldersSetting, IsAListOfFolderPaths) {
    const struct {
        std::string_view config, error;
    } cases[] = {
        {R"({})", ""},
        {R"({"send_file_folders": ["exports", "/srv/files"]})", ""},
        {R"({"send_file_folders": "exports"})",
         "Config field 'send_file_folders' must be an array of folder paths."},
        {R"({"send_file_folders": ["exports", 1]})",
         "Config field 'send_file_folders' has an entry that is not a folder path: 1."},
        {R"({"send_file_folders": [""]})",
         "Config field 'send_file_folders' has an entry that is not a folder path: ."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.config);
        const ProjectSettings settings = loadProjectSettings(parseJson(c.config));
        if (c.error.empty()) {
            EXPECT_TRUE(settings.sendFileFolders.holdsValue());
        } else {
            EXPECT_THROW(
                {
                    try {
                        (void)settings.sendFileFolders.value();
                    } catch (const std::runtime_error& error) {
                        EXPECT_EQ(error.what(), std::string(c.error));
                        throw;
                    }
                },
                std::runtime_error);
        }
    }
}

// The value of the first header `name` in a response text, or "".
std::string headerOf(const std::string& reply, std::string_view name) {
    const std::string prefix = "\r\n" + std::string(name) + ": ";
    const std::size_t start = reply.find(prefix);
    if (start == std::string::npos || start > reply.find("\r\n\r\n")) return "";
    const std::size_t from = start + prefix.size();
    return reply.substr(from, reply.find("\r\n", from) - from);
}

const char* kRoutes = R"(route "/csrf" { return request.csrf() }
route "/photo" method post { return request.file("photo").path }
route "/show" { return send_file(request.query("path")) }
route "/download" { return send_file(request.query("path"), {download_name: request.query("name")}) }
route "/export" { return send_file("exports/report.csv", {content_type: "text/csv"}) }
route "/forged" { return {__halvix_response: true, file: request.query("path")} }
route "/option" { return send_file("exports/report.csv", {colour: "red"}) }
route "/typed" { return send_file("exports/report.csv", {content_type: request.query("type")}) }
route "/named" { return send_file("exports/report.csv", {download_name: ""}) }
route "/no-path" { return send_file(1) }
route "/public" { let answer = send_file("exports/report.csv")
  answer.headers["cache-control"] = "public, max-age=60"
  return answer }
route "/big" { return send_file("exports/big.bin") }
)";

// Past the size that static files read into memory: sent from the file.
constexpr std::size_t kBigFileBytes = 300 * 1024;

// The real program: an uploaded file shown with the static files' answers
// (200, 304, 206, HEAD), a download's name, and every way out refused.
class SendFileServer : public ::testing::Test {
protected:
    SendFileServer() {
        writeFile(root_ / "app/main.hvx", kRoutes);
        writeFile(root_ / "views/.keep", "");
        writeFile(root_ / "exports/report.csv", "a,b\n1,2\n");
        writeFile(root_ / "exports/big.bin", std::string(kBigFileBytes, 'x'));
        writeFile(
            root_ / "halvix.config.json",
            R"({"open_browser": false, "live_reload": false, "send_file_folders": ["exports"]})");
        test::ServingHalvix serving = test::serveHalvix({"start"}, root_);
        process_ = std::move(serving.process);
        port_ = serving.port;
    }

    [[nodiscard]] std::string get(const std::string& target, const std::string& headers = "",
                                  const std::string& method = "GET") const {
        return test::exchange(port_, method + " " + target + " HTTP/1.0\r\n" + headers + "\r\n");
    }

    // The stored path of an upload of `content`.
    [[nodiscard]] std::string upload(std::string_view content) const {
        const std::string token = get("/csrf");
        const std::string cookie = headerOf(token, "Set-Cookie");
        const std::string body = "--B\r\nContent-Disposition: form-data; name=\"photo\"; "
                                 "filename=\"photo.txt\"\r\n\r\n" +
                                 std::string(content) + "\r\n--B--\r\n";
        const std::string reply = test::exchange(
            port_, "POST /photo HTTP/1.0\r\nCookie: " + cookie.substr(0, cookie.find(';')) +
                       "\r\nX-CSRF-Token: " + test::bodyOf(token) +
                       "\r\nContent-Type: multipart/form-data; boundary=B\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\n\r\n" + body);
        EXPECT_EQ(test::statusOf(reply), "HTTP/1.1 200 OK") << reply;
        return test::bodyOf(reply);
    }

    test::TempDir dir_;
    fs::path root_ = fs::canonical(dir_.path());
    std::unique_ptr<test::RunningProcess> process_;
    std::uint16_t port_ = 0;
};

TEST_F(SendFileServer, AnswersAsStaticFilesAre) {
    ASSERT_NE(port_, 0) << process_->output();
    const std::string stored = upload("sencha tea");
    ASSERT_TRUE(stored.starts_with((root_ / "storage/uploads").string())) << stored;
    const std::string shown = get("/show?path=" + stored);
    EXPECT_EQ(test::statusOf(shown), "HTTP/1.1 200 OK") << shown;
    EXPECT_EQ(test::bodyOf(shown), "sencha tea");
    EXPECT_EQ(headerOf(shown, "Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(headerOf(shown, "Cache-Control"), "private, no-cache");
    EXPECT_EQ(headerOf(shown, "Accept-Ranges"), "bytes");
    const std::string etag = headerOf(shown, "ETag");
    ASSERT_FALSE(etag.empty()) << shown;

    const std::string current = get("/show?path=" + stored, "If-None-Match: " + etag + "\r\n");
    EXPECT_EQ(test::statusOf(current), "HTTP/1.1 304 Not Modified") << current;
    EXPECT_EQ(test::bodyOf(current), "");

    const std::string part = get("/show?path=" + stored, "Range: bytes=0-3\r\n");
    EXPECT_EQ(test::statusOf(part), "HTTP/1.1 206 Partial Content") << part;
    EXPECT_EQ(test::bodyOf(part), "senc");
    EXPECT_EQ(headerOf(part, "Content-Range"), "bytes 0-3/10");

    const std::string head = get("/show?path=" + stored, "", "HEAD");
    EXPECT_EQ(test::statusOf(head), "HTTP/1.1 200 OK") << head;
    EXPECT_EQ(headerOf(head, "Content-Length"), "10");
    EXPECT_EQ(test::bodyOf(head), "");

    const std::string download = get("/download?name=caf%C3%A9+menu.txt&path=" + stored);
    EXPECT_EQ(headerOf(download, "Content-Disposition"),
              "attachment; filename=\"caf_ menu.txt\"; filename*=UTF-8''caf%C3%A9%20menu.txt");
    const std::string split = get("/download?name=a%0D%0ASet-Cookie:+x=1&path=" + stored);
    EXPECT_EQ(headerOf(split, "Content-Disposition"),
              "attachment; filename=\"a__Set-Cookie: x=1\"; "
              "filename*=UTF-8''a%0D%0ASet-Cookie%3A%20x%3D1");
    EXPECT_EQ(headerOf(split, "Set-Cookie"), "") << split;
    const std::string exported = get("/export");
    EXPECT_EQ(test::bodyOf(exported), "a,b\n1,2\n");
    EXPECT_EQ(headerOf(exported, "Content-Type"), "text/csv");

    const std::string ownCache = get("/public");
    EXPECT_EQ(headerOf(ownCache, "Cache-Control"), "") << ownCache;
    EXPECT_EQ(headerOf(ownCache, "cache-control"), "public, max-age=60") << ownCache;
    const std::string big = get("/big");
    EXPECT_EQ(headerOf(big, "Content-Length"), std::to_string(kBigFileBytes));
    EXPECT_EQ(test::bodyOf(big), std::string(kBigFileBytes, 'x'));
    const std::string bigPart = get("/big", "Range: bytes=-100000\r\n");
    EXPECT_EQ(test::statusOf(bigPart), "HTTP/1.1 206 Partial Content");
    EXPECT_EQ(test::bodyOf(bigPart).size(), 100000U);

    const std::string missing = get("/show?path=storage/uploads/never.txt");
    EXPECT_EQ(test::statusOf(missing), "HTTP/1.1 404 Not Found") << missing;
}

TEST_F(SendFileServer, RefusesEveryWayOut) {
    ASSERT_NE(port_, 0) << process_->output();
    fs::create_directories(root_ / "storage");
    fs::create_symlink(root_ / "app/main.hvx", root_ / "storage/link-out");
    const std::string refused(kSendFileRefusal);
    const struct {
        std::string target, message;
    } cases[] = {
        {"/show?path=../halvix.config.json", refused},
        {"/show?path=storage/../app/main.hvx", refused},
        {"/show?path=/etc/passwd", refused},
        {"/show?path=storage/link-out", refused},
        {"/show?path=storage", refused},
        {"/show?path=", refused},
        {"/show?path=storage/x%00.txt", refused},
        {"/show?path=storage/" + std::string(5000, 'a'), refused},
        {"/forged?path=app/main.hvx", refused},
        {"/forged?path=/etc/passwd", refused},
        {"/option", "send_file() does not know the option 'colour'; it knows content_type and "
                    "download_name."},
        {"/typed?type=text/csv%0D%0AX:+y",
         "send_file() option content_type must be a string without control characters."},
        {"/named", "send_file() option download_name must be a string of 1 to 255 bytes."},
        {"/no-path", "send_file() expects a path string and an optional options object."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target.substr(0, 80));
        const std::string reply = get(c.target);
        EXPECT_EQ(test::statusOf(reply), "HTTP/1.1 500 Internal Server Error");
        std::string escaped = c.message; // as the page quotes it
        for (std::size_t at = 0; (at = escaped.find('\'', at)) != std::string::npos;) {
            escaped.replace(at, 1, "&#39;");
        }
        EXPECT_NE(reply.find(escaped), std::string::npos) << reply.substr(0, 2000);
        EXPECT_EQ(reply.find("root:x:"), std::string::npos);
    }
    process_->signal(SIGINT);
    EXPECT_EQ(process_->waitForExit(), 0);
}

} // namespace
} // namespace halvix::server
