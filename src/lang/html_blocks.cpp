#include "lang/html_blocks.hpp"

#include "lang/tree_walk.hpp"

namespace halvix {
namespace {

void collect(const Expr& expression, std::vector<std::string>& sources) {
    if (expression.kind == ExprKind::Html) {
        sources.push_back(static_cast<const HtmlExpr&>(expression).source);
    }
    forEachChild(expression, [&](const Expr& child, const ChildName&) { collect(child, sources); });
}

void collect(const Stmt& statement, std::vector<std::string>& sources) {
    forEachChild(statement, [&](const auto& child, const ChildName&) { collect(child, sources); });
}

} // namespace

void collectHtmlBlockSources(const StmtList& statements, std::vector<std::string>& sources) {
    for (const StmtPtr& statement : statements) collect(*statement, sources);
}

} // namespace halvix
