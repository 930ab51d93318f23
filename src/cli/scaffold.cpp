#include "cli/scaffold.hpp"

#include "cli/scaffold_texts.hpp"
#include "project/layout.hpp"

#include <stdexcept>
#include <system_error>

namespace halvix {
namespace fs = std::filesystem;

namespace {

bool isSeparator(char c) { return c == ' ' || c == '-' || c == '_'; }

// Only ASCII letters change, whatever the locale; other bytes, such as those of a UTF-8 sequence,
// pass through as they are.
char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The text with "@DISPLAY@" and "@ESCAPED@" replaced, in one pass, so a
// name that itself holds such a token is not replaced again.
std::string fill(std::string_view text, const std::string& display, const std::string& escaped) {
    constexpr std::string_view kDisplay = "@DISPLAY@";
    constexpr std::string_view kEscaped = "@ESCAPED@";
    std::string filled;
    filled.reserve(text.size() + 64);
    while (!text.empty()) {
        const std::size_t at = text.find('@');
        // With no '@' left, `at` is npos and substr takes the whole rest, so the loop can end on
        // the next line.
        filled += text.substr(0, at);
        if (at == std::string_view::npos) break;
        text.remove_prefix(at);
        if (text.starts_with(kDisplay)) {
            filled += display;
            text.remove_prefix(kDisplay.size());
        } else if (text.starts_with(kEscaped)) {
            filled += escaped;
            text.remove_prefix(kEscaped.size());
        } else {
            // An '@' that starts neither token is ordinary text, as in the style sheet's "@media":
            // it is copied alone and the search goes on right after it.
            filled += '@';
            text.remove_prefix(1);
        }
    }
    return filled;
}

} // namespace

fs::path projectPathFor(const std::string& name) {
    if (name.empty()) throw std::runtime_error("Project name must not be empty.");
    const fs::path relative(name);
    // Joining with operator/ drops the left side when the right side is absolute, so a rooted name
    // would replace the working directory instead of extending it.
    if (relative.has_root_path()) {
        throw std::runtime_error("Project name must be a relative folder name.");
    }
    return fs::current_path() / relative;
}

std::string projectDisplayName(const fs::path& folder) {
    const std::string component = folder.filename().string();
    std::string display;
    bool startOfWord = true;
    for (const char c : component) {
        if (isSeparator(c)) {
            // A run of separators gives one space and leading ones give none: "--my__app" becomes
            // "My App".
            if (!display.empty() && display.back() != ' ') display += ' ';
            startOfWord = true;
            continue;
        }
        display += startOfWord ? upper(c) : lower(c);
        startOfWord = false;
    }
    return display.empty() ? "Halvix App" : display;
}

std::string escapeForLiteral(std::string_view text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (const char c : text) {
        switch (c) {
        case '\\': escaped += "\\\\"; break;
        case '"': escaped += "\\\""; break;
        case '\n': escaped += "\\n"; break;
        case '\t': escaped += "\\t"; break;
        default: escaped += c;
        }
    }
    return escaped;
}

fs::path createProject(const std::string& name) {
    const fs::path path = projectPathFor(name);
    const std::string display = projectDisplayName(path);
    const std::string escaped = escapeForLiteral(display);
    std::error_code error;
    if (fs::exists(fs::symlink_status(path, error))) {
        throw std::runtime_error("Project directory already exists: " + path.string());
    }
    for (const char* folder : {"app", "views", "views/partials", "public", "storage", "migrations",
                               "packages", "tests", "scripts"}) {
        ensureDirectory(path / folder);
    }
    const std::pair<const char*, const char*> files[] = {
        {"app/main.hvx", scaffold::kMainScript},
        {"views/layout.hvx", scaffold::kLayout},
        {"views/index.hvx", scaffold::kIndexPage},
        {"views/docs.hvx", scaffold::kDocsPage},
        {"views/contact.hvx", scaffold::kContactPage},
        {"views/partials/nav.hvx", scaffold::kNavPartial},
        {"public/style.css", scaffold::kStyleSheet},
        {"halvix.config.json", scaffold::kConfiguration},
        {"README.md", scaffold::kReadme},
        {"tests/app_test.hvx", scaffold::kAppTest},
        {"storage/.gitkeep", ""},
        {"scripts/seed.hvx", scaffold::kSeedScript},
    };
    for (const auto& [file, text] : files) writeTextFile(path / file, fill(text, display, escaped));
    return path;
}

} // namespace halvix
