// Template rendering: node trees into text, in an interpreter's scopes.
#include "base/scoped_timer.hpp"
#include "base/text.hpp"
#include "lang/errors.hpp"
#include "lang/interpreter.hpp"
#include "lang/limits.hpp"
#include "platform/stack.hpp"
#include "templates/template_engine.hpp"

#include <stdexcept>

namespace halvix {
namespace fs = std::filesystem;

namespace {

// Layouts, includes and components nest renders inside renders; a component
// that uses itself would do so until the stack ran out.
void requireStackForRender() {
    // Measures the stack that is left instead of counting levels, because the cost of a level
    // varies. Include cycles already fail at build time, but components are looked up by name
    // while rendering, so their recursion shows only here.
    if (platform::remainingStack() < kStackReserve) {
        throw std::runtime_error("Template rendering is nested too deeply.");
    }
}

EnvironmentPtr makeViewEnvironment(Interpreter& interpreter, const Value& context,
                                   const SourceSpan& span) {
    // A child of the scope that called view(), so the template also sees the caller's names, while
    // context entries are defined in the child.
    EnvironmentPtr env = interpreter.makeEnvironment(interpreter.currentEnvironment());
    if (context.isNil()) return env;
    if (!context.isObject()) throw RuntimeError("view() context must be an object.", span);
    for (const auto& [name, value] : *context.asObject()) env->define(name, value, true);
    return env;
}

} // namespace

// Walks one node list into `out_`, resolving includes and components
// through the engine.
class TemplateEngine::Renderer {
public:
    // Stores references only, the owner path among them, so the arguments must outlive the object.
    // Callers create one for a single renderNodes call.
    Renderer(const TemplateEngine& engine, Interpreter& interpreter, const OptionalPath& owner,
             std::string& out)
        : engine_(engine), interpreter_(interpreter), owner_(owner), out_(out) {}

    // The recursive entry: If branches and loop bodies come back here with their own node lists.
    void renderNodes(const TemplateNodes& nodes, const EnvironmentPtr& env) {
        for (const TemplateNode& node : nodes) {
            renderNode(node, env);
            // Checked after each node against the whole buffer, including what enclosing renders
            // have already put there, so a long loop is checked as it grows and not just at its
            // end.
            requireStringFits(out_.size(), SourceSpan{});
        }
    }

private:
    void renderNode(const TemplateNode& node, const EnvironmentPtr& env) {
        switch (node.kind) {
        case TemplateNodeKind::Text: out_ += node.text; break;
        case TemplateNodeKind::Expression: print(evaluate(*node.expression, env)); break;
        case TemplateNodeKind::Include:
            // The included file renders in the current scope, so it sees loop variables and
            // component attributes, and it appends straight to the same buffer.
            engine_.renderCanonicalTemplate(node.path, interpreter_, env, out_);
            break;
        case TemplateNodeKind::If:
            // Both branches use the surrounding scope; unlike a loop pass, an If opens none of its
            // own.
            renderNodes(evaluate(*node.expression, env).isTruthy() ? node.children
                                                                   : node.elseChildren,
                        env);
            break;
        case TemplateNodeKind::For: renderLoop(node, env); break;
        case TemplateNodeKind::Component: renderComponent(node, env); break;
        }
    }

    // With autoescape on, the string a<b has its less-than sign escaped, while the same text as
    // markup is appended unchanged. Other values are turned into text first and then escaped, so
    // strings inside an array are covered too.
    void print(const Value& value) {
        if (!engine_.autoescape() || value.isMarkup()) {
            value.appendTo(out_);
        } else if (value.isString()) {
            appendEscapedHtml(out_, value.asString());
        } else {
            appendEscapedHtml(out_, value.toString());
        }
    }

    Value evaluate(const TemplateExpression& expression, const EnvironmentPtr& env) {
        return interpreter_.evaluateIn(*expression.compiled, env);
    }

    // Evaluates the iterable once. Nil renders nothing, as an empty array does; a number, for
    // example, is an error located at the loop's expression.
    void renderLoop(const TemplateNode& node, const EnvironmentPtr& env) {
        const Value iterable = evaluate(*node.expression, env);
        if (iterable.isNil()) return;
        if (iterable.isArray()) {
            // For a loop variable named item, an array of three elements also defines item_index
            // as 0, 1 and 2; an object defines item_key instead.
            const std::string indexName = node.text + "_index";
            const Array& elements = *iterable.asArray();
            // The size is read again on each pass, so the index is checked against the array as it
            // is at that moment.
            for (std::size_t i = 0; i < elements.size(); ++i) {
                renderIteration(node, env, elements[i], indexName,
                                Value(static_cast<std::int64_t>(i)));
            }
        } else if (iterable.isObject()) {
            const std::string keyName = node.text + "_key";
            for (const auto& [key, value] : *iterable.asObject()) {
                renderIteration(node, env, value, keyName, Value(key));
            }
        } else {
            throw RuntimeError(
                "Template for-loop expression must evaluate to an array, object, or nil.",
                node.expression->tree->span);
        }
    }

    void renderIteration(const TemplateNode& node, const EnvironmentPtr& env, const Value& item,
                         const std::string& extraName, Value extra) {
        // Called on each pass, even when the body is empty, with the loop expression as the place.
        interpreter_.step(node.expression->tree->span);
        // A new scope per pass keeps names defined in one pass out of the next.
        const EnvironmentPtr scope = interpreter_.makeEnvironment(env);
        scope->define(node.text, item, true);
        scope->define(extraName, std::move(extra), true);
        renderNodes(node.children, scope);
    }

    void renderComponent(const TemplateNode& node, const EnvironmentPtr& env) {
        const Component* component = interpreter_.findComponent(node.text);
        // A tag that matches no component is written back exactly as it stood, so ordinary markup
        // that looks like a component tag passes through.
        if (component == nullptr) {
            out_ += node.raw;
            return;
        }
        const EnvironmentPtr scope = interpreter_.makeEnvironment(env);
        for (const ComponentAttribute& attribute : node.attributes) {
            scope->define(attribute.name,
                          attribute.expression ? evaluate(*attribute.expression, env)
                                               : Value(attribute.value),
                          true);
        }
        // Attributes are evaluated before this block, so their errors keep their place in the file
        // that uses the tag; only errors from the component's own source are relocated.
        try {
            // Passes the owner of the file being rendered, so includes in the component resolve
            // from that file's folder and the fragment is cached once per using file.
            engine_.renderFragmentInto(component->source, interpreter_, scope, owner_, out_);
        } catch (HalvixError& error) {
            error.relocate(component->origin); // into the file that declares it
            throw;
        }
    }

    const TemplateEngine& engine_;
    Interpreter& interpreter_;
    const OptionalPath& owner_;
    std::string& out_;
};

std::string TemplateEngine::renderView(Interpreter& interpreter, const std::string& path,
                                       const Value& context, const SourceSpan& span) const {
    const ScopedMicrosecondTimer timer(interpreter.timings().templateMicros);
    const EnvironmentPtr env = makeViewEnvironment(interpreter, context, span);
    std::string out;
    renderCanonicalTemplate(resolveViewPath(path), interpreter, env, out);
    return out;
}

std::string TemplateEngine::renderInline(Interpreter& interpreter, const std::string& source,
                                         const SourceSpan&) const {
    const ScopedMicrosecondTimer timer(interpreter.timings().templateMicros);
    std::string out;
    renderFragmentInto(source, interpreter, interpreter.currentEnvironment(), std::nullopt, out);
    return out;
}

void TemplateEngine::installHooks(Interpreter& interpreter) const {
    // The hooks render in the interpreter passed at the call, not the one they are installed on;
    // only the engine is captured.
    interpreter.setTemplateRenderer(
        [this](Interpreter& target, const std::string& path, const Value& context,
               const SourceSpan& span) { return renderView(target, path, context, span); });
    interpreter.setInlineTemplateRenderer(
        [this](Interpreter& target, const std::string& source, const SourceSpan& span) {
            return renderInline(target, source, span);
        });
}

std::string TemplateEngine::renderTemplateFile(const fs::path& path, Interpreter& interpreter,
                                               const EnvironmentPtr& env) const {
    std::string out;
    // Made canonical here because the cache lookup compares path strings exactly. Unlike the two
    // hooks, this call adds nothing to the template clock.
    renderCanonicalTemplate(weaklyCanonical(path), interpreter, env, out);
    return out;
}

void TemplateEngine::renderCanonicalTemplate(const fs::path& path, Interpreter& interpreter,
                                             const EnvironmentPtr& env, std::string& out) const {
    requireStackForRender();
    // The path string is the cache key, so the path must be canonical already. Holding the
    // shared_ptr keeps the template alive if another thread evicts it during the render.
    TemplatePtr compiled = findTemplate(path.string());
    if (!compiled) {
        if (productionMode_) {
            throw std::runtime_error("Template '" + path.string() + "' was not precompiled.");
        }
        compiled = compileTemplate(path);
    }
    renderTemplateInto(*compiled, interpreter, env, out);
}

std::string TemplateEngine::renderFragmentText(const std::string& source, Interpreter& interpreter,
                                               const EnvironmentPtr& env,
                                               const OptionalPath& owner) const {
    std::string out;
    renderFragmentInto(source, interpreter, env, owner, out);
    return out;
}

void TemplateEngine::renderFragmentInto(const std::string& source, Interpreter& interpreter,
                                        const EnvironmentPtr& env, const OptionalPath& owner,
                                        std::string& out) const {
    requireStackForRender();
    // Uses the owner as given, while compileFragment stores under the canonical one, so the owner
    // must be canonical for this lookup to hit. In production mode a miss is final.
    FragmentPtr compiled = findFragment(fragmentKey(source, owner));
    if (!compiled) {
        if (productionMode_)
            throw std::runtime_error("Inline template fragment was not precompiled.");
        compiled = compileFragment(source, owner);
    }
    // Takes the owner from the compiled fragment, which is canonical and lives as long as compiled
    // does.
    Renderer(*this, interpreter, compiled->owner, out).renderNodes(compiled->nodes, env);
}

// Skips the cache for this template only; its layout and includes are still looked up there.
std::string TemplateEngine::renderCompiledTemplate(const CompiledTemplate& compiled,
                                                   Interpreter& interpreter,
                                                   const EnvironmentPtr& env) const {
    std::string out;
    renderTemplateInto(compiled, interpreter, env, out);
    return out;
}

std::string TemplateEngine::renderCompiledFragment(const CompiledFragment& compiled,
                                                   Interpreter& interpreter,
                                                   const EnvironmentPtr& env) const {
    std::string out;
    Renderer(*this, interpreter, compiled.owner, out).renderNodes(compiled.nodes, env);
    return out;
}

void TemplateEngine::renderTemplateInto(const CompiledTemplate& compiled, Interpreter& interpreter,
                                        const EnvironmentPtr& env, std::string& out) const {
    // Renderer keeps a reference to an optional path, so the conversion is done once here and
    // outlives each Renderer below.
    const OptionalPath owner = compiled.path;
    const auto renderNodes = [&](const TemplateNodes& nodes, std::string& into) {
        Renderer(*this, interpreter, owner, into).renderNodes(nodes, env);
    };
    const auto content = compiled.sections.find("content");
    if (!compiled.layout) {
        // A file without a layout normally prints its body. If the body is empty and a content
        // section exists, that section is printed instead; other sections are ignored without a
        // layout.
        const bool sectionAlone = !compiled.sections.empty() && compiled.nodes.empty();
        if (sectionAlone && content != compiled.sections.end()) {
            renderNodes(content->second, out);
        } else {
            renderNodes(compiled.nodes, out);
        }
        return;
    }
    // The layout's names go into a child scope, so the layout sees the view's data while the
    // view's own scope gains nothing.
    const EnvironmentPtr layoutEnv = interpreter.makeEnvironment(env);
    // The body stands in for the content section only when none is written. With both present, the
    // section wins and the body is not rendered at all.
    if (!compiled.nodes.empty() && content == compiled.sections.end()) {
        std::string body;
        renderNodes(compiled.nodes, body);
        // Marked as markup because its values were already printed under the escaping rules;
        // otherwise the layout would escape the finished text again.
        layoutEnv->define("content", Value::markup(std::move(body)), true);
    }
    for (const auto& [name, nodes] : compiled.sections) {
        std::string text;
        // Rendered in env, not layoutEnv, so a section cannot see the text of another. The map has
        // no fixed order, so sections must not rely on one running before the next.
        renderNodes(nodes, text);
        layoutEnv->define(name, Value::markup(std::move(text)), true);
    }
    // Only the layout writes to out. If it has a layout of its own, the same steps repeat with
    // layoutEnv as the outer scope.
    renderCanonicalTemplate(*compiled.layout, interpreter, layoutEnv, out);
}

} // namespace halvix
