/*
 * Finds out which class a syntax tree node has by letting the node name itself. kindOf passes a
 * short-lived probe to the node's accept, the visit method that gets called stores the matching
 * kind in the probe, and kindOf reads it back. The probes evaluate nothing and do not descend into
 * child nodes.
 */
#include "lang/node_kind.hpp"

namespace halvix {
namespace {

class ExprKindProbe final : public ExprVisitor {
public:
    // The starting value only stands until a visit method overwrites it; kindOf relies on accept
    // calling the one that fits the node.
    ExprKind kind = ExprKind::Literal;

    Value visitLiteralExpr(const LiteralExpr&) override { return found(ExprKind::Literal); }
    Value visitVariableExpr(const VariableExpr&) override { return found(ExprKind::Variable); }
    Value visitAssignExpr(const AssignExpr&) override { return found(ExprKind::Assign); }
    Value visitUnaryExpr(const UnaryExpr&) override { return found(ExprKind::Unary); }
    Value visitBinaryExpr(const BinaryExpr&) override { return found(ExprKind::Binary); }
    Value visitGroupingExpr(const GroupingExpr&) override { return found(ExprKind::Grouping); }
    Value visitCallExpr(const CallExpr&) override { return found(ExprKind::Call); }
    Value visitArrayExpr(const ArrayExpr&) override { return found(ExprKind::ArrayLiteral); }
    Value visitObjectExpr(const ObjectExpr&) override { return found(ExprKind::ObjectLiteral); }
    Value visitHtmlExpr(const HtmlExpr&) override { return found(ExprKind::Html); }
    Value visitGetExpr(const GetExpr&) override { return found(ExprKind::Get); }
    Value visitIndexExpr(const IndexExpr&) override { return found(ExprKind::Index); }

private:
    // Shared by the expression visits: stores the kind and returns a default-made Value, which is
    // there to satisfy the visitor's return type and which kindOf ignores.
    Value found(ExprKind seen) {
        kind = seen;
        return {};
    }
};

// Statement visits return nothing, so each one sets the kind directly. A new statement class needs
// a visit here and its own StmtKind.
class StmtKindProbe final : public StmtVisitor {
public:
    StmtKind kind = StmtKind::Expression;

    void visitExpressionStmt(const ExpressionStmt&) override { kind = StmtKind::Expression; }
    void visitVarDeclStmt(const VarDeclStmt&) override { kind = StmtKind::VarDecl; }
    void visitBlockStmt(const BlockStmt&) override { kind = StmtKind::Block; }
    void visitIfStmt(const IfStmt&) override { kind = StmtKind::If; }
    void visitLoopStmt(const LoopStmt&) override { kind = StmtKind::Loop; }
    void visitWhileStmt(const WhileStmt&) override { kind = StmtKind::While; }
    void visitFuncDeclStmt(const FuncDeclStmt&) override { kind = StmtKind::FuncDecl; }
    void visitRouteDeclStmt(const RouteDeclStmt&) override { kind = StmtKind::RouteDecl; }
    void visitComponentDeclStmt(const ComponentDeclStmt&) override {
        kind = StmtKind::ComponentDecl;
    }
    void visitImportStmt(const ImportStmt&) override { kind = StmtKind::Import; }
    void visitReturnStmt(const ReturnStmt&) override { kind = StmtKind::Return; }
    void visitBreakStmt(const BreakStmt&) override { kind = StmtKind::Break; }
    void visitContinueStmt(const ContinueStmt&) override { kind = StmtKind::Continue; }
};

} // namespace

ExprKind kindOf(const Expr& expr) {
    // Made anew for each call, so the result is not shared between calls or threads.
    ExprKindProbe probe;
    expr.accept(probe);
    return probe.kind;
}

StmtKind kindOf(const Stmt& stmt) {
    StmtKindProbe probe;
    stmt.accept(probe);
    return probe.kind;
}

} // namespace halvix
