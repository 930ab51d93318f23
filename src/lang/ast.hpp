#pragma once

#include "lang/bytecode.hpp"
#include "lang/resolution.hpp"
#include "lang/scope_shape.hpp"
#include "lang/token.hpp"
#include "lang/value.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace halvix {

struct Expr;
struct Stmt;

using ExprPtr = std::unique_ptr<Expr>;
using StmtPtr = std::unique_ptr<Stmt>;
using StmtList = std::vector<StmtPtr>;
// The top-level statements of one source. Function values and route handlers
// point into it, so its owner keeps it alive as long as the interpreter.
using Program = std::shared_ptr<StmtList>;

// Where a declaration binds its name: a slot of the current scope, or a
// global (kGlobalSlot). A declaration at the top of a function or route
// body named like a call value clashes with it while the host sets it.
struct Declaration {
    // Until a slot is assigned, the declaration counts as a global.
    std::uint32_t slot = kGlobalSlot;
    bool mayClashWithCallValue = false;
};

// Which class a node is. Walks of the tree switch on it: the interpreter's
// evaluate and execute, and forEachChild (lang/tree_walk.hpp) for the rest.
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
    Conditional,
    ElementAssign,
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
    TestDecl,
    Import,
    Return,
    Break,
    Continue,
    ForEach,
    Try,
    Throw,
};

struct Expr {
    Expr(ExprKind nodeKind, const SourceSpan& nodeSpan) : kind(nodeKind), span(nodeSpan) {}
    virtual ~Expr() = default;
    Expr(const Expr&) = delete;
    Expr& operator=(const Expr&) = delete;

    ExprKind kind;
    SourceSpan span;
};

struct Stmt {
    Stmt(StmtKind nodeKind, const SourceSpan& nodeSpan) : kind(nodeKind), span(nodeSpan) {}
    virtual ~Stmt() = default;
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;

    StmtKind kind;
    SourceSpan span;
};

struct LiteralExpr final : Expr {
    LiteralExpr(Value literal, const SourceSpan& nodeSpan)
        : Expr(ExprKind::Literal, nodeSpan), value(std::move(literal)) {}
    Value value;
};

struct VariableExpr final : Expr {
    VariableExpr(Token variable, const SourceSpan& nodeSpan)
        : Expr(ExprKind::Variable, nodeSpan), name(std::move(variable)) {}
    Token name;
    ResolvedName where;
};

struct AssignExpr final : Expr {
    AssignExpr(Token target, ExprPtr assigned, const SourceSpan& nodeSpan)
        : Expr(ExprKind::Assign, nodeSpan), name(std::move(target)), value(std::move(assigned)) {}
    Token name;
    ExprPtr value;
    ResolvedName where;
    // Written `x op= v`: `value` is `x op v`, and a loop initializer of this
    // form never declares x.
    bool compound = false;
    // Written `x += v`: when x holds a string, v is appended to it where it
    // is. When v may run code (a call, an assignment), which could change x,
    // x is read first and grows in place only if it still holds that text.
    bool appendsInPlace = false;
    bool pieceRunsCode = false;
};

struct UnaryExpr final : Expr {
    UnaryExpr(Token oper, ExprPtr operand, const SourceSpan& nodeSpan)
        : Expr(ExprKind::Unary, nodeSpan), op(std::move(oper)), right(std::move(operand)) {}
    Token op;
    ExprPtr right;
};

struct BinaryExpr final : Expr {
    BinaryExpr(ExprPtr lhs, Token oper, ExprPtr rhs, const SourceSpan& nodeSpan)
        : Expr(ExprKind::Binary, nodeSpan), left(std::move(lhs)), op(std::move(oper)),
          right(std::move(rhs)) {}
    ExprPtr left;
    Token op;
    ExprPtr right;
};

struct GroupingExpr final : Expr {
    GroupingExpr(ExprPtr inner, const SourceSpan& nodeSpan)
        : Expr(ExprKind::Grouping, nodeSpan), expression(std::move(inner)) {}
    ExprPtr expression;
};

struct CallExpr final : Expr {
    CallExpr(ExprPtr target, Token closingParen, std::vector<ExprPtr> args,
             const SourceSpan& nodeSpan)
        : Expr(ExprKind::Call, nodeSpan), callee(std::move(target)), paren(std::move(closingParen)),
          arguments(std::move(args)) {}
    ExprPtr callee;
    Token paren;
    std::vector<ExprPtr> arguments;
};

struct ArrayExpr final : Expr {
    ArrayExpr(std::vector<ExprPtr> items, const SourceSpan& nodeSpan)
        : Expr(ExprKind::ArrayLiteral, nodeSpan), elements(std::move(items)) {}
    std::vector<ExprPtr> elements;
};

struct ObjectExpr final : Expr {
    using Entry = std::pair<Token, ExprPtr>;
    ObjectExpr(std::vector<Entry> members, const SourceSpan& nodeSpan)
        : Expr(ExprKind::ObjectLiteral, nodeSpan), entries(std::move(members)) {}
    std::vector<Entry> entries;
};

struct HtmlExpr final : Expr {
    HtmlExpr(Token htmlKeyword, std::string text, const SourceSpan& textOrigin,
             const SourceSpan& nodeSpan)
        : Expr(ExprKind::Html, nodeSpan), keyword(std::move(htmlKeyword)), source(std::move(text)),
          origin(textOrigin) {}
    Token keyword;
    std::string source;
    SourceSpan origin; // where `source` begins in the file
};

struct GetExpr final : Expr {
    GetExpr(ExprPtr target, Token property, const SourceSpan& nodeSpan)
        : Expr(ExprKind::Get, nodeSpan), object(std::move(target)), name(std::move(property)) {}
    ExprPtr object;
    Token name;
};

struct IndexExpr final : Expr {
    IndexExpr(ExprPtr target, ExprPtr position, Token openingBracket, const SourceSpan& nodeSpan)
        : Expr(ExprKind::Index, nodeSpan), object(std::move(target)), index(std::move(position)),
          bracket(std::move(openingBracket)) {}
    ExprPtr object;
    ExprPtr index;
    Token bracket;
};

// One step from a variable to the part an element assignment changes.
struct PlaceStep {
    enum class Kind : std::uint8_t {
        Member, // .name
        Index,  // [index]
        Append, // [] (only ever the last step)
    };
    Kind kind;
    Token token;   // the member's name, or the opening bracket
    ExprPtr index; // for Index only
};

// `a[i] = v`, `o.name = v`, `a[] = v` and `o.name op= v`: changes a part of
// a variable's value. The variable's container is copied first when
// anything else holds it, so no other holder sees the change.
struct ElementAssignExpr final : Expr {
    ElementAssignExpr(Token variable, std::vector<PlaceStep> steps, ExprPtr assigned,
                      const SourceSpan& nodeSpan)
        : Expr(ExprKind::ElementAssign, nodeSpan), name(std::move(variable)),
          path(std::move(steps)), value(std::move(assigned)) {}
    Token name;
    ResolvedName where;
    std::vector<PlaceStep> path;
    ExprPtr value;
    // Written `op=`: the operator combining the part's value with `value`.
    std::optional<Token> op;
};

// condition ? chosen : otherwise; only the branch the condition picks runs.
struct ConditionalExpr final : Expr {
    ConditionalExpr(ExprPtr test, ExprPtr whenTruthy, ExprPtr whenFalsy, const SourceSpan& nodeSpan)
        : Expr(ExprKind::Conditional, nodeSpan), condition(std::move(test)),
          chosen(std::move(whenTruthy)), otherwise(std::move(whenFalsy)) {}
    ExprPtr condition;
    ExprPtr chosen;
    ExprPtr otherwise;
};

struct ExpressionStmt final : Stmt {
    ExpressionStmt(ExprPtr inner, const SourceSpan& nodeSpan)
        : Stmt(StmtKind::Expression, nodeSpan), expression(std::move(inner)) {}
    ExprPtr expression;
};

struct VarDeclStmt final : Stmt {
    VarDeclStmt(Token variable, ExprPtr init, bool constant, const SourceSpan& nodeSpan)
        : Stmt(StmtKind::VarDecl, nodeSpan), name(std::move(variable)),
          initializer(std::move(init)), isConst(constant) {}
    Token name;
    ExprPtr initializer; // optional; always present for a constant
    bool isConst;
    Declaration place;
};

struct BlockStmt final : Stmt {
    BlockStmt(StmtList body, const SourceSpan& nodeSpan)
        : Stmt(StmtKind::Block, nodeSpan), statements(std::move(body)) {}
    StmtList statements;
    std::unique_ptr<ScopeShape> scope; // null: the block declares nothing and runs in place
};

struct IfStmt final : Stmt {
    IfStmt(ExprPtr test, StmtPtr thenStmt, StmtPtr elseStmt, const SourceSpan& nodeSpan)
        : Stmt(StmtKind::If, nodeSpan), condition(std::move(test)), thenBranch(std::move(thenStmt)),
          elseBranch(std::move(elseStmt)) {}
    ExprPtr condition;
    StmtPtr thenBranch;
    StmtPtr elseBranch; // optional
};

// The counted loop: loop (initializer; condition; increment) body.
struct LoopStmt final : Stmt {
    LoopStmt(StmtPtr init, ExprPtr test, ExprPtr step, StmtPtr loopBody, const SourceSpan& nodeSpan)
        : Stmt(StmtKind::Loop, nodeSpan), initializer(std::move(init)), condition(std::move(test)),
          increment(std::move(step)), body(std::move(loopBody)) {}
    StmtPtr initializer; // optional
    ExprPtr condition;   // optional
    ExprPtr increment;   // optional
    StmtPtr body;
    std::unique_ptr<ScopeShape> scope; // null: the initializer declares nothing
    // The counter of `loop (i = 0; ...)`, defined in the loop's scope when
    // no scope around it binds the name yet.
    std::uint32_t implicitSlot = SlotNames::kNone;
};

struct WhileStmt final : Stmt {
    WhileStmt(ExprPtr test, StmtPtr loopBody, const SourceSpan& nodeSpan)
        : Stmt(StmtKind::While, nodeSpan), condition(std::move(test)), body(std::move(loopBody)) {}
    ExprPtr condition;
    StmtPtr body;
};

struct FuncDeclStmt final : Stmt {
    FuncDeclStmt(Token function, std::vector<Token> parameters, std::unique_ptr<BlockStmt> block,
                 const SourceSpan& nodeSpan)
        : Stmt(StmtKind::FuncDecl, nodeSpan), name(std::move(function)),
          params(std::move(parameters)), body(std::move(block)) {}
    Token name;
    std::vector<Token> params;
    std::unique_ptr<BlockStmt> body;
    Declaration place;
    // A call's scope: the parameters, then the body's own declarations.
    ScopeShape callScope{ScopeKind::Call};
    std::vector<std::uint32_t> paramSlots;
    bool paramNamesCallValue = false; // a parameter is named like a call value
    bool paramsDistinct = true;       // no two parameters share a name
    // The body as bytecode; null while it uses a form the VM does not run.
    std::unique_ptr<const CompiledFunction> compiled;
};

struct ReturnStmt final : Stmt {
    ReturnStmt(Token returnKeyword, ExprPtr result, const SourceSpan& nodeSpan)
        : Stmt(StmtKind::Return, nodeSpan), keyword(std::move(returnKeyword)),
          value(std::move(result)) {}
    Token keyword;
    ExprPtr value; // optional
};

struct RouteDeclStmt final : Stmt {
    RouteDeclStmt(Token routeKeyword, ExprPtr routePath, std::string httpMethod,
                  std::vector<Token> middlewareNames, std::unique_ptr<BlockStmt> block,
                  const SourceSpan& nodeSpan)
        : Stmt(StmtKind::RouteDecl, nodeSpan), keyword(std::move(routeKeyword)),
          path(std::move(routePath)), method(std::move(httpMethod)),
          middleware(std::move(middlewareNames)), body(std::move(block)) {}
    Token keyword;
    ExprPtr path;
    std::string method; // upper case
    std::vector<Token> middleware;
    std::unique_ptr<BlockStmt> body;
    ScopeShape callScope{ScopeKind::Call}; // the body's own declarations
    // The body as bytecode; null while it uses a form the VM does not run.
    std::unique_ptr<const CompiledFunction> compiled;
    std::vector<ResolvedName> middlewarePlaces;
};

struct ComponentDeclStmt final : Stmt {
    ComponentDeclStmt(Token componentKeyword, Token componentName, std::string htmlSource,
                      const SourceSpan& htmlOrigin, const SourceSpan& nodeSpan)
        : Stmt(StmtKind::ComponentDecl, nodeSpan), keyword(std::move(componentKeyword)),
          name(std::move(componentName)), html(std::move(htmlSource)), origin(htmlOrigin) {}
    Token keyword;
    Token name;
    std::string html;
    SourceSpan origin; // where `html` begins in the file
};

// test "name" { ... }: a test of a test file, run by the test runner.
struct TestDeclStmt final : Stmt {
    TestDeclStmt(Token testKeyword, Token testName, std::unique_ptr<BlockStmt> block,
                 const SourceSpan& nodeSpan)
        : Stmt(StmtKind::TestDecl, nodeSpan), keyword(std::move(testKeyword)),
          name(std::move(testName)), body(std::move(block)) {}
    Token keyword;
    Token name; // a string literal
    std::unique_ptr<BlockStmt> body;
    ScopeShape callScope{ScopeKind::Call}; // the body's own declarations
    // The body as bytecode; null while it uses a form the VM does not run.
    std::unique_ptr<const CompiledFunction> compiled;
};

struct ImportStmt final : Stmt {
    ImportStmt(Token importKeyword, ExprPtr importPath, const SourceSpan& nodeSpan)
        : Stmt(StmtKind::Import, nodeSpan), keyword(std::move(importKeyword)),
          path(std::move(importPath)) {}
    Token keyword;
    ExprPtr path;
};

struct BreakStmt final : Stmt {
    BreakStmt(Token breakKeyword, const SourceSpan& nodeSpan)
        : Stmt(StmtKind::Break, nodeSpan), keyword(std::move(breakKeyword)) {}
    Token keyword;
};

struct ContinueStmt final : Stmt {
    ContinueStmt(Token continueKeyword, const SourceSpan& nodeSpan)
        : Stmt(StmtKind::Continue, nodeSpan), keyword(std::move(continueKeyword)) {}
    Token keyword;
};

// loop (name in collection) body, or loop (key, value in collection) body.
// The loop's scope holds the names: the first in slot 0, the second in 1.
struct ForEachStmt final : Stmt {
    ForEachStmt(std::vector<Token> loopNames, ExprPtr walked, StmtPtr loopBody,
                const SourceSpan& nodeSpan)
        : Stmt(StmtKind::ForEach, nodeSpan), names(std::move(loopNames)),
          collection(std::move(walked)), body(std::move(loopBody)) {}
    std::vector<Token> names; // one or two
    ExprPtr collection;
    StmtPtr body;
    ScopeShape scope{ScopeKind::Block};
};

// try block (catch (name) block)? (finally block)?, with at least one of
// the two clauses. The catch scope holds the name in slot 0.
struct TryStmt final : Stmt {
    TryStmt(std::unique_ptr<BlockStmt> tried, Token caught, std::unique_ptr<BlockStmt> handler,
            std::unique_ptr<BlockStmt> always, const SourceSpan& nodeSpan)
        : Stmt(StmtKind::Try, nodeSpan), body(std::move(tried)), catchName(std::move(caught)),
          catchBlock(std::move(handler)), finallyBlock(std::move(always)) {}
    std::unique_ptr<BlockStmt> body;
    Token catchName;                         // when there is a catch block
    std::unique_ptr<BlockStmt> catchBlock;   // optional
    std::unique_ptr<BlockStmt> finallyBlock; // optional
    ScopeShape catchScope{ScopeKind::Block};
};

struct ThrowStmt final : Stmt {
    ThrowStmt(Token throwKeyword, ExprPtr thrown, const SourceSpan& nodeSpan)
        : Stmt(StmtKind::Throw, nodeSpan), keyword(std::move(throwKeyword)),
          value(std::move(thrown)) {}
    Token keyword;
    ExprPtr value;
};

// A break or continue leaving a function call for a caller's loop. Thrown,
// but not errors: they do not derive from HalvixError.
struct BreakSignal {
    SourceSpan span;
};

// A type of its own, so a loop can choose between ending and going on to its next round by the
// catch clause alone.
struct ContinueSignal {
    SourceSpan span;
};

} // namespace halvix
