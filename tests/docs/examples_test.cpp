// Runs the examples of docs/: every fenced block marked as runnable is
// executed, in the order it appears, and what it shows is compared with what
// happens.
//
//   ```hvx script            a script, run as the top level of app/main.hvx;
//   ```text output           what it prints (and its error, as the console
//                            shows it) follows in the next block
//   ```<lang> file=<path>    a file of the example project, written as shown
//   ```console run           "$ halvix ..." runs the real program in the
//                            project; "$ curl ..." sends a request to the
//                            project served by `halvix start`; "$ cd <dir>"
//                            changes the project folder. The lines after a
//                            command are its expected output: a line "..."
//                            stands for any lines, "..." inside a line for
//                            any text.
//   <!-- project: <name> --> starts a new project folder, with empty app/ and
//                            views/ folders.
//
// Every other block is an illustration and is not run.

#include "lang/errors.hpp"
#include "runtime/json.hpp"
#include "runtime/session.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace halvix {
namespace {

namespace fs = std::filesystem;

struct Block {
    std::vector<std::string> info; // language, then attributes
    std::string text;
    int line = 0; // of the opening fence

    [[nodiscard]] bool has(std::string_view attribute) const {
        return std::find(info.begin() + (info.empty() ? 0 : 1), info.end(), attribute) !=
               info.end();
    }
    [[nodiscard]] std::string valueOf(std::string_view key) const {
        const std::string prefix = std::string(key) + "=";
        for (const std::string& word : info) {
            if (word.starts_with(prefix)) return word.substr(prefix.size());
        }
        return {};
    }
};

std::vector<std::string> splitWords(std::string_view text) {
    std::vector<std::string> words;
    std::istringstream stream{std::string(text)};
    for (std::string word; stream >> word;) words.push_back(word);
    return words;
}

std::vector<std::string> splitLines(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        lines.emplace_back(text.substr(start, end - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return lines;
}

constexpr std::string_view kProjectMarker = "<!-- project: ";

// The fenced blocks of a Markdown text and its project markers (as blocks
// whose info is "project" and the name).
std::vector<Block> readBlocks(const std::string& markdown) {
    std::vector<Block> blocks;
    const std::vector<std::string> lines = splitLines(markdown);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        if (line.starts_with(kProjectMarker)) {
            const std::string name =
                line.substr(kProjectMarker.size(), line.find(" -->") - kProjectMarker.size());
            blocks.push_back({{"project", name}, {}, static_cast<int>(i + 1)});
            continue;
        }
        if (!line.starts_with("```")) continue;
        Block block{splitWords(std::string_view(line).substr(3)), {}, static_cast<int>(i + 1)};
        for (++i; i < lines.size() && !lines[i].starts_with("```"); ++i) {
            block.text += lines[i] + "\n";
        }
        blocks.push_back(std::move(block));
    }
    return blocks;
}

// ---- matching shown output ------------------------------------------------------

bool lineMatches(std::string_view pattern, std::string_view text) {
    const std::size_t gap = pattern.find("...");
    if (gap == std::string_view::npos) return pattern == text;
    if (!text.starts_with(pattern.substr(0, gap))) return false;
    const std::string_view rest = pattern.substr(gap + 3);
    for (std::size_t at = gap; at <= text.size(); ++at) {
        if (lineMatches(rest, text.substr(at))) return true;
    }
    return false;
}

bool linesMatch(const std::vector<std::string>& patterns, std::size_t p,
                const std::vector<std::string>& lines, std::size_t l) {
    if (p == patterns.size()) return l == lines.size();
    if (patterns[p] == "...") {
        for (std::size_t skip = l; skip <= lines.size(); ++skip) {
            if (linesMatch(patterns, p + 1, lines, skip)) return true;
        }
        return false;
    }
    return l < lines.size() && lineMatches(patterns[p], lines[l]) &&
           linesMatch(patterns, p + 1, lines, l + 1);
}

std::string withoutFinalNewlines(std::string text) {
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

void expectShown(const std::string& shown, const std::string& actual, const std::string& where) {
    EXPECT_TRUE(linesMatch(splitLines(withoutFinalNewlines(shown)), 0,
                           splitLines(withoutFinalNewlines(actual)), 0))
        << where << "\nshown:\n"
        << shown << "\nactual:\n"
        << actual;
}

// ---- curl -----------------------------------------------------------------------

// Words as a shell reads them: quotes group, and are removed.
std::vector<std::string> shellWords(std::string_view line) {
    std::vector<std::string> words;
    std::string word;
    bool inWord = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (c == '\'' || c == '"') {
            const std::size_t close = line.find(c, i + 1);
            word += line.substr(i + 1, close - i - 1);
            i = close;
            inWord = true;
        } else if (c == ' ') {
            if (inWord) words.push_back(std::exchange(word, {}));
            inWord = false;
        } else {
            word += c;
            inWord = true;
        }
    }
    if (inWord) words.push_back(word);
    return words;
}

struct CurlCommand {
    std::string method = "GET";
    std::string path;
    std::vector<std::string> headers;
    std::string body;
    bool showHead = false;
    std::string sendJar, saveJar;
};

CurlCommand parseCurl(const std::vector<std::string>& words) {
    CurlCommand command;
    for (std::size_t i = 1; i < words.size(); ++i) {
        const std::string& word = words[i];
        const auto value = [&] { return words.at(++i); };
        if (word == "-i") {
            command.showHead = true;
        } else if (word == "-s") {
        } else if (word == "-X") {
            command.method = value();
        } else if (word == "-H") {
            command.headers.push_back(value());
        } else if (word == "-d") {
            command.body = value();
            if (command.method == "GET") command.method = "POST";
        } else if (word == "-b") {
            command.sendJar = value();
        } else if (word == "-c") {
            command.saveJar = value();
        } else if (word.starts_with("http://localhost:3000")) {
            command.path = word.substr(21).empty() ? "/" : word.substr(21);
        } else {
            throw std::runtime_error("curl option the examples do not support: " + word);
        }
    }
    return command;
}

struct Reply {
    std::string head; // status line and headers, CRLF removed
    std::string body;
};

Reply splitReply(const std::string& raw) {
    const std::size_t end = raw.find("\r\n\r\n");
    std::string head = raw.substr(0, end);
    std::erase(head, '\r');
    return {head, end == std::string::npos ? "" : raw.substr(end + 4)};
}

// ---- one document ------------------------------------------------------------------

class DocumentRun {
public:
    explicit DocumentRun(std::string document) : document_(std::move(document)) {}
    ~DocumentRun() { stopServer(); }

    void run(const std::vector<Block>& blocks) {
        for (std::size_t i = 0; i < blocks.size(); ++i) {
            const Block& block = blocks[i];
            SCOPED_TRACE(document_ + ":" + std::to_string(block.line));
            if (block.info.empty()) continue;
            if (block.info[0] == "project") {
                startProject(block.info[1]);
            } else if (!block.valueOf("file").empty()) {
                writeProjectFile(block.valueOf("file"), block.text);
            } else if (block.has("script")) {
                ASSERT_LT(i + 1, blocks.size()) << "a script needs an output block";
                ASSERT_TRUE(blocks[i + 1].has("output")) << "a script needs an output block";
                runScript(block.text, blocks[++i].text);
            } else if (block.has("run")) {
                runConsole(block.text, block.line);
            }
        }
    }

private:
    void startProject(const std::string& name) {
        stopServer();
        project_ = root_.path() / name;
        fs::create_directories(project_ / "app");
        fs::create_directories(project_ / "views");
    }

    void writeProjectFile(const std::string& path, const std::string& text) {
        test::writeFile(project_ / path, text);
        stale_ = true;
    }

    static void runScript(const std::string& source, const std::string& shown) {
        std::istringstream in;
        std::ostringstream out;
        RuntimeSession session(in, out, false);
        std::string error;
        try {
            session.loadSource("", source);
        } catch (const HalvixError& failure) {
            error = "app/main.hvx:" + std::to_string(failure.span().startLine) + ":" +
                    std::to_string(failure.span().startColumn) + ": " + failure.what() + "\n";
        } catch (const std::exception& failure) {
            error = std::string(failure.what()) + "\n";
        }
        expectShown(shown, out.str() + error, "script:\n" + source);
    }

    void runConsole(const std::string& text, int line) {
        const std::vector<std::string> lines = splitLines(text);
        for (std::size_t i = 0; i < lines.size();) {
            ASSERT_TRUE(lines[i].starts_with("$ ")) << "a console block starts with a command";
            const std::string command = lines[i].substr(2);
            std::string shown;
            for (++i; i < lines.size() && !lines[i].starts_with("$ "); ++i)
                shown += lines[i] + "\n";
            SCOPED_TRACE("$ " + command + " (block at line " + std::to_string(line) + ")");
            runCommand(shellWords(command), shown);
        }
    }

    void runCommand(const std::vector<std::string>& words, const std::string& shown) {
        if (words.at(0) == "cd") {
            stopServer();
            project_ = fs::weakly_canonical(project_ / words.at(1));
        } else if (words[0] == "halvix") {
            const test::ProcessResult result =
                test::runHalvix({words.begin() + 1, words.end()}, project_);
            expectShown(shown, result.out, "output of halvix");
            stale_ = true;
        } else if (words[0] == "curl") {
            runCurl(parseCurl(words), shown);
        } else {
            FAIL() << "the examples run halvix, curl and cd, not " << words[0];
        }
    }

    void runCurl(const CurlCommand& curl, const std::string& shown) {
        ensureServer();
        ASSERT_TRUE(server_) << "the project did not start";
        std::string request = curl.method + " " + curl.path + " HTTP/1.1\r\nHost: localhost\r\n";
        for (const std::string& header : curl.headers) request += header + "\r\n";
        if (!curl.sendJar.empty() && !jars_[curl.sendJar].empty()) {
            request += "Cookie: " + jars_[curl.sendJar] + "\r\n";
        }
        if (!curl.body.empty()) {
            if (std::none_of(curl.headers.begin(), curl.headers.end(),
                             [](const std::string& h) { return h.starts_with("Content-Type"); })) {
                request += "Content-Type: application/x-www-form-urlencoded\r\n";
            }
            request += "Content-Length: " + std::to_string(curl.body.size()) + "\r\n";
        }
        const Reply reply = splitReply(test::exchange(port_, request + "\r\n" + curl.body));
        if (!curl.saveJar.empty()) keepCookie(reply.head, jars_[curl.saveJar]);
        if (!curl.showHead) {
            expectShown(shown, reply.body, "body");
            return;
        }
        expectHead(shown, reply);
    }

    // The shown status line must be the reply's; each shown header must be
    // among the reply's; the shown body must be the body.
    static void expectHead(const std::string& shown, const Reply& reply) {
        const std::size_t blank = shown.find("\n\n");
        const std::vector<std::string> shownHead = splitLines(shown.substr(0, blank));
        const std::vector<std::string> head = splitLines(reply.head);
        ASSERT_FALSE(shownHead.empty());
        EXPECT_EQ(shownHead[0], head.at(0));
        for (std::size_t i = 1; i < shownHead.size(); ++i) {
            EXPECT_TRUE(std::any_of(
                head.begin() + 1, head.end(),
                [&](const std::string& line) { return lineMatches(shownHead[i], line); }))
                << "header " << shownHead[i] << " not in\n"
                << reply.head;
        }
        expectShown(blank == std::string::npos ? "" : shown.substr(blank + 2), reply.body, "body");
    }

    static void keepCookie(const std::string& head, std::string& jar) {
        for (const std::string& line : splitLines(head)) {
            if (!line.starts_with("Set-Cookie: ")) continue;
            const std::string cookie = line.substr(12, line.find(';') - 12);
            jar = line.find("Max-Age=0") != std::string::npos ? "" : cookie;
        }
    }

    void ensureServer() {
        if (server_ && !stale_) return;
        stopServer();
        quietBrowser();
        port_ = test::freePort();
        server_ = test::startHalvix({"start", "--port", std::to_string(port_)}, project_);
        if (!server_->waitForOutput("Press Q to quit")) {
            ADD_FAILURE() << server_->output();
            server_.reset();
        }
        stale_ = false;
    }

    // The example project is the test's: no browser window for it.
    void quietBrowser() {
        const fs::path config = project_ / "halvix.config.json";
        Value settings = loadJsonObjectFile(config);
        settings.asObject()->insert_or_assign("open_browser", Value(false));
        test::writeFile(config, toJson(settings));
    }

    void stopServer() {
        if (!server_) return;
        server_->signal(SIGINT);
        EXPECT_EQ(server_->waitForExit(), 0) << server_->output();
        server_.reset();
    }

    std::string document_;
    test::TempDir root_;
    fs::path project_ = root_.path();
    std::unique_ptr<test::RunningProcess> server_;
    std::uint16_t port_ = 0;
    bool stale_ = true;
    std::map<std::string, std::string> jars_;
};

std::vector<std::string> documents() {
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(HALVIX_DOCS_DIR)) {
        if (entry.path().extension() == ".md") names.push_back(entry.path().stem().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

class DocumentExamples : public ::testing::TestWithParam<std::string> {};

TEST_P(DocumentExamples, RunAsShown) {
    const fs::path path = fs::path(HALVIX_DOCS_DIR) / (GetParam() + ".md");
    DocumentRun(path.filename().string()).run(readBlocks(test::readFile(path)));
}

INSTANTIATE_TEST_SUITE_P(Docs, DocumentExamples, ::testing::ValuesIn(documents()),
                         [](const ::testing::TestParamInfo<std::string>& param) {
                             std::string name = param.param;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

} // namespace
} // namespace halvix
