// Template caches, building on a miss, precompilation and the cache listing.
#include "templates/template_engine.hpp"

#include "lang/errors.hpp"
#include "platform/files.hpp"

#include <algorithm>
#include <stdexcept>

namespace halvix {
namespace fs = std::filesystem;

namespace {

// A full map is emptied whole rather than trimmed: the 1025th distinct name clears the 1024 before
// it, and names still in use are then resolved once more.
constexpr std::size_t kMaxRememberedViewPaths = 1024;

// Keys of the templates this thread is building, innermost last: a template
// met again while it is being built extends or includes itself.
thread_local std::vector<std::string> tBuilding;

// buildTemplate holds one of these for a whole build, dependencies included, so tBuilding mirrors
// the chain of nested builds on this thread.
class BuildGuard {
public:
    explicit BuildGuard(const std::string& key) {
        const auto found = std::find(tBuilding.begin(), tBuilding.end(), key);
        if (found != tBuilding.end()) {
            // The chain starts where the key was first met, not at the outermost template: with x,
            // a and b being built, meeting a again reports a -> b -> a.
            std::string chain = "Template include cycle: ";
            for (auto step = found; step != tBuilding.end(); ++step)
                chain += platform::displayPath(*step) + " -> ";
            // Located by the template that names the file again.
            throw ParseError(chain + platform::displayPath(key), SourceSpan{});
        }
        // Pushed only after the check. A constructor that throws runs no destructor, so a key
        // pushed before the throw would stay on the list and spoil this thread's later builds.
        tBuilding.push_back(key);
    }
    ~BuildGuard() { tBuilding.pop_back(); }
    BuildGuard(const BuildGuard&) = delete;
    BuildGuard& operator=(const BuildGuard&) = delete;
};

// Counts nodes at every depth. A list holding one If with two children and one else child gives 1
// + 2 + 1 = 4. An include adds only itself, since its target is held by path and not in the tree.
std::size_t countNodes(const TemplateNodes& nodes) {
    std::size_t count = nodes.size();
    for (const TemplateNode& node : nodes) {
        count += countNodes(node.children) + countNodes(node.elseChildren);
    }
    return count;
}

Value genericPaths(const std::vector<fs::path>& paths) {
    Array texts;
    texts.reserve(paths.size());
    for (const fs::path& path : paths) texts.emplace_back(path.generic_string());
    return Value(std::move(texts));
}

// For a template the "path" value is its canonical path; for a fragment it is the whole cache key,
// source text included. An empty "layout" means there is none.
Value describeEntry(const std::string& key, std::string_view kind, const std::string& layout,
                    const std::vector<fs::path>& dependencies, std::size_t nodeCount,
                    std::size_t sectionCount) {
    Object entry;
    entry.emplace("path", Value(key));
    entry.emplace("kind", Value(kind));
    entry.emplace("layout", Value(layout));
    entry.emplace("dependencies", genericPaths(dependencies));
    entry.emplace("node_count", Value(static_cast<std::int64_t>(nodeCount)));
    entry.emplace("section_count", Value(static_cast<std::int64_t>(sectionCount)));
    return Value(std::move(entry));
}

} // namespace

// One bounded LRU cache. Every member is guarded by the engine's mutex.
template <typename Compiled>
struct TemplateEngine::Cache {
    using Pointer = std::shared_ptr<const Compiled>;

    // A key can be here without a place in recency: an insert with evicts false gives it none
    // until a later lookup touches it.
    std::unordered_map<std::string, Pointer> entries;
    std::list<std::string> recency; // most recently used first
    // Lets touch reach a key's list node without a scan. The stored iterators survive moves and
    // removals of other nodes, which std::list guarantees and a vector would not.
    std::unordered_map<std::string, std::list<std::string>::iterator> recencyIndex;

    // Must be called with the mutex held.
    Pointer find(const std::string& key) {
        const auto found = entries.find(key);
        if (found == entries.end()) return nullptr;
        touch(key);
        return found->second;
    }

    // Must be called with the mutex held. The first insert of a key wins.
    Pointer insert(const std::string& key, Pointer built, bool evicts, std::uint64_t limit) {
        // try_emplace leaves built alone when the key exists, so a thread that finished second
        // drops its own copy and returns the one already cached.
        const auto [found, inserted] = entries.try_emplace(key, std::move(built));
        if (!inserted || evicts) touch(key);
        if (inserted && evicts) {
            // With a limit of 256, the 257th entry pushes out the key used longest ago. The second
            // condition ends the loop when the remaining entries have no place in recency.
            while (entries.size() > limit && !recency.empty()) {
                // Taken out of the list before its node goes, because both erasures below still
                // need the key.
                const std::string oldest = std::move(recency.back());
                recency.pop_back();
                recencyIndex.erase(oldest);
                entries.erase(oldest);
            }
        }
        return found->second;
    }

    void touch(const std::string& key) {
        if (const auto indexed = recencyIndex.find(key); indexed != recencyIndex.end()) {
            // splice relinks the node without copying the string, so the iterator kept in
            // recencyIndex stays valid.
            recency.splice(recency.begin(), recency, indexed->second);
            return;
        }
        recency.push_front(key);
        recencyIndex.emplace(key, recency.begin());
    }
};

TemplateEngine::TemplateEngine(fs::path views)
    : views_(std::move(views)), templates_(std::make_unique<Cache<CompiledTemplate>>()),
      fragments_(std::make_unique<Cache<CompiledFragment>>()) {}

// Defined here because destroying the unique_ptr members needs the full definition of Cache, which
// the header only declares.
TemplateEngine::~TemplateEngine() = default;

// Trims nothing by itself: a lower limit shows at the next insert that evicts.
void TemplateEngine::setCacheLimits(std::uint64_t templates, std::uint64_t fragments) {
    maxTemplateCacheSize_ = templates;
    maxFragmentCacheSize_ = fragments;
}

fs::path TemplateEngine::resolveViewPath(const std::string& relative) const {
    {
        const std::lock_guard lock(mutex_);
        if (const auto found = viewPaths_.find(relative); found != viewPaths_.end()) {
            return found->second;
        }
    }
    // Resolved between the two locks, so that slow file system work does not hold up other
    // threads. Two threads may resolve the same name; the later emplace then changes nothing.
    fs::path resolved = weaklyCanonical(views_ / relative);
    const std::lock_guard lock(mutex_);
    if (viewPaths_.size() >= kMaxRememberedViewPaths) viewPaths_.clear();
    viewPaths_.emplace(relative, resolved);
    return resolved;
}

// The owner is part of the key because the same source can include different files from different
// folders. Without an owner the key starts with the line feed.
std::string TemplateEngine::fragmentKey(const std::string& source, const OptionalPath& owner) {
    std::string key = owner ? owner->generic_string() : std::string();
    key += '\n';
    key += source;
    return key;
}

// Even a lookup needs the lock, since a hit reorders the recency list. The returned shared_ptr
// keeps the template alive if it is evicted afterwards.
TemplateEngine::TemplatePtr TemplateEngine::findTemplate(const std::string& key) const {
    const std::lock_guard lock(mutex_);
    return templates_->find(key);
}

TemplateEngine::FragmentPtr TemplateEngine::findFragment(const std::string& key) const {
    const std::lock_guard lock(mutex_);
    return fragments_->find(key);
}

TemplateEngine::TemplatePtr TemplateEngine::compileTemplate(const fs::path& path) const {
    const fs::path canonical = weaklyCanonical(path);
    const std::string key = canonical.string();
    if (TemplatePtr cached = findTemplate(key)) return cached;
    TemplatePtr built = buildTemplate(canonical);
    const std::lock_guard lock(mutex_);
    // Production mode never evicts on insert: there a render that misses the cache throws instead
    // of building, so an evicted template could not come back.
    return templates_->insert(key, std::move(built), !productionMode_, maxTemplateCacheSize_);
}

TemplateEngine::FragmentPtr TemplateEngine::compileFragment(const std::string& source,
                                                            const OptionalPath& owner) const {
    // The owner is made canonical before the key is formed, so different spellings of one path
    // share an entry.
    const OptionalPath canonicalOwner = owner ? OptionalPath(weaklyCanonical(*owner)) : owner;
    const std::string key = fragmentKey(source, canonicalOwner);
    if (FragmentPtr cached = findFragment(key)) return cached;
    FragmentPtr built = buildFragment(source, canonicalOwner);
    const std::lock_guard lock(mutex_);
    return fragments_->insert(key, std::move(built), !productionMode_, maxFragmentCacheSize_);
}

// A dependency that cannot be built (missing, malformed, a cycle) fails the
// template that names it, at the place that names it, unless its own error
// already names a place in it.
void TemplateEngine::compileDependencies(const std::vector<fs::path>& dependencies,
                                         const std::vector<SourceSpan>& places) const {
    // The two lists run in parallel: places[i] is where dependencies[i] was named. The compiled
    // results are dropped, as the aim is to fill the cache and to surface errors early.
    for (std::size_t i = 0; i < dependencies.size(); ++i) {
        try {
            (void)compileTemplate(dependencies[i]);
        } catch (const HalvixError& error) {
            // A cycle error arrives without a location and gets one at the innermost template
            // naming the file; the levels above see it located and pass it on unchanged.
            if (!error.location().empty() || i >= places.size()) throw;
            throw ParseError(error.what(), places[i]);
        } catch (const std::exception& error) {
            if (i >= places.size()) throw;
            throw ParseError(error.what(), places[i]);
        }
    }
}

TemplateEngine::TemplatePtr TemplateEngine::buildTemplate(const fs::path& canonicalPath) const {
    const BuildGuard guard(canonicalPath.string());
    // Interned because the spans in the cached tree refer to the name long after this build has
    // returned.
    const std::string* name = internSourceName(platform::displayPath(canonicalPath));
    TemplateFileParts parts = readTemplateFile(canonicalPath, name);
    auto compiled = std::make_shared<CompiledTemplate>();
    compiled->path = canonicalPath;
    compiled->layout = parts.layout;
    std::vector<SourceSpan> places; // where each dependency is named
    if (parts.layout) {
        // Dependency and place are pushed together, before any parsing, so the layout is index 0
        // in both lists.
        compiled->dependencies.push_back(*parts.layout);
        places.push_back({0, parts.layoutLine, 1, 0, parts.layoutLine, 1, name});
    }

    const IncludeResolver fromThisFile = [&](const std::string& relative) {
        return resolveSiblingPath(canonicalPath, relative);
    };
    // Used for the body and for each section, so their includes all collect in one dependency
    // list. The empty terminator list makes the parser run to the end of the text.
    const auto compileText = [&](const std::string& text, const std::vector<std::int32_t>& lines) {
        const std::string normalized = normalizeIncludeLines(text);
        std::size_t position = 0;
        return parseTemplateNodes(normalized, position, {}, compiled->dependencies, fromThisFile,
                                  TextPlace{name, &lines, &places})
            .nodes;
    };
    compiled->nodes = compileText(parts.body, parts.bodyLines);
    for (const auto& [section, text] : parts.sections) {
        compiled->sections.emplace(section, compileText(text, parts.sectionLines[section]));
    }
    // Runs while the guard still holds this key, so a dependency leading back here is caught. The
    // caller caches the result only after this returns, so a template with a broken dependency is
    // not stored.
    compileDependencies(compiled->dependencies, places); // the layout first
    return compiled;
}

// Needs no BuildGuard: its dependencies are template files, which are guarded themselves, and no
// template lists a fragment as a dependency.
TemplateEngine::FragmentPtr TemplateEngine::buildFragment(const std::string& source,
                                                          const OptionalPath& owner) const {
    auto compiled = std::make_shared<CompiledFragment>();
    compiled->owner = owner;
    const IncludeResolver resolveInclude = [&](const std::string& relative) {
        return owner ? resolveSiblingPath(*owner, relative) : resolveViewPath(relative);
    };
    // Spans count from the fragment's start; the renderer places them in the
    // file that holds the fragment.
    const std::string normalized = normalizeIncludeLines(source);
    std::size_t position = 0;
    std::vector<SourceSpan> places;
    compiled->nodes =
        parseTemplateNodes(normalized, position, {}, compiled->dependencies, resolveInclude,
                           TextPlace{fragmentSourceName(), nullptr, &places})
            .nodes;
    compileDependencies(compiled->dependencies, places);
    return compiled;
}

// Layouts and includes come along as dependencies, so only the views themselves need naming. The
// first failure ends the run; what was built before it stays cached.
void TemplateEngine::precompileTemplates(const std::vector<std::string>& names) const {
    for (const std::string& name : names) (void)compileTemplate(resolveViewPath(name));
}

void TemplateEngine::precompileFragments(const std::vector<std::string>& sources,
                                         const std::vector<std::string>& names) const {
    // Each source is compiled once without an owner, as renderInline looks it up, and once per
    // named template, as components used there look it up. Two sources and three names make 2 * (1
    // + 3) = 8 calls.
    for (const std::string& source : sources) {
        (void)compileFragment(source, std::nullopt);
        for (const std::string& name : names) (void)compileFragment(source, resolveViewPath(name));
    }
}

// Holds the mutex for the whole walk, so lookups on other threads wait. It leaves the recency
// order alone, and the order within each kind is that of an unordered map.
Value TemplateEngine::describeCache() const {
    const std::lock_guard lock(mutex_);
    Array entries;
    for (const auto& [key, compiled] : templates_->entries) {
        std::size_t nodes = countNodes(compiled->nodes);
        for (const auto& section : compiled->sections) nodes += countNodes(section.second);
        entries.push_back(describeEntry(key, "template",
                                        compiled->layout ? compiled->layout->generic_string() : "",
                                        compiled->dependencies, nodes, compiled->sections.size()));
    }
    for (const auto& [key, compiled] : fragments_->entries) {
        entries.push_back(describeEntry(key, "fragment", "", compiled->dependencies,
                                        countNodes(compiled->nodes), 0));
    }
    return Value(std::move(entries));
}

} // namespace halvix
