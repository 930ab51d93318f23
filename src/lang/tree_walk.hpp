#pragma once

#include "lang/ast.hpp"

#include <concepts>
#include <cstdint>
#include <type_traits>

namespace halvix {

// What a child is to its parent, where the parent holds children of
// different meanings; the tree dump prints it above the child.
enum class ChildRole : std::uint8_t {
    Plain,
    Condition,
    Then,
    Else,
    Initializer,
    Increment,
    Body,
    Path,
    Field,
    Collection,
    Catch,
    Finally,
};

struct ChildName {
    ChildRole role = ChildRole::Plain;
    const Token* key = nullptr; // the field's key, for ChildRole::Field
};

namespace tree_walk_detail {

// `Type`, const when `Like` is.
template <typename Type, typename Like>
using ConstAs = std::conditional_t<std::is_const_v<Like>, const Type, Type>;

template <typename Derived, typename Node>
ConstAs<Derived, Node>& as(Node& node) {
    return static_cast<ConstAs<Derived, Node>&>(node);
}

// Hands `node`, an owning pointer that may be null, to `visit` as its base
// class (const when `Parent` is), so visitors overload on Expr and Stmt
// alone.
template <typename Parent, typename Visit, typename Pointer>
void visitChild(Visit& visit, const Pointer& node, ChildName name = {}) {
    using Child = std::remove_cvref_t<decltype(*node)>;
    using Base = std::conditional_t<std::is_base_of_v<Expr, Child>, Expr, Stmt>;
    if (node != nullptr) visit(static_cast<ConstAs<Base, Parent>&>(*node), name);
}

template <typename Parent, typename Visit, typename Pointers>
void visitChildren(Visit& visit, const Pointers& nodes) {
    for (const auto& node : nodes) visitChild<Parent>(visit, node);
}

} // namespace tree_walk_detail

// The one place that knows which nodes a node holds: the walks of the tree
// dump, the resolver and the html block collector go through it (the
// interpreter's own dispatch stays a switch of its own). Calls
// `visit(child, name)` for each direct child, in source order, with `child`
// as an `Expr&` or a `Stmt&`, const when the node is; absent optional
// children are skipped. The text of an html block or a component is a
// template, not a child.
template <typename Node, typename Visit>
requires std::same_as<std::remove_const_t<Node>, Expr>
void forEachChild(Node& expression, Visit&& visit) {
    using tree_walk_detail::as;
    const auto child = [&](const ExprPtr& node, ChildName name = {}) {
        tree_walk_detail::visitChild<Node>(visit, node, name);
    };
    switch (expression.kind) {
    case ExprKind::Literal:
    case ExprKind::Variable:
    case ExprKind::Html: return;
    case ExprKind::Assign: return child(as<AssignExpr>(expression).value);
    case ExprKind::Unary: return child(as<UnaryExpr>(expression).right);
    case ExprKind::Binary: {
        const auto& binary = as<BinaryExpr>(expression);
        child(binary.left);
        return child(binary.right);
    }
    case ExprKind::Grouping: return child(as<GroupingExpr>(expression).expression);
    case ExprKind::Call: {
        const auto& call = as<CallExpr>(expression);
        child(call.callee);
        return tree_walk_detail::visitChildren<Node>(visit, call.arguments);
    }
    case ExprKind::ArrayLiteral:
        return tree_walk_detail::visitChildren<Node>(visit, as<ArrayExpr>(expression).elements);
    case ExprKind::ObjectLiteral:
        for (const auto& [key, value] : as<ObjectExpr>(expression).entries) {
            child(value, {ChildRole::Field, &key});
        }
        return;
    case ExprKind::Get: return child(as<GetExpr>(expression).object);
    case ExprKind::Index: {
        const auto& index = as<IndexExpr>(expression);
        child(index.object);
        return child(index.index);
    }
    case ExprKind::ElementAssign: {
        const auto& assignment = as<ElementAssignExpr>(expression);
        for (const PlaceStep& step : assignment.path) {
            if (step.index) child(step.index);
        }
        return child(assignment.value);
    }
    case ExprKind::Conditional: {
        const auto& conditional = as<ConditionalExpr>(expression);
        child(conditional.condition);
        child(conditional.chosen);
        return child(conditional.otherwise);
    }
    }
}

template <typename Node, typename Visit>
requires std::same_as<std::remove_const_t<Node>, Stmt>
void forEachChild(Node& statement, Visit&& visit) {
    using tree_walk_detail::as;
    const auto child = [&](const auto& node, ChildName name = {}) {
        tree_walk_detail::visitChild<Node>(visit, node, name);
    };
    switch (statement.kind) {
    case StmtKind::Expression: return child(as<ExpressionStmt>(statement).expression);
    case StmtKind::VarDecl: return child(as<VarDeclStmt>(statement).initializer);
    case StmtKind::Block:
        return tree_walk_detail::visitChildren<Node>(visit, as<BlockStmt>(statement).statements);
    case StmtKind::If: {
        const auto& branch = as<IfStmt>(statement);
        child(branch.condition, {ChildRole::Condition});
        child(branch.thenBranch, {ChildRole::Then});
        return child(branch.elseBranch, {ChildRole::Else});
    }
    case StmtKind::Loop: {
        const auto& loop = as<LoopStmt>(statement);
        child(loop.initializer, {ChildRole::Initializer});
        child(loop.condition, {ChildRole::Condition});
        child(loop.increment, {ChildRole::Increment});
        return child(loop.body, {ChildRole::Body});
    }
    case StmtKind::While: {
        const auto& loop = as<WhileStmt>(statement);
        child(loop.condition, {ChildRole::Condition});
        return child(loop.body, {ChildRole::Body});
    }
    case StmtKind::FuncDecl: return child(as<FuncDeclStmt>(statement).body);
    case StmtKind::RouteDecl: {
        const auto& route = as<RouteDeclStmt>(statement);
        child(route.path, {ChildRole::Path});
        return child(route.body, {ChildRole::Body});
    }
    case StmtKind::TestDecl: return child(as<TestDeclStmt>(statement).body, {ChildRole::Body});
    case StmtKind::ComponentDecl:
    case StmtKind::Break:
    case StmtKind::Continue: return;
    case StmtKind::Import: return child(as<ImportStmt>(statement).path);
    case StmtKind::Return: return child(as<ReturnStmt>(statement).value);
    case StmtKind::ForEach: {
        const auto& loop = as<ForEachStmt>(statement);
        child(loop.collection, {ChildRole::Collection});
        return child(loop.body, {ChildRole::Body});
    }
    case StmtKind::Try: {
        const auto& attempt = as<TryStmt>(statement);
        child(attempt.body, {ChildRole::Body});
        child(attempt.catchBlock, {ChildRole::Catch});
        return child(attempt.finallyBlock, {ChildRole::Finally});
    }
    case StmtKind::Throw: return child(as<ThrowStmt>(statement).value);
    }
}

} // namespace halvix
