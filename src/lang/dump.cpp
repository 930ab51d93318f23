#include "lang/dump.hpp"

#include "lang/tree_walk.hpp"

#include <string_view>
#include <type_traits>

namespace halvix {
namespace {

// Depth 3 gives six spaces. A negative depth must not come in, as the cast would turn it into a
// huge count. Only the start of the content is indented, so later lines of a multi-line content
// keep their own margin.
void line(std::string& text, int depth, std::string_view content) {
    text.append(static_cast<std::size_t>(depth) * 2, ' ');
    text += content;
    text += '\n';
}

// The separator goes in front of each parameter but the first, so an empty list gives an empty
// string and two parameters give "a, b".
std::string joinParameters(const std::vector<Token>& params) {
    std::string joined;
    for (std::size_t i = 0; i < params.size(); ++i) {
        if (i > 0) joined += ", ";
        joined += params[i].lexeme;
    }
    return joined;
}

// `cart.items[index].qty +=`: the place an element assignment changes.
std::string placeText(const ElementAssignExpr& assignment) {
    std::string text = assignment.name.lexeme;
    for (const PlaceStep& step : assignment.path) {
        switch (step.kind) {
        case PlaceStep::Kind::Member: text += "." + step.token.lexeme; break;
        case PlaceStep::Kind::Index: text += "[index]"; break;
        case PlaceStep::Kind::Append: text += "[]"; break;
        }
    }
    return text + (assignment.op ? " " + assignment.op->lexeme + "=" : " =");
}

// The node's own lines, above its children.
void dumpOwnLines(const Expr& expression, int depth, std::string& text) {
    switch (expression.kind) {
    case ExprKind::Literal:
        return line(text, depth,
                    "Literal " + static_cast<const LiteralExpr&>(expression).value.toString());
    case ExprKind::Variable:
        return line(text, depth,
                    "Variable " + static_cast<const VariableExpr&>(expression).name.lexeme);
    case ExprKind::Assign:
        return line(text, depth,
                    "Assign " + static_cast<const AssignExpr&>(expression).name.lexeme);
    case ExprKind::Unary:
        return line(text, depth, "Unary " + static_cast<const UnaryExpr&>(expression).op.lexeme);
    case ExprKind::Binary:
        return line(text, depth, "Binary " + static_cast<const BinaryExpr&>(expression).op.lexeme);
    case ExprKind::Grouping: return line(text, depth, "Grouping");
    case ExprKind::Call: return line(text, depth, "Call");
    case ExprKind::ArrayLiteral: return line(text, depth, "Array");
    case ExprKind::ObjectLiteral: return line(text, depth, "Object");
    case ExprKind::Html:
        line(text, depth, "Html");
        return line(text, depth + 1, static_cast<const HtmlExpr&>(expression).source);
    case ExprKind::Get:
        return line(text, depth, "Get " + static_cast<const GetExpr&>(expression).name.lexeme);
    case ExprKind::Index: return line(text, depth, "Index");
    case ExprKind::Conditional: return line(text, depth, "Conditional");
    case ExprKind::ElementAssign:
        return line(text, depth,
                    "ElementAssign " +
                        placeText(static_cast<const ElementAssignExpr&>(expression)));
    }
}

void dumpOwnLines(const Stmt& statement, int depth, std::string& text) {
    switch (statement.kind) {
    case StmtKind::Expression: return line(text, depth, "ExpressionStmt");
    case StmtKind::VarDecl: {
        const auto& declaration = static_cast<const VarDeclStmt&>(statement);
        return line(text, depth,
                    (declaration.isConst ? "ConstDecl " : "LetDecl ") + declaration.name.lexeme);
    }
    case StmtKind::Block: return line(text, depth, "Block");
    case StmtKind::If: return line(text, depth, "If");
    case StmtKind::Loop: return line(text, depth, "Loop");
    case StmtKind::While: return line(text, depth, "While");
    case StmtKind::FuncDecl: {
        const auto& function = static_cast<const FuncDeclStmt&>(statement);
        return line(text, depth,
                    "FuncDecl " + function.name.lexeme + "(" + joinParameters(function.params) +
                        ")");
    }
    case StmtKind::RouteDecl:
        return line(text, depth,
                    "RouteDecl " + static_cast<const RouteDeclStmt&>(statement).method);
    case StmtKind::ComponentDecl: {
        const auto& component = static_cast<const ComponentDeclStmt&>(statement);
        line(text, depth, "ComponentDecl " + component.name.lexeme);
        return line(text, depth + 1, component.html);
    }
    case StmtKind::TestDecl:
        return line(text, depth,
                    "TestDecl " + static_cast<const TestDeclStmt&>(statement).name.lexeme);
    case StmtKind::Import: return line(text, depth, "Import");
    case StmtKind::Return: return line(text, depth, "Return");
    case StmtKind::Break: return line(text, depth, "Break");
    case StmtKind::Continue: return line(text, depth, "Continue");
    case StmtKind::ForEach: {
        const auto& loop = static_cast<const ForEachStmt&>(statement);
        return line(text, depth, "ForEach " + joinParameters(loop.names));
    }
    case StmtKind::Try: {
        const auto& attempt = static_cast<const TryStmt&>(statement);
        return line(text, depth,
                    attempt.catchBlock ? "Try catch " + attempt.catchName.lexeme : "Try");
    }
    case StmtKind::Throw: return line(text, depth, "Throw");
    }
}

std::string labelOf(const ChildName& name) {
    switch (name.role) {
    case ChildRole::Plain: return {};
    case ChildRole::Condition: return "Condition";
    case ChildRole::Then: return "Then";
    case ChildRole::Else: return "Else";
    case ChildRole::Initializer: return "Initializer";
    case ChildRole::Increment: return "Increment";
    case ChildRole::Body: return "Body";
    case ChildRole::Path: return "Path";
    case ChildRole::Field: return "Field " + name.key->lexeme;
    case ChildRole::Collection: return "Collection";
    case ChildRole::Catch: return "Catch";
    case ChildRole::Finally: return "Finally";
    }
    return {};
}

// A route's middleware names are not nodes: they stand between its path
// and its body.
void dumpMiddleware(const RouteDeclStmt& route, int depth, std::string& text) {
    if (route.middleware.empty()) return;
    line(text, depth, "Middleware");
    for (const Token& name : route.middleware) line(text, depth + 1, name.lexeme);
}

// A plain child one level in; a named one under its label.
template <typename Node>
void dumpChild(const Node& child, const ChildName& name, int depth, std::string& text) {
    if (name.role != ChildRole::Plain) line(text, depth++, labelOf(name));
    if constexpr (std::is_same_v<Node, Expr>) {
        dumpExpression(child, depth, text);
    } else {
        dumpStatement(child, depth, text);
    }
}

} // namespace

// The heading occupies level 0, so statements start at depth 1. An empty program yields the
// heading alone.
std::string dumpProgram(const StmtList& program) {
    std::string text = "Program\n";
    for (const StmtPtr& statement : program) dumpStatement(*statement, 1, text);
    return text;
}

void dumpStatement(const Stmt& statement, int depth, std::string& text) {
    dumpOwnLines(statement, depth, text);
    forEachChild(statement, [&](const auto& child, const ChildName& name) {
        if (name.role == ChildRole::Body && statement.kind == StmtKind::RouteDecl) {
            dumpMiddleware(static_cast<const RouteDeclStmt&>(statement), depth + 1, text);
        }
        dumpChild(child, name, depth + 1, text);
    });
}

void dumpExpression(const Expr& expression, int depth, std::string& text) {
    dumpOwnLines(expression, depth, text);
    forEachChild(expression, [&](const Expr& child, const ChildName& name) {
        dumpChild(child, name, depth + 1, text);
    });
}

} // namespace halvix
