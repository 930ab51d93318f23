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
//                            changes the project folder; NAME=$(curl ...)
//                            keeps a response body for "$NAME" in later
//                            commands. The lines after a command are its
//                            expected output: a line "..." stands for any
//                            lines, "..." inside a line for any text.
//   <!-- project: <name> --> starts a new project folder, with empty app/ and
//                            views/ folders.
//   <!-- project: <name> postgres -->
//                            the same, with a PostgreSQL server of the test's
//                            own as the project's database (its
//                            halvix.config.json names it), for the pages
//                            that show SQL for PostgreSQL.
//
// Every other block is an illustration and is not run; a block with any
// other attribute fails, so a misspelt marker cannot skip an example.

#include "lang/errors.hpp"
#include "runtime/json.hpp"
#include "runtime/session.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/services.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <csignal>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace halvix {
namespace {

namespace fs = std::filesystem;

// Either a fenced block or a project marker. A fence opened with "hvx file=app/main.hvx" has those
// two words as info; a fence with nothing after it has an empty info.
struct Block {
    std::vector<std::string> info; // language, then attributes
    std::string text;
    int line = 0; // of the opening fence

    // The search starts after the language, so a language called "run" is no marker. The check for
    // an empty info keeps the start from passing the end.
    [[nodiscard]] bool has(std::string_view attribute) const {
        return std::find(info.begin() + (info.empty() ? 0 : 1), info.end(), attribute) !=
               info.end();
    }
    // Gives the text after "key=" in the first word that has it, and an empty string when none
    // does, which run() takes as "no such attribute".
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

// A final line break adds no empty line: "a\n" gives one line, "a\n\n" gives "a" and an empty one,
// and an empty text gives none.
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
// whose info is "project", the name and its attributes).
std::vector<Block> readBlocks(const std::string& markdown) {
    std::vector<Block> blocks;
    const std::vector<std::string> lines = splitLines(markdown);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        if (line.starts_with(kProjectMarker)) {
            std::vector<std::string> info = splitWords(
                line.substr(kProjectMarker.size(), line.find(" -->") - kProjectMarker.size()));
            info.insert(info.begin(), "project");
            blocks.push_back({std::move(info), {}, static_cast<int>(i + 1)});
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
    // Only the first gap is handled here; the recursive call deals with later ones. For "Date:
    // ...GMT" and "Date: Mon GMT" the gap is at 6, and the rest "GMT" is tried from each position
    // until it equals what is left at 10.
    const std::size_t gap = pattern.find("...");
    if (gap == std::string_view::npos) return pattern == text;
    if (!text.starts_with(pattern.substr(0, gap))) return false;
    const std::string_view rest = pattern.substr(gap + 3);
    // Position text.size() is included so that a gap at the end of the pattern can stand for no
    // text at all.
    for (std::size_t at = gap; at <= text.size(); ++at) {
        if (lineMatches(rest, text.substr(at))) return true;
    }
    return false;
}

// Compares patterns from index p with lines from index l, and both must run out together. With
// patterns a, ..., c and lines a, b, c, the gap first tries to cover nothing, fails on b, then
// covers b and matches c.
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

// Applied to both sides of a comparison, so the number of line breaks at the end never decides a
// match.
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

// Words as a shell reads them: quotes group and are removed, and $NAME
// outside single quotes is the variable's value.
std::vector<std::string> shellWords(std::string_view line,
                                    const std::map<std::string, std::string>& variables) {
    std::vector<std::string> words;
    std::string word;
    // Kept apart from word so that an empty pair of quotes still yields an empty argument, while a
    // run of spaces yields none.
    bool inWord = false;
    // Holds the open quote character, or 0 outside quotes. The other kind of quote is ordinary
    // text while one is open.
    char quote = 0;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (quote == 0 && (c == '\'' || c == '"')) {
            quote = c;
            inWord = true;
        } else if (c == quote) {
            quote = 0;
        } else if (c == '$' && quote != '\'') {
            // A name consists of capital letters and underscores, so it ends at the first other
            // character: with T set to 5, "a=$T b" in double quotes becomes the single word a=5 b.
            std::size_t end = i + 1;
            while (end < line.size() &&
                   (std::isupper(static_cast<unsigned char>(line[end])) != 0 || line[end] == '_')) {
                ++end;
            }
            // An unset variable throws here instead of becoming empty text. The value joins the
            // current word whole and is not split at its spaces.
            word += variables.at(std::string(line.substr(i + 1, end - i - 1)));
            // The loop adds one again, so this stops at the last character of the name.
            i = end - 1;
            inWord = true;
        } else if (c == ' ' && quote == 0) {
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

// The jar fields are keys into DocumentRun's jars_, not files on disk. The path stays empty until
// parseCurl meets a URL.
struct CurlCommand {
    std::string method = "GET";
    std::string path;
    std::vector<std::string> headers;
    std::string body;
    bool showHead = false;
    std::vector<std::string> formParts; // -F name=value, or name=@file
    std::string sendJar, saveJar;
};

// Used in the body and in the Content-Type header, which have to agree for the server to find the
// parts.
constexpr std::string_view kBoundary = "halvix-docs-boundary";

// The multipart body curl -F sends; name=@file sends the project's file.
std::string multipartBody(const std::vector<std::string>& parts, const fs::path& project) {
    std::string body;
    for (const std::string& part : parts) {
        const std::size_t equals = part.find('=');
        const std::string name = part.substr(0, equals);
        std::string value = part.substr(equals + 1);
        body += "--" + std::string(kBoundary) + "\r\nContent-Disposition: form-data; name=\"" +
                name + "\"";
        // For "file=@docs/a.txt" the part announces the filename a.txt, without its folder, and
        // carries the content of docs/a.txt from the project.
        if (value.starts_with("@")) {
            body += "; filename=\"" + fs::path(value.substr(1)).filename().string() +
                    "\"\r\nContent-Type: text/plain";
            value = test::readFile(project / value.substr(1));
        }
        body += "\r\n\r\n" + value + "\r\n";
    }
    // The two dashes after the boundary mark the end of the last part.
    return body + "--" + std::string(kBoundary) + "--\r\n";
}

CurlCommand parseCurl(const std::vector<std::string>& words) {
    CurlCommand command;
    for (std::size_t i = 1; i < words.size(); ++i) {
        const std::string& word = words[i];
        // Moves the loop's own index, so the option's argument is not read again as an option. An
        // option at the end of the command throws, since at() checks the range.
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
            // A method chosen earlier is kept: "-X PUT -d x" stays PUT, while "-d x" alone becomes
            // POST.
            if (command.method == "GET") command.method = "POST";
        } else if (word == "-F") {
            command.formParts.push_back(value());
            command.method = "POST";
        } else if (word == "-b") {
            command.sendJar = value();
        } else if (word == "-c") {
            command.saveJar = value();
        } else if (word.starts_with("http://localhost:3000")) {
            command.path = word.substr(21).empty() ? "/" : word.substr(21);
        } else {
            // Stopping here keeps an example from passing while one of its options is ignored.
            throw std::runtime_error("curl option the examples do not support: " + word);
        }
    }
    return command;
}

struct Reply {
    std::string head; // status line and headers, CRLF removed
    std::string body;
};

// Without a blank line the whole reply is the head and the body is empty. Carriage returns leave
// only the head, so that its lines compare equal to those written in a document; the body stays as
// received.
Reply splitReply(const std::string& raw) {
    const std::size_t end = raw.find("\r\n\r\n");
    std::string head = raw.substr(0, end);
    std::erase(head, '\r');
    return {head, end == std::string::npos ? "" : raw.substr(end + 4)};
}

// ---- one document ------------------------------------------------------------------

class DocumentRun {
public:
    // One object runs one document. The project folder, server, cookie jars and variables carry
    // over from block to block, so the order of the blocks matters.
    explicit DocumentRun(std::string document) : document_(std::move(document)) {}
    // The server is stopped while root_ still exists, because members are destroyed only after
    // this body has run.
    ~DocumentRun() { stopServer(); }

    void run(const std::vector<Block>& blocks) {
        for (std::size_t i = 0; i < blocks.size(); ++i) {
            const Block& block = blocks[i];
            SCOPED_TRACE(document_ + ":" + std::to_string(block.line));
            if (block.info.empty()) continue;
            expectKnownAttributes(block);
            if (block.info[0] == "project") {
                startProject(block.info.at(1), block.has("postgres"));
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
    static void expectKnownAttributes(const Block& block) {
        if (block.info[0] == "project") {
            for (std::size_t i = 2; i < block.info.size(); ++i) {
                EXPECT_EQ(block.info[i], "postgres") << "unknown project marker";
            }
            return;
        }
        for (std::size_t i = 1; i < block.info.size(); ++i) {
            const std::string& word = block.info[i];
            EXPECT_TRUE(word == "script" || word == "output" || word == "run" ||
                        word.starts_with("file="))
                << "unknown example marker: " << word;
        }
    }

    void startProject(const std::string& name, bool withPostgres) {
        stopServer();
        project_ = root_.path() / name;
        fs::create_directories(project_ / "app");
        fs::create_directories(project_ / "views");
        postgres_.reset();
        if (withPostgres) usePostgres();
    }

    void usePostgres() {
        postgres_ = std::make_unique<ProjectDatabase>();
        Object url;
        url.insert_or_assign("url", Value(postgres_->server.socketUrl()));
        Object config;
        config.insert_or_assign("database", Value(std::move(url)));
        test::writeFile(project_ / "halvix.config.json", toJson(Value(std::move(config))));
    }

    void writeProjectFile(const std::string& path, const std::string& text) {
        test::writeFile(project_ / path, text);
        // Makes the next request restart the server, so that its answer reflects the file just
        // written.
        stale_ = true;
    }

    static void runScript(const std::string& source, const std::string& shown) {
        std::istringstream in;
        std::ostringstream out;
        RuntimeSession session(in, out, DebugDumps{});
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
        // There is no increment here: the inner loop collects the output lines and leaves the
        // index on the next command.
        for (std::size_t i = 0; i < lines.size();) {
            ASSERT_TRUE(lines[i].starts_with("$ ")) << "a console block starts with a command";
            const std::string command = lines[i].substr(2);
            std::string shown;
            for (++i; i < lines.size() && !lines[i].starts_with("$ "); ++i)
                shown += lines[i] + "\n";
            SCOPED_TRACE("$ " + command + " (block at line " + std::to_string(line) + ")");
            // In "TOKEN=$(curl -s URL)" the match is at 5, so the name is the first 5 characters
            // and the command starts at 8. The 4 taken off the length are the three matched
            // characters and the closing parenthesis.
            const std::size_t assignment = command.find("=$(");
            if (assignment != std::string::npos && command.ends_with(")")) {
                EXPECT_EQ(shown, "") << "an assignment shows no output";
                assignFromCurl(command.substr(0, assignment),
                               command.substr(assignment + 3, command.size() - assignment - 4));
            } else {
                // Words are expanded just before the command runs, so it sees the variables set by
                // the lines above it.
                runCommand(shellWords(command, variables_), shown);
            }
        }
    }

    // NAME=$(curl ...): the body, without its final line break.
    void assignFromCurl(const std::string& name, const std::string& command) {
        const std::vector<std::string> words = shellWords(command, variables_);
        ASSERT_EQ(words.at(0), "curl") << "only curl's output is assigned";
        const std::optional<Reply> reply = send(parseCurl(words));
        ASSERT_TRUE(reply);
        variables_[name] = withoutFinalNewlines(reply->body);
    }

    void runCommand(const std::vector<std::string>& words, const std::string& shown) {
        if (words.at(0) == "cd") {
            stopServer();
            // Resolves "..", so "cd .." from the project folder ends in its parent. The next
            // request then starts a server for the new folder.
            project_ = fs::weakly_canonical(project_ / words.at(1));
        } else if (words[0] == "halvix") {
            const test::ProcessResult result =
                test::runHalvix({words.begin() + 1, words.end()}, project_);
            expectShown(shown, result.out, "output of halvix");
            // The command may have changed project files, so a running server is no longer taken
            // as current.
            stale_ = true;
        } else if (words[0] == "curl") {
            runCurl(parseCurl(words), shown);
        } else {
            FAIL() << "the examples run halvix, curl and cd, not " << words[0];
        }
    }

    void runCurl(const CurlCommand& curl, const std::string& shown) {
        const std::optional<Reply> reply = send(curl);
        ASSERT_TRUE(reply);
        if (curl.showHead) {
            expectHead(shown, *reply);
        } else {
            expectShown(shown, reply->body, "body");
        }
    }

    // The request curl would send, its cookies kept as curl's jars keep
    // them; nothing when the project does not start.
    std::optional<Reply> send(const CurlCommand& curl) {
        ensureServer();
        if (!server_) return std::nullopt;
        std::string request =
            curl.method + " " + curl.path + " HTTP/1.1\r\nHost: localhost:3000\r\n";
        for (const std::string& header : curl.headers) request += header + "\r\n";
        if (!curl.sendJar.empty() && !jars_[curl.sendJar].empty()) {
            request += "Cookie: " + cookieHeader(jars_[curl.sendJar]) + "\r\n";
        }
        std::string body =
            curl.formParts.empty() ? curl.body : multipartBody(curl.formParts, project_);
        if (!body.empty()) {
            request +=
                contentTypeLine(curl) + "Content-Length: " + std::to_string(body.size()) + "\r\n";
        }
        Reply reply = splitReply(test::exchange(port_, request + "\r\n" + body));
        if (!curl.saveJar.empty()) keepCookie(reply.head, jars_[curl.saveJar]);
        return reply;
    }

    // The Content-Type curl adds to a body the command gives none for.
    static std::string contentTypeLine(const CurlCommand& curl) {
        // The form type has to carry the boundary, so it is written whatever headers the command
        // gives.
        if (!curl.formParts.empty()) {
            return "Content-Type: multipart/form-data; boundary=" + std::string(kBoundary) + "\r\n";
        }
        const bool given =
            std::any_of(curl.headers.begin(), curl.headers.end(),
                        [](const std::string& h) { return h.starts_with("Content-Type"); });
        return given ? "" : "Content-Type: application/x-www-form-urlencoded\r\n";
    }

    // The shown status line must be the reply's; each shown header must be
    // among the reply's; the shown body must be the body.
    static void expectHead(const std::string& shown, const Reply& reply) {
        // The first blank line in the shown text separates head from body, as in a real reply.
        const std::size_t blank = shown.find("\n\n");
        const std::vector<std::string> shownHead = splitLines(shown.substr(0, blank));
        const std::vector<std::string> head = splitLines(reply.head);
        ASSERT_FALSE(shownHead.empty());
        EXPECT_EQ(shownHead[0], head.at(0));
        for (std::size_t i = 1; i < shownHead.size(); ++i) {
            // Order does not matter and headers that are not shown are ignored. A shown value may
            // contain "..." for parts that change from run to run.
            EXPECT_TRUE(std::any_of(
                head.begin() + 1, head.end(),
                [&](const std::string& line) { return lineMatches(shownHead[i], line); }))
                << "header " << shownHead[i] << " not in\n"
                << reply.head;
        }
        // A head shown alone leaves the body unchecked.
        if (blank != std::string::npos) expectShown(shown.substr(blank + 2), reply.body, "body");
    }

    // Cookies by name, as a jar keeps them.
    using Jar = std::map<std::string, std::string>;

    static void keepCookie(const std::string& head, Jar& jar) {
        for (const std::string& line : splitLines(head)) {
            if (!line.starts_with("Set-Cookie: ")) continue;
            // 12 is the length of "Set-Cookie: ", so "Set-Cookie: sid=abc; Path=/" gives
            // "sid=abc". Without a semicolon the rest of the line is taken.
            const std::string cookie = line.substr(12, line.find(';') - 12);
            const std::string name = cookie.substr(0, cookie.find('='));
            // This is how a server deletes a cookie, so the jar drops it instead of sending it
            // again.
            if (line.find("Max-Age=0") != std::string::npos) {
                jar.erase(name);
            } else {
                // The whole pair is stored under its name: a newer value replaces the older one,
                // and cookieHeader() can join the entries as they are.
                jar[name] = cookie;
            }
        }
    }

    // Entries a=1 and b=2 become "a=1; b=2", in order of name because the jar is a sorted map.
    static std::string cookieHeader(const Jar& jar) {
        std::string header;
        for (const auto& [name, cookie] : jar) header += (header.empty() ? "" : "; ") + cookie;
        return header;
    }

    void ensureServer() {
        // One server answers successive requests until a file is written, a halvix command runs or
        // the folder changes.
        if (server_ && !stale_) return;
        stopServer();
        // Has to come before the start, so that the server finds the changed setting.
        quietProject();
        test::ServingHalvix serving = test::serveHalvix({"start"}, project_);
        port_ = serving.port;
        server_ = std::move(serving.process);
        // Port 0 means the server did not come up. Its output is reported before the process
        // object is dropped, and the empty pointer tells send() to give up.
        if (port_ == 0) {
            ADD_FAILURE() << server_->output();
            server_.reset();
        }
        stale_ = false;
    }

    // The example project is the test's: no browser window for it. Live
    // reload stays on, so the examples are what `halvix start` answers.
    void quietProject() {
        const fs::path config = project_ / "halvix.config.json";
        Value settings = loadJsonObjectFile(config);
        // Replaces or adds this one entry; the project's other settings are written back with it.
        settings.asObject()->insert_or_assign("open_browser", Value(false));
        test::writeFile(config, toJson(settings));
    }

    void stopServer() {
        // Makes the call harmless when nothing is running, so callers need not check first.
        if (!server_) return;
        server_->signal(SIGINT);
        // Waits for the process to end before a folder change or restart goes on. An exit code
        // other than 0 after the interrupt fails the document's test.
        EXPECT_EQ(server_->waitForExit(), 0) << server_->output();
        server_.reset();
    }

    std::string document_;
    test::TempDir root_;
    // A server of the project's own, so no project sees another's tables.
    struct ProjectDatabase {
        test::TempDir folder;
        test::PostgresServer server{folder.path()};
    };
    std::unique_ptr<ProjectDatabase> postgres_;
    // Reads root_, which therefore has to be declared above it. Until a project marker appears,
    // commands run in the temporary folder itself.
    fs::path project_ = root_.path();
    std::unique_ptr<test::RunningProcess> server_;
    std::uint16_t port_ = 0;
    bool stale_ = true;
    std::map<std::string, Jar> jars_;
    std::map<std::string, std::string> variables_;
};

std::vector<std::string> documents() {
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(HALVIX_DOCS_DIR)) {
        if (entry.path().extension() == ".md") names.push_back(entry.path().stem().string());
    }
    // Directory iteration has no fixed order, so sorting keeps the order of the tests the same on
    // each machine.
    std::sort(names.begin(), names.end());
    return names;
}

class DocumentExamples : public ::testing::TestWithParam<std::string> {};

TEST_P(DocumentExamples, RunAsShown) {
    const fs::path path = fs::path(HALVIX_DOCS_DIR) / (GetParam() + ".md");
    // The temporary object is destroyed at the end of this statement, so a failure while stopping
    // the server still counts for this document.
    DocumentRun(path.filename().string()).run(readBlocks(test::readFile(path)));
}

INSTANTIATE_TEST_SUITE_P(Docs, DocumentExamples, ::testing::ValuesIn(documents()),
                         [](const ::testing::TestParamInfo<std::string>& param) {
                             std::string name = param.param;
                             // GoogleTest allows only letters, digits and underscores in these
                             // names. They must also be unique, so two documents may not differ
                             // only by a hyphen and an underscore.
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

} // namespace
} // namespace halvix
