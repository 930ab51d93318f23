// Template compiler: template files and inline fragments into node trees.
#include "lang/errors.hpp"

#include "base/fail.hpp"
#include "base/nesting.hpp"
#include "base/text.hpp"
#include "lang/compiler.hpp"
#include "lang/lexer.hpp"
#include "lang/limits.hpp"
#include "lang/parser.hpp"
#include "platform/files.hpp"
#include "templates/template_engine.hpp"

#include <algorithm>
#include <stdexcept>
#include <system_error>

namespace halvix {
namespace fs = std::filesystem;

namespace {

// A span for one place of a text: line and column as the file counts them.
SourceSpan placeAt(const std::string* file, std::int32_t line, std::int32_t column) {
    // Both ends get the same line and column, and the offsets stay 0; spanAt overwrites them when
    // it knows the offset.
    return {0, line, column, 0, line, column, file};
}

bool isNameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool isNameChar(char c) { return isNameStart(c) || (c >= '0' && c <= '9'); }

// Returns `from` itself when no name character stands there, which callers read as "no name". A
// leading digit is accepted here, so readFor and parseComponentTag test isNameStart first.
std::size_t nameEnd(std::string_view text, std::size_t from) {
    while (from < text.size() && isNameChar(text[from])) ++from;
    return from;
}

// Calls `visit(line, hasLineFeed)` for each line, the line feed not included
// (a carriage return before it is).
template <typename Visit>
void forEachLine(std::string_view text, Visit&& visit) {
    std::size_t start = 0;
    // "a\nb" gives ("a", true) and ("b", false); "a\n" gives one call, with no empty line after
    // it; an empty text gives none. Line counts kept by callers rest on this.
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

// Splits a template file's lines into its extend line, sections and body,
// remembering the file line of each line kept.
class TemplateFileReader {
public:
    // The path is held by reference and the name by pointer, so both must outlive the reader. The
    // name's pointer also goes into the spans of thrown errors.
    TemplateFileReader(const fs::path& path, const std::string* name) : path_(path), name_(name) {}

    // Good for one text per reader, since the parts are moved out at the end and the line counter
    // is not reset. The counter goes up before a line is read, so lines count from 1 and fail()
    // names the current one.
    TemplateFileParts read(std::string_view text) {
        forEachLine(text, [&](std::string_view line, bool hasLineFeed) {
            ++line_;
            readLine(line, hasLineFeed);
        });
        // A section still open after the last line never met its "}". The error points at the line
        // that opened it, as the end of the file would not tell which one it was.
        if (section_) {
            throw ParseError("Unclosed section '" + *section_ + "' in template " + path_.string(),
                             placeAt(name_, sectionLine_, 1));
        }
        return std::move(parts_);
    }

private:
    [[noreturn]] void fail(const std::string& message) const {
        throw ParseError(message, placeAt(name_, line_, 1));
    }

    void readLine(std::string_view line, bool hasLineFeed) {
        const std::string_view trimmed = trimBlanks(line);
        // Just the first line that is not blank may be the extend line. Blank lines before it
        // leave the flag set and go to the body; an "extend " further down is ordinary text.
        if (extendPossible_ && !trimmed.empty()) {
            extendPossible_ = false;
            if (trimmed.starts_with("extend ")) {
                readExtend(line);
                return;
            }
        }
        if (section_) {
            // The brace must stand alone on its line: a "}" with anything beside it is section
            // text. While a section is open, a "section " line is text too, so sections do not
            // nest.
            if (trimmed == "}") {
                // A second section of the same name replaces the first. Text and line numbers must
                // be replaced together, because the numbers are looked up by the text's line
                // index.
                parts_.sections.insert_or_assign(*section_, std::move(sectionText_));
                parts_.sectionLines.insert_or_assign(*section_, std::move(sectionLines_));
                section_.reset();
                // The strings and vectors were moved from, which leaves their contents
                // unspecified, so they are cleared before the next section uses them.
                sectionText_.clear();
                sectionLines_.clear();
            } else {
                appendLine(sectionText_, line, hasLineFeed);
                sectionLines_.push_back(line_);
            }
            return;
        }
        if (trimmed.starts_with("section ")) {
            openSection(line, trimmed);
            return;
        }
        appendLine(parts_.body, line, hasLineFeed);
        parts_.bodyLines.push_back(line_);
    }

    void readExtend(std::string_view line) {
        const std::size_t first = line.find('"');
        const std::size_t last = line.rfind('"');
        // Equal positions mean a single quote mark, which encloses nothing. Otherwise the path is
        // what lies between the first and the last quote on the line.
        if (first == std::string_view::npos || first == last) {
            fail("Invalid extend directive: " + std::string(line));
        }
        parts_.layout = TemplateEngine::resolveSiblingPath(
            path_, std::string(line.substr(first + 1, last - first - 1)));
        parts_.layoutLine = line_;
    }

    void openSection(std::string_view line, std::string_view trimmed) {
        if (!trimmed.ends_with('{')) fail("Invalid section directive: " + std::string(line));
        // "section " is 8 characters and the brace one more, so size() - 9 cannot wrap. "section
        // main {" has 14 characters: substr(8, 5) is "main ", trimmed to "main". "section {" gives
        // an empty name and fails below.
        const std::string_view name =
            trimBlanks(trimmed.substr(8, trimmed.size() - 9)); // between "section " and '{'
        if (name.empty()) fail("Section name must not be empty.");
        section_ = std::string(name);
        sectionLine_ = line_;
    }

    const fs::path& path_;
    const std::string* name_;
    TemplateFileParts parts_;
    std::int32_t line_ = 0;
    bool extendPossible_ = true;
    // Has a value exactly while lines are being read into a section, so it is both the name and
    // the state of the reader.
    std::optional<std::string> section_;
    std::int32_t sectionLine_ = 0;
    std::string sectionText_;
    std::vector<std::int32_t> sectionLines_;
};

// Reads nodes of one body, section or fragment text.
class NodeParser {
public:
    // Keeps a view and references, copying none of its arguments: the text, dependency list,
    // resolver and place must outlive the parser.
    NodeParser(std::string_view text, std::vector<fs::path>& dependencies,
               const IncludeResolver& resolveInclude, const TextPlace& place)
        : text_(text), dependencies_(dependencies), resolveInclude_(resolveInclude), place_(place) {
        // Offsets at which lines start, ascending, for spanAt to search. "ab\ncd" gives 0 and 3.
        // The leading 0 ensures that every offset has a line start at or before it.
        lineStarts_.push_back(0);
        for (std::size_t at = text.find('\n'); at != std::string_view::npos;
             at = text.find('\n', at + 1)) {
            lineStarts_.push_back(at + 1);
        }
    }

    // Reads nodes from `position` until a directive listed in `terminators` or the end of the
    // text. At a terminator, `position` is just past its "%}"; at the end, the result's terminator
    // is left unset, which is how readFor and readIf notice a missing {% end %}. They call this
    // again for their bodies with the same `position`, so the outer call resumes where the inner
    // one stopped.
    ParsedNodes parse(std::size_t& position, const std::vector<std::string_view>& terminators) {
        ParsedNodes result;
        while (position < text_.size()) {
            const std::size_t expression = text_.find("{{", position);
            const std::size_t directive = text_.find("{%", position);
            const std::size_t tag = nextTag(position);
            // npos is the largest std::size_t, so a search that found nothing loses to any that
            // did, and the minimum is npos just when all three failed.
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
                // `position` is already past this directive's "%}", so the body of a for or if
                // starts there, and readDirective moves it on past the matching end.
                result.nodes.push_back(readDirective(word, position));
            } else {
                // nextTag returned this offset because a tag parsed there, so the optional has a
                // value. The tag is parsed a second time here to get its node.
                auto parsedTag = componentTagAt(next);
                result.nodes.push_back(std::move(parsedTag->first));
                position = parsedTag->second;
            }
        }
        return result;
    }

private:
    // Where the character at `offset` stands in the file.
    [[nodiscard]] SourceSpan spanAt(std::size_t offset) const {
        // The first line start beyond the offset is one past the line wanted. With starts 0 and 3,
        // offset 4 gives index 1 and column 4 - 3 + 1 = 2; the line is entry 1 of the line table,
        // or 2 without one.
        const auto after = std::upper_bound(lineStarts_.begin(), lineStarts_.end(), offset);
        const auto index = static_cast<std::size_t>(after - lineStarts_.begin() - 1);
        const std::int32_t line = place_.lines != nullptr && index < place_.lines->size()
                                      ? (*place_.lines)[index]
                                      : static_cast<std::int32_t>(index + 1);
        const auto column = static_cast<std::int32_t>(offset - lineStarts_[index] + 1);
        SourceSpan span = placeAt(place_.file, line, column);
        // These offsets count within the parsed text, while line and column are the file's when a
        // line table is given. The two differ once lines were taken out.
        span.startOffset = span.endOffset = offset;
        return span;
    }

    // `piece` must be a view into text_, since its place is found by pointer distance. A view into
    // a copied string would give a meaningless offset.
    [[nodiscard]] std::size_t offsetOf(std::string_view piece) const {
        return static_cast<std::size_t>(piece.data() - text_.data());
    }

    [[noreturn]] void failAt(std::size_t offset, const std::string& message) const {
        throw ParseError(message, spanAt(offset));
    }

    [[nodiscard]] TemplateExpression expressionAt(std::string_view source) const {
        return compileTemplateExpression(std::string(source), spanAt(offsetOf(source)));
    }

    // A component tag at `at`; a malformed attribute fails there.
    std::optional<std::pair<TemplateNode, std::size_t>> componentTagAt(std::size_t at) const {
        const AttributeCompiler compile = [&](const std::string& source, std::size_t offset) {
            return compileTemplateExpression(source, spanAt(offset));
        };
        // A HalvixError passes through with the span it was thrown with. The plain runtime errors
        // of readAttributes carry no place, so they are thrown anew at the tag's '<'.
        try {
            return parseComponentTag(text_, at, compile);
        } catch (const HalvixError&) {
            throw;
        } catch (const std::exception& error) {
            failAt(at, error.what());
        }
    }

    // The earliest '<' at or after `from` that starts a component tag.
    // Remembered, so long texts with few tags are not rescanned each time.
    std::size_t nextTag(std::size_t from) {
        // The last answer holds if that search began at or before `from` and its tag has not been
        // passed. After a search from 0 that found 50, asking from 10 or 30 returns 50, while
        // asking from 60 searches again. Nested parse() calls can share this because `position`
        // only moves forward.
        if (tagSearchedFrom_ <= from &&
            (tagFound_ == std::string_view::npos || tagFound_ >= from)) {
            return tagFound_;
        }
        tagSearchedFrom_ = from;
        for (std::size_t at = text_.find('<', from); at != std::string_view::npos;
             at = text_.find('<', at + 1)) {
            if (componentTagAt(at)) return tagFound_ = at;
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
        // The first "}}" ends the expression, with no regard to quotes, so the expression's source
        // cannot contain "}}" itself.
        const std::size_t close = text_.find("}}", open + 2);
        if (close == std::string_view::npos) failAt(open, "Unclosed template expression.");
        TemplateNode node;
        node.kind = TemplateNodeKind::Expression;
        node.expression = expressionAt(trimBlanks(text_.substr(open + 2, close - open - 2)));
        nodes.push_back(std::move(node));
        return close + 2;
    }

    std::size_t readDirectiveText(std::size_t open, std::string_view& directive) const {
        const std::size_t close = text_.find("%}", open + 2);
        if (close == std::string_view::npos) failAt(open, "Unclosed template directive.");
        // Must stay a view into text_: readDirective works back from it to the "{%".
        directive = trimBlanks(text_.substr(open + 2, close - open - 2));
        return close + 2;
    }

    // Errors of a directive name the place of its "{%".
    TemplateNode readDirective(std::string_view directive, std::size_t& position) {
        // The directive was trimmed, so its start may be several blanks after the opening;
        // searching backwards from it finds that opening.
        const std::size_t open = text_.rfind("{%", offsetOf(directive));
        if (directive.starts_with("for ")) return readFor(directive, open, position);
        if (directive.starts_with("include ")) return readInclude(directive, open);
        if (directive.starts_with("if ")) return readIf(directive, open, position);
        const std::string text(directive);
        // These arrive here when the enclosing parse() did not list them as terminators: a stray
        // end at the top, an else inside a for body, or a second else in one if.
        if (directive == "else" || directive == "end") {
            failAt(open, "Unexpected template directive {% " + text + " %}.");
        }
        failAt(open, "Unknown template directive {% " + text + " %}.");
    }

    // for <name> in <iterable>
    TemplateNode readFor(std::string_view directive, std::size_t open, std::size_t& position) {
        const std::string text(directive);
        const std::string_view rest = trimBlanks(directive.substr(4));
        if (rest.empty()) failAt(open, "Invalid for directive: " + text);
        if (!isNameStart(rest.front())) {
            failAt(open, "Invalid loop variable in directive: " + text);
        }
        const std::size_t variableEnd = nameEnd(rest, 0);
        std::size_t in = variableEnd;
        while (in < rest.size() && (rest[in] == ' ' || rest[in] == '\t')) ++in;
        // For "for item in items", `rest` is "item in items": the variable ends at 4, `in` is 5,
        // and the iterable is read from 7. If nothing follows the variable, `in` equals the size
        // and substr gives an empty view, which fails here.
        if (rest.substr(in, 2) != "in") failAt(open, "For directive must use 'in': " + text);
        const std::string_view iterable = trimBlanks(rest.substr(in + 2));
        if (iterable.empty()) failAt(open, "For directive iterable expression must not be empty.");

        TemplateNode node;
        node.kind = TemplateNodeKind::For;
        node.text = std::string(rest.substr(0, variableEnd));
        node.expression = expressionAt(iterable);
        // Needs a name so that it lives until the function returns and covers the recursive parse
        // below; a temporary would be gone before the body is read.
        const NestingLevel level = nestingLevel(open);
        ParsedNodes body = parse(position, {"end"});
        if (body.terminator != "end") failAt(open, "For directive must be closed with {% end %}.");
        node.children = std::move(body.nodes);
        return node;
    }

    TemplateNode readInclude(std::string_view directive, std::size_t open) {
        const std::string_view quoted = trimBlanks(directive.substr(8));
        // The size test refuses a lone quote mark, which would pass as both front and back and
        // make size() - 2 wrap.
        if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') {
            failAt(open, "Include directive must be formatted as include \"file.hvx\".");
        }
        const std::string_view relative = quoted.substr(1, quoted.size() - 2);
        if (relative.empty()) failAt(open, "Include directive path must not be empty.");
        TemplateNode node;
        node.kind = TemplateNodeKind::Include;
        node.path = resolveInclude_(std::string(relative));
        // A file included twice is listed once, with the place of its first include. The place is
        // added only together with a new path, so places and newly added paths stay in the same
        // order.
        if (std::find(dependencies_.begin(), dependencies_.end(), node.path) ==
            dependencies_.end()) {
            dependencies_.push_back(node.path);
            if (place_.dependencyPlaces != nullptr)
                place_.dependencyPlaces->push_back(spanAt(open));
        }
        return node;
    }

    TemplateNode readIf(std::string_view directive, std::size_t open, std::size_t& position) {
        const std::string_view condition = trimBlanks(directive.substr(3));
        if (condition.empty()) failAt(open, "If directive condition must not be empty.");
        TemplateNode node;
        node.kind = TemplateNodeKind::If;
        node.expression = expressionAt(condition);
        // One level covers both branches, since the else branch stands beside the first one and
        // not inside it.
        const NestingLevel level = nestingLevel(open);
        ParsedNodes whenTrue = parse(position, {"else", "end"});
        node.children = std::move(whenTrue.nodes);
        if (whenTrue.terminator == "else") {
            // Continues just after {% else %}. "else" is no longer a terminator, so another one is
            // refused by readDirective.
            ParsedNodes whenFalse = parse(position, {"end"});
            if (whenFalse.terminator != "end") {
                failAt(open, "If directive else branch must be closed with {% end %}.");
            }
            node.elseChildren = std::move(whenFalse.nodes);
        } else if (whenTrue.terminator != "end") {
            failAt(open, "If directive must be closed with {% end %}.");
        }
        return node;
    }

    // One level of {% if %} or {% for %} for its body: directives nest as
    // deeply as scripts' blocks may, so compiling and rendering them never
    // reaches the stack's end.
    [[nodiscard]] NestingLevel nestingLevel(std::size_t open) {
        // depth_ is shared by the nested parse() calls of this parser, and the error names the
        // "{%" of the directive that went too deep.
        return NestingLevel(depth_, kMaxNestingDepth,
                            [&] { failAt(open, "Template directives are nested too deeply."); });
    }

    std::string_view text_;
    std::vector<fs::path>& dependencies_;
    const IncludeResolver& resolveInclude_;
    const TextPlace& place_;
    std::vector<std::size_t> lineStarts_;
    // npos is greater than any position asked for, so the first call of nextTag does search.
    std::size_t tagSearchedFrom_ = std::string_view::npos;
    std::size_t tagFound_ = std::string_view::npos;
    int depth_ = 0;
};

std::size_t blanksEnd(std::string_view text, std::size_t from) {
    while (from < text.size() && isBlank(text[from])) ++from;
    return from;
}

// The quote that closes the attribute value opened at `open`. A value that is
// one `{{ expression }}` closes after its "}}", so the expression may hold
// quoted strings.
std::size_t attributeValueClose(std::string_view text, std::size_t open) {
    const std::size_t start = blanksEnd(text, open + 1);
    if (text.substr(start).starts_with("{{")) {
        const std::size_t expressionClose = text.find("}}", start + 2);
        if (expressionClose != std::string_view::npos) {
            const std::size_t after = blanksEnd(text, expressionClose + 2);
            if (after < text.size() && text[after] == '"') return after;
        }
    }
    return text.find('"', open + 1);
}

// The first '>' at or after `from` that is not inside a `{{ expression }}`,
// which may compare (`n="{{ a > b }}"`).
std::size_t tagClose(std::string_view text, std::size_t from) {
    for (std::size_t at = from; at < text.size(); ++at) {
        if (text[at] == '>') return at;
        if (!text.substr(at).starts_with("{{")) continue;
        const std::size_t close = text.find("}}", at + 2);
        if (close == std::string_view::npos) return text.find('>', at);
        at = close + 1;
    }
    return std::string_view::npos;
}

// name="value" pairs after a component's name; bare names have empty values.
// Values are views into `text`, so their place in it is known.
std::unordered_map<std::string, std::string_view> readAttributes(std::string_view text) {
    std::unordered_map<std::string, std::string_view> attributes;
    std::size_t at = 0;
    const auto skipSpace = [&] { at = blanksEnd(text, at); };
    for (;;) {
        skipSpace();
        const std::size_t end = nameEnd(text, at);
        if (end == at) break; // the rest is ignored
        std::string name(text.substr(at, end - at));
        at = end;
        skipSpace();
        std::string_view value = text.substr(at, 0);
        if (at < text.size() && text[at] == '=') {
            ++at;
            skipSpace();
            if (at >= text.size() || text[at] != '"') {
                fail("Component attribute '" + name + "' must use quoted values.");
            }
            const std::size_t close = attributeValueClose(text, at);
            if (close == std::string_view::npos) fail("Unterminated component attribute value.");
            value = text.substr(at + 1, close - at - 1);
            at = close + 1;
        }
        attributes.insert_or_assign(std::move(name), value);
    }
    return attributes;
}

} // namespace

fs::path weaklyCanonical(const fs::path& path) {
    std::error_code error;
    // The error_code overload reports failure without throwing, and the path is then returned as
    // it came. The final parts of the path need not exist.
    fs::path canonical = fs::weakly_canonical(path, error);
    return error ? path : canonical;
}

fs::path TemplateEngine::resolveSiblingPath(const fs::path& ownerFile,
                                            const std::string& relative) {
    // Relative to the folder of the owning file, not to the working directory. From
    // views/pages/a.hvx, "../main.hvx" leads to views/main.hvx when no symbolic links are
    // involved.
    return weaklyCanonical(ownerFile.parent_path() / relative);
}

std::string normalizeIncludeLines(std::string_view text) {
    std::string normalized;
    normalized.reserve(text.size());
    forEachLine(text, [&](std::string_view line, bool hasLineFeed) {
        const std::string_view trimmed = trimBlanks(line);
        // Turns a bare include line into the directive NodeParser knows. One line stays one line,
        // so line tables made before still fit, though columns shift. A line already written as a
        // directive starts with "{%" and is left alone, so a second pass changes nothing.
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

TemplateExpression compileTemplateExpression(const std::string& source, const SourceSpan& start) {
    try {
        Lexer lexer(source, start.file, {start.startLine, start.startColumn});
        std::shared_ptr<const Expr> tree(Parser(lexer).parseExpressionOnly());
        std::shared_ptr<const CompiledFunction> compiled = compileExpression(*tree);
        return {source, std::move(tree), std::move(compiled)};
    } catch (const HalvixError& error) {
        throw ParseError("Template expression '{{ " + source + " }}' failed: " + error.what(),
                         error.span());
    }
}

TemplateFileParts readTemplateFile(const fs::path& path, const std::string* name) {
    return splitTemplateText(platform::readWholeFileOr(path, "Unable to open template file: "),
                             path, name);
}

TemplateFileParts splitTemplateText(std::string_view text, const fs::path& path,
                                    const std::string* name) {
    // The path is not opened here: it serves to resolve the layout and to name the template in an
    // error, so the text may come from elsewhere.
    return TemplateFileReader(path, name).read(text);
}

std::optional<std::pair<TemplateNode, std::size_t>>
parseComponentTag(std::string_view text, std::size_t at, const AttributeCompiler& compile) {
    if (at + 1 >= text.size() || !isNameStart(text[at + 1])) return std::nullopt;
    // A candidate ends at the first '>' outside `{{ }}`: only "/>" there makes
    // it a tag, so an ordinary element never swallows what follows it.
    const std::size_t close = tagClose(text, at + 1);
    if (close == std::string_view::npos || text[close - 1] != '/') return std::nullopt;
    const std::string_view inner = trimBlanks(text.substr(at + 1, close - 1 - (at + 1)));
    const std::size_t nameLength = nameEnd(inner, 0);
    if (nameLength == 0) return std::nullopt;

    TemplateNode node;
    node.kind = TemplateNodeKind::Component;
    node.text = std::string(inner.substr(0, nameLength));
    node.raw = std::string(text.substr(at, close + 1 - at));
    for (const auto& [name, value] : readAttributes(inner.substr(nameLength))) {
        ComponentAttribute attribute{name, std::string(value), std::nullopt};
        const std::string_view trimmed = trimBlanks(value);
        if (trimmed.size() > 3 && trimmed.starts_with("{{") && trimmed.ends_with("}}")) {
            const std::string_view source = trimBlanks(trimmed.substr(2, trimmed.size() - 4));
            attribute.expression =
                compile ? compile(std::string(source),
                                  static_cast<std::size_t>(source.data() - text.data()))
                        : compileTemplateExpression(std::string(source));
        }
        node.attributes.push_back(std::move(attribute));
    }
    return std::make_pair(std::move(node), close + 1);
}

ParsedNodes parseTemplateNodes(std::string_view text, std::size_t& position,
                               const std::vector<std::string_view>& terminators,
                               std::vector<fs::path>& dependencies,
                               const IncludeResolver& resolveInclude, const TextPlace& place) {
    // A new parser for each call: line starts are indexed afresh and nesting counts from 0.
    // `position` is read and updated, so the caller sees where parsing stopped.
    return NodeParser(text, dependencies, resolveInclude, place).parse(position, terminators);
}

} // namespace halvix
