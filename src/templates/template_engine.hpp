#pragma once

#include "lang/ast.hpp"
#include "lang/environment.hpp"
#include "lang/value.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace halvix {

class Interpreter;

// A template expression: its trimmed source and its syntax tree, whose
// spans name the lines and columns of the text it stands in (a template
// file, or a fragment, whose spans are placed when it renders).
struct TemplateExpression {
    std::string source;
    std::shared_ptr<const Expr> tree; // what the compiled code points into
    std::shared_ptr<const CompiledFunction> compiled;
};

struct ComponentAttribute {
    std::string name;
    std::string value;                            // between the quotes; empty when bare
    std::optional<TemplateExpression> expression; // when the value is "{{ ... }}"
};

enum class TemplateNodeKind : std::uint8_t { Text, Expression, Include, For, If, Component };

struct TemplateNode;
using TemplateNodes = std::vector<TemplateNode>;

struct TemplateNode {
    TemplateNodeKind kind = TemplateNodeKind::Text;
    std::string text;           // Text; For: the loop variable; Component: its name
    std::string raw;            // Component: the tag as written
    std::filesystem::path path; // Include: the resolved file
    std::optional<TemplateExpression> expression; // Expression, For (iterable), If (condition)
    std::vector<ComponentAttribute> attributes;   // Component
    TemplateNodes children;                       // For body; If when true
    TemplateNodes elseChildren;                   // If when false
};

// A template file split into its layout, body and sections, with the file
// line of every line of the body and of each section (errors name them).
struct TemplateFileParts {
    std::optional<std::filesystem::path> layout;
    std::string body;
    std::unordered_map<std::string, std::string> sections;
    std::int32_t layoutLine = 0;
    std::vector<std::int32_t> bodyLines;
    std::unordered_map<std::string, std::vector<std::int32_t>> sectionLines;
};

// Where a text being compiled stands, so that its expressions and errors
// name the right place: its file (interned; null for a fragment, whose
// spans count from its own start), the file line of each of its lines
// (empty: line 1 is the first), and, filled while parsing, where each new
// dependency was named.
struct TextPlace {
    const std::string* file = nullptr;
    const std::vector<std::int32_t>* lines = nullptr;
    std::vector<SourceSpan>* dependencyPlaces = nullptr;
};

// The result of parsing nodes up to a terminator directive.
struct ParsedNodes {
    TemplateNodes nodes;
    std::optional<std::string> terminator;
};

// Compiles template files and inline html fragments once, keeps them in two
// caches shared by every worker thread, and renders them in an
// interpreter's scopes. One mutex guards the caches; it is never held while
// building or rendering, so nested compilations cannot deadlock.
class TemplateEngine {
public:
    struct CompiledTemplate {
        std::filesystem::path path;
        std::optional<std::filesystem::path> layout;
        TemplateNodes nodes;
        std::unordered_map<std::string, TemplateNodes> sections;
        std::vector<std::filesystem::path> dependencies; // layout first, then includes
    };
    struct CompiledFragment {
        std::optional<std::filesystem::path> owner;
        TemplateNodes nodes;
        std::vector<std::filesystem::path> dependencies;
    };
    using TemplatePtr = std::shared_ptr<const CompiledTemplate>;
    using FragmentPtr = std::shared_ptr<const CompiledFragment>;
    using OptionalPath = std::optional<std::filesystem::path>;

    static constexpr std::uint64_t kDefaultTemplateCacheSize = 256;
    static constexpr std::uint64_t kDefaultFragmentCacheSize = 512;

    explicit TemplateEngine(std::filesystem::path views);
    ~TemplateEngine();
    TemplateEngine(const TemplateEngine&) = delete;
    TemplateEngine& operator=(const TemplateEngine&) = delete;

    void setProductionMode(bool productionMode) { productionMode_ = productionMode; }
    [[nodiscard]] bool productionMode() const { return productionMode_; }
    // Whether {{ }} prints the escaped text form of what is not trusted
    // markup (Value::markup), rather than every value as it is.
    void setAutoescape(bool autoescape) { autoescape_ = autoescape; }
    [[nodiscard]] bool autoescape() const { return autoescape_; }
    void setCacheLimits(std::uint64_t templates, std::uint64_t fragments);
    [[nodiscard]] const std::filesystem::path& views() const { return views_; }

    // Compiling: from the cache, or built and cached (the first insert wins).
    [[nodiscard]] TemplatePtr compileTemplate(const std::filesystem::path& path) const;
    [[nodiscard]] FragmentPtr compileFragment(const std::string& source,
                                              const OptionalPath& owner) const;
    void precompileTemplates(const std::vector<std::string>& names) const;
    void precompileFragments(const std::vector<std::string>& sources,
                             const std::vector<std::string>& names) const;
    // One object per cached template, then per cached fragment.
    [[nodiscard]] Value describeCache() const;

    // Paths: relative to the views folder, or to a template file's folder;
    // weakly canonical.
    [[nodiscard]] std::filesystem::path resolveViewPath(const std::string& relative) const;
    [[nodiscard]] static std::filesystem::path
    resolveSiblingPath(const std::filesystem::path& ownerFile, const std::string& relative);

    // Rendering. The two hooks add their time to the thread's template clock.
    [[nodiscard]] std::string renderView(Interpreter& interpreter, const std::string& path,
                                         const Value& context, const SourceSpan& span) const;
    [[nodiscard]] std::string renderInline(Interpreter& interpreter, const std::string& source,
                                           const SourceSpan& span) const;
    // Installs renderView and renderInline as the interpreter's template
    // hooks. The engine must outlive the interpreter.
    void installHooks(Interpreter& interpreter) const;

    [[nodiscard]] std::string renderTemplateFile(const std::filesystem::path& path,
                                                 Interpreter& interpreter,
                                                 const EnvironmentPtr& env) const;
    [[nodiscard]] std::string renderFragmentText(const std::string& source,
                                                 Interpreter& interpreter,
                                                 const EnvironmentPtr& env,
                                                 const OptionalPath& owner) const;
    [[nodiscard]] std::string renderCompiledTemplate(const CompiledTemplate& compiled,
                                                     Interpreter& interpreter,
                                                     const EnvironmentPtr& env) const;
    [[nodiscard]] std::string renderCompiledFragment(const CompiledFragment& compiled,
                                                     Interpreter& interpreter,
                                                     const EnvironmentPtr& env) const;

private:
    class Renderer;
    template <typename Compiled>
    struct Cache;

    [[nodiscard]] TemplatePtr buildTemplate(const std::filesystem::path& canonicalPath) const;
    [[nodiscard]] FragmentPtr buildFragment(const std::string& source,
                                            const OptionalPath& owner) const;
    void compileDependencies(const std::vector<std::filesystem::path>& dependencies,
                             const std::vector<SourceSpan>& places) const;
    // Renders a template whose path is already canonical (a resolved view
    // name, a layout or an include).
    void renderCanonicalTemplate(const std::filesystem::path& path, Interpreter& interpreter,
                                 const EnvironmentPtr& env, std::string& out) const;
    void renderFragmentInto(const std::string& source, Interpreter& interpreter,
                            const EnvironmentPtr& env, const OptionalPath& owner,
                            std::string& out) const;
    void renderTemplateInto(const CompiledTemplate& compiled, Interpreter& interpreter,
                            const EnvironmentPtr& env, std::string& out) const;
    // The owner's path with forward slashes, a line feed, the source.
    [[nodiscard]] static std::string fragmentKey(const std::string& source,
                                                 const OptionalPath& owner);
    [[nodiscard]] TemplatePtr findTemplate(const std::string& key) const;
    [[nodiscard]] FragmentPtr findFragment(const std::string& key) const;

    std::filesystem::path views_;
    bool productionMode_ = false;
    bool autoescape_ = false;
    std::uint64_t maxTemplateCacheSize_ = kDefaultTemplateCacheSize;
    std::uint64_t maxFragmentCacheSize_ = kDefaultFragmentCacheSize;

    mutable std::mutex mutex_;
    std::unique_ptr<Cache<CompiledTemplate>> templates_;
    std::unique_ptr<Cache<CompiledFragment>> fragments_;
    // resolveViewPath results: canonicalizing asks the file system for each
    // path component, far slower than a render. Bounded, since view names
    // may come from requests.
    mutable std::unordered_map<std::string, std::filesystem::path> viewPaths_;
};

// Functions of the compiler, used by the engine and open to tests.
[[nodiscard]] std::string normalizeIncludeLines(std::string_view text);
// An expression whose first character stands at `start` (file and line and
// column); a failure is a ParseError "Template expression '{{ <source> }}'
// failed: <message>" located where the language found it.
[[nodiscard]] TemplateExpression compileTemplateExpression(const std::string& source,
                                                           const SourceSpan& start = {});
// Reads a file into layout, body and sections; failures are ParseErrors at
// the line (naming the file as `name`, interned, when given).
[[nodiscard]] TemplateFileParts readTemplateFile(const std::filesystem::path& path,
                                                 const std::string* name = nullptr);
// The same for a file's text already read; `path` names it in messages.
[[nodiscard]] TemplateFileParts splitTemplateText(std::string_view text,
                                                  const std::filesystem::path& path,
                                                  const std::string* name = nullptr);
// Compiles an attribute's expression, given its source and its offset in
// the text that holds the tag.
using AttributeCompiler =
    std::function<TemplateExpression(const std::string& source, std::size_t offset)>;
// A component tag starting at `at` (a '<'), with the position after it.
[[nodiscard]] std::optional<std::pair<TemplateNode, std::size_t>>
parseComponentTag(std::string_view text, std::size_t at, const AttributeCompiler& compile = {});
// Parses from `position` up to the end or a directive in `terminators`.
// Includes resolve through `resolveInclude` and are added to `dependencies`.
// Failures are ParseErrors located by `place`.
using IncludeResolver = std::function<std::filesystem::path(const std::string&)>;
[[nodiscard]] ParsedNodes parseTemplateNodes(std::string_view text, std::size_t& position,
                                             const std::vector<std::string_view>& terminators,
                                             std::vector<std::filesystem::path>& dependencies,
                                             const IncludeResolver& resolveInclude,
                                             const TextPlace& place = {});
// Weakly canonical, or the path itself when that fails.
[[nodiscard]] std::filesystem::path weaklyCanonical(const std::filesystem::path& path);

} // namespace halvix
