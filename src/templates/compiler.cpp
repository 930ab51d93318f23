// Template compiler: template files and inline fragments into node trees.
#include "lang/errors.hpp"
#include "lang/lexer.hpp"
#include "lang/parser.hpp"
#include "platform/files.hpp"
#include "runtime/text.hpp"
#include "templates/template_engine.hpp"

#include <algorithm>
#include <stdexcept>
#include <system_error>

namespace halvix {
namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const std::string& message) { throw std::runtime_error(message); }

bool isNameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool isNameChar(char c) { return isNameStart(c) || (c >= '0' && c <= '9'); }

std::size_t nameEnd(std::string_view text, std::size_t from) {
    while (from < text.size() && isNameChar(text[from])) ++from;
    return from;
}

// Calls `visit(line, hasLineFeed)` for each line, the line feed not included
// (a carriage return before it is).
template <typename Visit>
void forEachLine(std::string_view text, Visit&& visit) {
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            visit(text.substr(start), false);
            return;
        }
        visit(text.substr(start, end - start), true);
        start = end + 1;
    }
}

void appendLine(std::string& out, std::string_view line, bool hasLineFeed) {
    out += line;
    if (hasLineFeed) out += '\n';
}

// Splits a template file's lines into its extend line, sections and body.
class TemplateFileReader {
public:
    explicit TemplateFileReader(const fs::path& path) : path_(path) {}

    TemplateFileParts read(std::string_view text) {
        forEachLine(text,
                    [&](std::string_view line, bool hasLineFeed) { readLine(line, hasLineFeed); });
        if (section_) {
            fail("Unclosed section '" + *section_ + "' in template " + path_.string());
        }
        return std::move(parts_);
    }

private:
    void readLine(std::string_view line, bool hasLineFeed) {
        const std::string_view trimmed = trimBlanks(line);
        if (extendPossible_ && !trimmed.empty()) {
            extendPossible_ = false;
            if (trimmed.starts_with("extend ")) {
                readExtend(line);
                return;
            }
        }
        if (section_) {
            if (trimmed == "}") {
                parts_.sections.insert_or_assign(*section_, std::move(sectionText_));
                section_.reset();
                sectionText_.clear();
            } else {
                appendLine(sectionText_, line, hasLineFeed);
            }
            return;
        }
        if (trimmed.starts_with("section ")) {
            openSection(line, trimmed);
            return;
        }
        appendLine(parts_.body, line, hasLineFeed);
    }

    void readExtend(std::string_view line) {
        const std::size_t first = line.find('"');
        const std::size_t last = line.rfind('"');
        if (first == std::string_view::npos || first == last) {
            fail("Invalid extend directive: " + std::string(line));
        }
        parts_.layout = TemplateEngine::resolveSiblingPath(
            path_, std::string(line.substr(first + 1, last - first - 1)));
    }

    void openSection(std::string_view line, std::string_view trimmed) {
        if (!trimmed.ends_with('{')) fail("Invalid section directive: " + std::string(line));
        const std::string_view name =
            trimBlanks(trimmed.substr(8, trimmed.size() - 9)); // between "section " and '{'
        if (name.empty()) fail("Section name must not be empty.");
        section_ = std::string(name);
    }

    const fs::path& path_;
    TemplateFileParts parts_;
    bool extendPossible_ = true;
    std::optional<std::string> section_;
    std::string sectionText_;
};

// Reads nodes of one body, section or fragment text.
class NodeParser {
public:
    NodeParser(std::string_view text, std::vector<fs::path>& dependencies,
               const IncludeResolver& resolveInclude)
        : text_(text), dependencies_(dependencies), resolveInclude_(resolveInclude) {}

    ParsedNodes parse(std::size_t& position, const std::vector<std::string_view>& terminators) {
        ParsedNodes result;
        while (position < text_.size()) {
            const std::size_t expression = text_.find("{{", position);
            const std::size_t directive = text_.find("{%", position);
            const std::size_t tag = nextTag(position);
            const std::size_t next = std::min({expression, directive, tag});
            if (next == std::string_view::npos) {
                addText(result.nodes, text_.substr(position));
                position = text_.size();
                break;
            }
            addText(result.nodes, text_.substr(position, next - position));
            if (next == expression) {
                position = readExpression(next, result.nodes);
            } else if (next == directive) {
                std::string_view word;
                position = readDirectiveText(next, word);
                if (std::find(terminators.begin(), terminators.end(), word) != terminators.end()) {
                    result.terminator = std::string(word);
                    return result;
                }
                result.nodes.push_back(readDirective(word, position));
            } else {
                auto parsedTag = parseComponentTag(text_, next);
                result.nodes.push_back(std::move(parsedTag->first));
                position = parsedTag->second;
            }
        }
        return result;
    }

private:
    // The earliest '<' at or after `from` that starts a component tag.
    // Remembered, so long texts with few tags are not rescanned each time.
    std::size_t nextTag(std::size_t from) {
        if (tagSearchedFrom_ <= from &&
            (tagFound_ == std::string_view::npos || tagFound_ >= from)) {
            return tagFound_;
        }
        tagSearchedFrom_ = from;
        for (std::size_t at = text_.find('<', from); at != std::string_view::npos;
             at = text_.find('<', at + 1)) {
            if (parseComponentTag(text_, at)) return tagFound_ = at;
        }
        return tagFound_ = std::string_view::npos;
    }

    static void addText(TemplateNodes& nodes, std::string_view text) {
        if (text.empty()) return;
        TemplateNode node;
        node.text = std::string(text);
        nodes.push_back(std::move(node));
    }

    std::size_t readExpression(std::size_t open, TemplateNodes& nodes) {
        const std::size_t close = text_.find("}}", open + 2);
        if (close == std::string_view::npos) fail("Unclosed template expression.");
        TemplateNode node;
        node.kind = TemplateNodeKind::Expression;
        node.expression = compileTemplateExpression(
            std::string(trimBlanks(text_.substr(open + 2, close - open - 2))));
        nodes.push_back(std::move(node));
        return close + 2;
    }

    std::size_t readDirectiveText(std::size_t open, std::string_view& directive) const {
        const std::size_t close = text_.find("%}", open + 2);
        if (close == std::string_view::npos) fail("Unclosed template directive.");
        directive = trimBlanks(text_.substr(open + 2, close - open - 2));
        return close + 2;
    }

    TemplateNode readDirective(std::string_view directive, std::size_t& position) {
        if (directive.starts_with("for ")) return readFor(directive, position);
        if (directive.starts_with("include ")) return readInclude(directive);
        if (directive.starts_with("if ")) return readIf(directive, position);
        const std::string text(directive);
        if (directive == "else" || directive == "end") {
            fail("Unexpected template directive {% " + text + " %}.");
        }
        fail("Unknown template directive {% " + text + " %}.");
    }

    // for <name> in <iterable>
    TemplateNode readFor(std::string_view directive, std::size_t& position) {
        const std::string text(directive);
        const std::string_view rest = trimBlanks(directive.substr(4));
        if (rest.empty()) fail("Invalid for directive: " + text);
        if (!isNameStart(rest.front())) fail("Invalid loop variable in directive: " + text);
        const std::size_t variableEnd = nameEnd(rest, 0);
        std::size_t in = variableEnd;
        while (in < rest.size() && (rest[in] == ' ' || rest[in] == '\t')) ++in;
        if (rest.substr(in, 2) != "in") fail("For directive must use 'in': " + text);
        const std::string_view iterable = trimBlanks(rest.substr(in + 2));
        if (iterable.empty()) fail("For directive iterable expression must not be empty.");

        TemplateNode node;
        node.kind = TemplateNodeKind::For;
        node.text = std::string(rest.substr(0, variableEnd));
        node.expression = compileTemplateExpression(std::string(iterable));
        ParsedNodes body = parse(position, {"end"});
        if (body.terminator != "end") fail("For directive must be closed with {% end %}.");
        node.children = std::move(body.nodes);
        return node;
    }

    TemplateNode readInclude(std::string_view directive) {
        const std::string_view quoted = trimBlanks(directive.substr(8));
        if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') {
            fail("Include directive must be formatted as include \"file.hvx\".");
        }
        const std::string_view relative = quoted.substr(1, quoted.size() - 2);
        if (relative.empty()) fail("Include directive path must not be empty.");
        TemplateNode node;
        node.kind = TemplateNodeKind::Include;
        node.path = resolveInclude_(std::string(relative));
        if (std::find(dependencies_.begin(), dependencies_.end(), node.path) ==
            dependencies_.end()) {
            dependencies_.push_back(node.path);
        }
        return node;
    }

    TemplateNode readIf(std::string_view directive, std::size_t& position) {
        const std::string_view condition = trimBlanks(directive.substr(3));
        if (condition.empty()) fail("If directive condition must not be empty.");
        TemplateNode node;
        node.kind = TemplateNodeKind::If;
        node.expression = compileTemplateExpression(std::string(condition));
        ParsedNodes whenTrue = parse(position, {"else", "end"});
        node.children = std::move(whenTrue.nodes);
        if (whenTrue.terminator == "else") {
            ParsedNodes whenFalse = parse(position, {"end"});
            if (whenFalse.terminator != "end") {
                fail("If directive else branch must be closed with {% end %}.");
            }
            node.elseChildren = std::move(whenFalse.nodes);
        } else if (whenTrue.terminator != "end") {
            fail("If directive must be closed with {% end %}.");
        }
        return node;
    }

    std::string_view text_;
    std::vector<fs::path>& dependencies_;
    const IncludeResolver& resolveInclude_;
    std::size_t tagSearchedFrom_ = std::string_view::npos;
    std::size_t tagFound_ = std::string_view::npos;
};

// name="value" pairs after a component's name; bare names have empty values.
std::unordered_map<std::string, std::string> readAttributes(std::string_view text) {
    std::unordered_map<std::string, std::string> attributes;
    std::size_t at = 0;
    const auto skipSpace = [&] {
        while (at < text.size() && isBlank(text[at])) ++at;
    };
    for (;;) {
        skipSpace();
        const std::size_t end = nameEnd(text, at);
        if (end == at) break; // the rest is ignored
        std::string name(text.substr(at, end - at));
        at = end;
        skipSpace();
        std::string value;
        if (at < text.size() && text[at] == '=') {
            ++at;
            skipSpace();
            if (at >= text.size() || text[at] != '"') {
                fail("Component attribute '" + name + "' must use quoted values.");
            }
            const std::size_t close = text.find('"', at + 1);
            if (close == std::string_view::npos) fail("Unterminated component attribute value.");
            value = std::string(text.substr(at + 1, close - at - 1));
            at = close + 1;
        }
        attributes.insert_or_assign(std::move(name), std::move(value));
    }
    return attributes;
}

} // namespace

fs::path weaklyCanonical(const fs::path& path) {
    std::error_code error;
    fs::path canonical = fs::weakly_canonical(path, error);
    return error ? path : canonical;
}

fs::path TemplateEngine::resolveSiblingPath(const fs::path& ownerFile,
                                            const std::string& relative) {
    return weaklyCanonical(ownerFile.parent_path() / relative);
}

std::string normalizeIncludeLines(std::string_view text) {
    std::string normalized;
    normalized.reserve(text.size());
    forEachLine(text, [&](std::string_view line, bool hasLineFeed) {
        const std::string_view trimmed = trimBlanks(line);
        if (trimmed.starts_with("include ")) {
            normalized += "{% ";
            normalized += trimmed;
            normalized += " %}";
            if (hasLineFeed) normalized += '\n';
        } else {
            appendLine(normalized, line, hasLineFeed);
        }
    });
    return normalized;
}

TemplateExpression compileTemplateExpression(const std::string& source) {
    try {
        Lexer lexer(source);
        return {source, std::shared_ptr<const Expr>(Parser(lexer).parseExpressionOnly())};
    } catch (const HalvixError& error) {
        fail("Template expression '{{ " + source + " }}' failed: " + error.what());
    }
}

TemplateFileParts readTemplateFile(const fs::path& path) {
    return TemplateFileReader(path).read(
        platform::readWholeFileOr(path, "Unable to open template file: "));
}

std::optional<std::pair<TemplateNode, std::size_t>> parseComponentTag(std::string_view text,
                                                                      std::size_t at) {
    if (at + 1 >= text.size() || !isNameStart(text[at + 1])) return std::nullopt;
    // A candidate ends at the first '>': only "/>" there makes it a tag, so
    // an ordinary element never swallows what follows it.
    const std::size_t close = text.find('>', at + 1);
    if (close == std::string_view::npos || text[close - 1] != '/') return std::nullopt;
    const std::string_view inner = trimBlanks(text.substr(at + 1, close - 1 - (at + 1)));
    const std::size_t nameLength = nameEnd(inner, 0);
    if (nameLength == 0) return std::nullopt;

    TemplateNode node;
    node.kind = TemplateNodeKind::Component;
    node.text = std::string(inner.substr(0, nameLength));
    node.raw = std::string(text.substr(at, close + 1 - at));
    for (auto& [name, value] : readAttributes(inner.substr(nameLength))) {
        ComponentAttribute attribute{name, std::move(value), std::nullopt};
        const std::string_view trimmed = trimBlanks(attribute.value);
        if (trimmed.size() > 3 && trimmed.starts_with("{{") && trimmed.ends_with("}}")) {
            attribute.expression = compileTemplateExpression(
                std::string(trimBlanks(trimmed.substr(2, trimmed.size() - 4))));
        }
        node.attributes.push_back(std::move(attribute));
    }
    return std::make_pair(std::move(node), close + 1);
}

ParsedNodes parseTemplateNodes(std::string_view text, std::size_t& position,
                               const std::vector<std::string_view>& terminators,
                               std::vector<fs::path>& dependencies,
                               const IncludeResolver& resolveInclude) {
    return NodeParser(text, dependencies, resolveInclude).parse(position, terminators);
}

} // namespace halvix
