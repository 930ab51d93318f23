/*
 * Turns a syntax tree into indented text with two visitors, one for expressions and one for
 * statements. dumpProgram writes the heading and passes each top-level statement to dumpStatement.
 * That function and dumpExpression each build a short-lived visitor for a single node, whose visit
 * method writes the node's line and then calls the same two functions for the children with a
 * larger depth. The recursion thus runs through the free functions while a visitor's own depth
 * stays fixed. All output is appended to one shared string, each node before its children.
 */
#include "lang/dump.hpp"

#include <string_view>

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

// The visitor interface demands a Value from each method, but nothing here evaluates. The methods
// return an empty one, which dumpExpression drops.
class ExprDumper final : public ExprVisitor {
public:
    ExprDumper(int depth, std::string& text) : depth_(depth), text_(text) {}

    Value visitLiteralExpr(const LiteralExpr& expr) override {
        return own("Literal " + expr.value.toString());
    }
    Value visitVariableExpr(const VariableExpr& expr) override {
        return own("Variable " + expr.name.lexeme);
    }
    // The target is a bare name and not an expression, so it stands on the node's own line and
    // only the assigned value becomes a child.
    Value visitAssignExpr(const AssignExpr& expr) override {
        own("Assign " + expr.name.lexeme);
        return child(*expr.value);
    }
    Value visitUnaryExpr(const UnaryExpr& expr) override {
        own("Unary " + expr.op.lexeme);
        return child(*expr.right);
    }
    // The operands follow in source order at equal depth: a - b gives "Binary -", then the line
    // for a, then the line for b.
    Value visitBinaryExpr(const BinaryExpr& expr) override {
        own("Binary " + expr.op.lexeme);
        child(*expr.left);
        return child(*expr.right);
    }
    Value visitGroupingExpr(const GroupingExpr& expr) override {
        own("Grouping");
        return child(*expr.expression);
    }
    // The callee and the arguments share one depth without labels. The first child is the callee
    // and whatever follows is an argument.
    Value visitCallExpr(const CallExpr& expr) override {
        own("Call");
        child(*expr.callee);
        for (const ExprPtr& argument : expr.arguments) child(*argument);
        return {};
    }
    Value visitArrayExpr(const ArrayExpr& expr) override {
        own("Array");
        for (const ExprPtr& element : expr.elements) child(*element);
        return {};
    }
    // A key is a token and has no visit method, so its line is written directly. With the object
    // at depth 1, "Field" is indented by four spaces and the value below it by six.
    Value visitObjectExpr(const ObjectExpr& expr) override {
        own("Object");
        for (const auto& [key, value] : expr.entries) {
            line(text_, depth_ + 1, "Field " + key.lexeme);
            dumpExpression(*value, depth_ + 2, text_);
        }
        return {};
    }
    Value visitHtmlExpr(const HtmlExpr& expr) override {
        own("Html");
        line(text_, depth_ + 1, expr.source);
        return {};
    }
    Value visitGetExpr(const GetExpr& expr) override {
        own("Get " + expr.name.lexeme);
        return child(*expr.object);
    }
    Value visitIndexExpr(const IndexExpr& expr) override {
        own("Index");
        child(*expr.object);
        return child(*expr.index);
    }

private:
    Value own(std::string_view content) {
        line(text_, depth_, content);
        return {};
    }
    // The child gets a visitor of its own, so depth_ is unchanged for the siblings that follow.
    Value child(const Expr& expr) {
        dumpExpression(expr, depth_ + 1, text_);
        return {};
    }

    int depth_;
    // Refers to the caller's string, which must outlive the visitor. Nested visitors append to the
    // same one, and that keeps the lines in order.
    std::string& text_;
};

class StmtDumper final : public StmtVisitor {
public:
    StmtDumper(int depth, std::string& text) : depth_(depth), text_(text) {}

    void visitExpressionStmt(const ExpressionStmt& stmt) override {
        line(text_, depth_, "ExpressionStmt");
        dumpExpression(*stmt.expression, depth_ + 1, text_);
    }
    void visitVarDeclStmt(const VarDeclStmt& stmt) override {
        // The parentheses matter: + binds tighter than ?:, so without them a constant would be
        // printed without its name.
        line(text_, depth_, (stmt.isConst ? "ConstDecl " : "LetDecl ") + stmt.name.lexeme);
        if (stmt.initializer) dumpExpression(*stmt.initializer, depth_ + 1, text_);
    }
    void visitBlockStmt(const BlockStmt& stmt) override {
        line(text_, depth_, "Block");
        for (const StmtPtr& inner : stmt.statements) dumpStatement(*inner, depth_ + 1, text_);
    }
    void visitIfStmt(const IfStmt& stmt) override {
        line(text_, depth_, "If");
        labelled("Condition", *stmt.condition);
        labelled("Then", *stmt.thenBranch);
        if (stmt.elseBranch) labelled("Else", *stmt.elseBranch);
    }
    // Each part of the header may be null and is then left out. The labels show which parts are
    // present, as a lone expression could otherwise be the condition or the increment.
    void visitLoopStmt(const LoopStmt& stmt) override {
        line(text_, depth_, "Loop");
        if (stmt.initializer) labelled("Initializer", *stmt.initializer);
        if (stmt.condition) labelled("Condition", *stmt.condition);
        if (stmt.increment) labelled("Increment", *stmt.increment);
        labelled("Body", *stmt.body);
    }
    void visitWhileStmt(const WhileStmt& stmt) override {
        line(text_, depth_, "While");
        labelled("Condition", *stmt.condition);
        labelled("Body", *stmt.body);
    }
    void visitFuncDeclStmt(const FuncDeclStmt& stmt) override {
        line(text_, depth_,
             "FuncDecl " + stmt.name.lexeme + "(" + joinParameters(stmt.params) + ")");
        dumpStatement(*stmt.body, depth_ + 1, text_);
    }
    // Middleware entries are name tokens, so they are written as plain lines two levels in. With
    // none, the heading is left out too.
    void visitRouteDeclStmt(const RouteDeclStmt& stmt) override {
        line(text_, depth_, "RouteDecl " + stmt.method);
        labelled("Path", *stmt.path);
        if (!stmt.middleware.empty()) {
            line(text_, depth_ + 1, "Middleware");
            for (const Token& name : stmt.middleware) line(text_, depth_ + 2, name.lexeme);
        }
        labelled("Body", *stmt.body);
    }
    void visitComponentDeclStmt(const ComponentDeclStmt& stmt) override {
        line(text_, depth_, "ComponentDecl " + stmt.name.lexeme);
        line(text_, depth_ + 1, stmt.html);
    }
    void visitImportStmt(const ImportStmt& stmt) override {
        line(text_, depth_, "Import");
        dumpExpression(*stmt.path, depth_ + 1, text_);
    }
    void visitReturnStmt(const ReturnStmt& stmt) override {
        line(text_, depth_, "Return");
        if (stmt.value) dumpExpression(*stmt.value, depth_ + 1, text_);
    }
    void visitBreakStmt(const BreakStmt&) override { line(text_, depth_, "Break"); }
    void visitContinueStmt(const ContinueStmt&) override { line(text_, depth_, "Continue"); }

private:
    // The label takes a level of its own: in a statement at depth 1, "Condition" is indented by
    // four spaces and its expression by six.
    void labelled(std::string_view label, const Expr& expr) {
        line(text_, depth_ + 1, label);
        dumpExpression(expr, depth_ + 2, text_);
    }
    void labelled(std::string_view label, const Stmt& stmt) {
        line(text_, depth_ + 1, label);
        dumpStatement(stmt, depth_ + 2, text_);
    }

    int depth_;
    std::string& text_;
};

} // namespace

// The heading occupies level 0, so statements start at depth 1. An empty program yields the
// heading alone.
std::string dumpProgram(const StmtList& program) {
    std::string text = "Program\n";
    for (const StmtPtr& statement : program) dumpStatement(*statement, 1, text);
    return text;
}

void dumpStatement(const Stmt& statement, int depth, std::string& text) {
    StmtDumper dumper(depth, text);
    statement.accept(dumper);
}

void dumpExpression(const Expr& expression, int depth, std::string& text) {
    ExprDumper dumper(depth, text);
    expression.accept(dumper);
}

} // namespace halvix
