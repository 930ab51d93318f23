#pragma once

#include "lang/ast.hpp"

#include <cstdint>

namespace halvix {

// Which class a node is, found with one virtual call. typeid comparisons
// fall back to comparing names, and the interpreter asks on hot paths.
enum class ExprKind : std::uint8_t {
    Literal,
    Variable,
    Assign,
    Unary,
    Binary,
    Grouping,
    Call,
    ArrayLiteral,
    ObjectLiteral,
    Html,
    Get,
    Index,
};

enum class StmtKind : std::uint8_t {
    Expression,
    VarDecl,
    Block,
    If,
    Loop,
    While,
    FuncDecl,
    RouteDecl,
    ComponentDecl,
    Import,
    Return,
    Break,
    Continue,
};

[[nodiscard]] ExprKind kindOf(const Expr& expr);
[[nodiscard]] StmtKind kindOf(const Stmt& stmt);

} // namespace halvix
