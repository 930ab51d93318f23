/*
 * Walks a parsed program once and works out, for each variable reference it visits, the places
 * where the interpreter should look for its binding. The walk keeps a stack of the scopes open at
 * that point: functions, routes, and blocks and loops that declare names push a shape, and leaving
 * them pops it. A shape is given its names before the statements inside it are visited, so a
 * reference can match a declaration further down. The results go into the tree itself: shapes,
 * slots, declaration places and lookup steps. The number of hops in a step is right only if the
 * interpreter opens its scopes exactly where this walk does.
 */
#include "lang/resolver.hpp"

#include <optional>

namespace halvix {
namespace {

// The name `loop (i = 0; ...)` may define in the loop's scope.
AssignExpr* bareAssignment(Stmt& initializer) {
    if (initializer.kind != StmtKind::Expression) return nullptr;
    Expr& expr = *static_cast<ExpressionStmt&>(initializer).expression;
    return expr.kind == ExprKind::Assign ? &static_cast<AssignExpr&>(expr) : nullptr;
}

// Mirrors the scopes the interpreter makes at run time: one per function
// call and running route, one per block or loop that declares a name.
// Every name a scope will ever hold gets its slot when the scope opens, so
// a reference finds a declaration that comes later in the same scope (a
// function calling one declared after it) once that declaration has run.
class Resolver {
public:
    // Opens no scope of its own: the caller has already opened one if the list needs it, and at
    // the top level the stack stays empty.
    void statements(StmtList& list) {
        for (StmtPtr& statement : list) resolve(*statement);
    }

private:
    // Keeps a scope on the stack for as long as the object lives, so an early return or an
    // exception pops it too. Copying is off because a second destructor would pop a scope that is
    // still open.
    class Opened {
    public:
        Opened(Resolver& resolver, ScopeShape& scope) : resolver_(resolver) {
            resolver.scopes_.push_back(&scope);
        }
        ~Opened() { resolver_.scopes_.pop_back(); }
        Opened(const Opened&) = delete;
        Opened& operator=(const Opened&) = delete;

    private:
        Resolver& resolver_;
    };

    // Takes in the declarations standing directly in the list. Those inside a nested block, loop
    // or function belong to the scope opened for that construct.
    static void declareDirect(ScopeShape& scope, const StmtList& list) {
        for (const StmtPtr& statement : list) {
            switch (statement->kind) {
            case StmtKind::VarDecl:
                add(scope, static_cast<const VarDeclStmt&>(*statement).name);
                break;
            case StmtKind::FuncDecl:
                add(scope, static_cast<const FuncDeclStmt&>(*statement).name);
                break;
            default: break;
            }
        }
    }

    // A name already in the scope keeps its slot, so declaring it twice in one list gives both
    // declarations the same slot.
    static std::uint32_t add(ScopeShape& scope, const Token& name) {
        return scope.names.intern(name.lexeme, name.hash());
    }

    void resolve(Stmt& stmt) {
        switch (stmt.kind) {
        case StmtKind::Expression: resolve(*static_cast<ExpressionStmt&>(stmt).expression); break;
        case StmtKind::VarDecl: {
            auto& declaration = static_cast<VarDeclStmt&>(stmt);
            // In `var x = x` inside a block, the initializer's first step is the very slot being
            // declared. While that slot is not defined, lookup passes over it and goes on to an
            // outer x.
            if (declaration.initializer) resolve(*declaration.initializer);
            declaration.place = place(declaration.name);
            break;
        }
        case StmtKind::Block: block(static_cast<BlockStmt&>(stmt)); break;
        case StmtKind::If: {
            auto& branch = static_cast<IfStmt&>(stmt);
            resolve(*branch.condition);
            resolve(*branch.thenBranch);
            if (branch.elseBranch) resolve(*branch.elseBranch);
            break;
        }
        case StmtKind::Loop: loop(static_cast<LoopStmt&>(stmt)); break;
        case StmtKind::While: {
            auto& loop = static_cast<WhileStmt&>(stmt);
            resolve(*loop.condition);
            resolve(*loop.body);
            break;
        }
        case StmtKind::FuncDecl: function(static_cast<FuncDeclStmt&>(stmt)); break;
        case StmtKind::RouteDecl: route(static_cast<RouteDeclStmt&>(stmt)); break;
        case StmtKind::Import: resolve(*static_cast<ImportStmt&>(stmt).path); break;
        case StmtKind::Return:
            if (auto& value = static_cast<ReturnStmt&>(stmt).value) resolve(*value);
            break;
        case StmtKind::ComponentDecl:
        case StmtKind::Break:
        case StmtKind::Continue: break;
        }
    }

    void resolve(Expr& expr) {
        switch (expr.kind) {
        case ExprKind::Variable: {
            auto& variable = static_cast<VariableExpr&>(expr);
            find(variable.name, variable.where);
            break;
        }
        case ExprKind::Assign: {
            auto& assignment = static_cast<AssignExpr&>(expr);
            resolve(*assignment.value);
            find(assignment.name, assignment.where);
            break;
        }
        case ExprKind::Unary: resolve(*static_cast<UnaryExpr&>(expr).right); break;
        case ExprKind::Binary: {
            auto& binary = static_cast<BinaryExpr&>(expr);
            resolve(*binary.left);
            resolve(*binary.right);
            break;
        }
        case ExprKind::Grouping: resolve(*static_cast<GroupingExpr&>(expr).expression); break;
        case ExprKind::Call: {
            auto& call = static_cast<CallExpr&>(expr);
            resolve(*call.callee);
            for (ExprPtr& argument : call.arguments) resolve(*argument);
            break;
        }
        case ExprKind::ArrayLiteral:
            for (ExprPtr& element : static_cast<ArrayExpr&>(expr).elements) resolve(*element);
            break;
        case ExprKind::ObjectLiteral:
            for (auto& entry : static_cast<ObjectExpr&>(expr).entries) resolve(*entry.second);
            break;
        // The member name is not a variable, so just the object is resolved.
        case ExprKind::Get: resolve(*static_cast<GetExpr&>(expr).object); break;
        case ExprKind::Index: {
            auto& index = static_cast<IndexExpr&>(expr);
            resolve(*index.object);
            resolve(*index.index);
            break;
        }
        case ExprKind::Literal:
        case ExprKind::Html: break; // an html block's names are found as it renders
        }
    }

    // A block that declares nothing directly gets no shape and is not counted in hops; its
    // statements resolve against the surrounding scope.
    void block(BlockStmt& block) {
        auto scope = std::make_unique<ScopeShape>(ScopeKind::Block);
        declareDirect(*scope, block.statements);
        if (scope->names.size() == 0) {
            statements(block.statements);
            return;
        }
        // The tree takes ownership before the scope is opened, since the stack holds plain
        // pointers.
        block.scope = std::move(scope);
        const Opened opened(*this, *block.scope);
        statements(block.statements);
    }

    // A loop gets a scope of its own when its initializer is a declaration or a bare assignment.
    // The initializer, condition, increment and body all resolve inside it; a body block that
    // declares names adds another scope.
    void loop(LoopStmt& loop) {
        std::unique_ptr<ScopeShape> scope;
        if (loop.initializer) {
            const Token* name = nullptr;
            AssignExpr* assignment = bareAssignment(*loop.initializer);
            if (loop.initializer->kind == StmtKind::VarDecl) {
                name = &static_cast<VarDeclStmt&>(*loop.initializer).name;
            } else if (assignment != nullptr) {
                name = &assignment->name;
            }
            if (name != nullptr) {
                scope = std::make_unique<ScopeShape>(ScopeKind::Block);
                const std::uint32_t slot = add(*scope, *name);
                // Recorded for `loop (i = 0; ...)` alone; with a declaration as initializer, the
                // slot is reached through its place instead.
                if (assignment != nullptr) loop.implicitSlot = slot;
            }
        }
        // Optional because the scope must stay open to the end of the method, but exists only in
        // some loops.
        std::optional<Opened> opened;
        if (scope) {
            loop.scope = std::move(scope);
            opened.emplace(*this, *loop.scope);
        }
        if (loop.initializer) resolve(*loop.initializer);
        if (loop.condition) resolve(*loop.condition);
        if (loop.increment) resolve(*loop.increment);
        resolve(*loop.body);
    }

    // The body's statements are resolved directly rather than through block(), so parameters and
    // the body's own declarations share one scope, and a body variable named like a parameter
    // shares its slot. The call scope is opened even when it holds no names.
    void function(FuncDeclStmt& function) {
        // Placed before the call scope opens, because the function's name belongs to the scope
        // around it.
        function.place = place(function.name);
        ScopeShape& scope = function.callScope;
        for (const Token& param : function.params) {
            // Slots are appended in parameter order, so a function node must be resolved just
            // once.
            function.paramSlots.push_back(add(scope, param));
            if (callValueIndex(param.lexeme) >= 0) function.paramNamesCallValue = true;
        }
        // Repeated names share a slot: parameters a, b, a leave two names for three parameters,
        // which makes this false.
        function.paramsDistinct = scope.names.size() == function.params.size();
        declareDirect(scope, function.body->statements);
        const Opened opened(*this, scope);
        statements(function.body->statements);
    }

    void route(RouteDeclStmt& route) {
        // The path is resolved outside the route's scope, while the middleware names below are
        // looked up inside it and can match call values and the body's declarations.
        resolve(*route.path);
        declareDirect(route.callScope, route.body->statements);
        const Opened opened(*this, route.callScope);
        route.middlewarePlaces.resize(route.middleware.size());
        for (std::size_t i = 0; i < route.middleware.size(); ++i) {
            find(route.middleware[i], route.middlewarePlaces[i]);
        }
        statements(route.body->statements);
    }

    // The declaration's slot in the innermost scope, which holds its name
    // since the scope opened.
    Declaration place(const Token& name) const {
        // At the top level there is no shape to search, so the declaration keeps the default
        // place.
        if (scopes_.empty()) return Declaration{};
        const ScopeShape& scope = *scopes_.back();
        // The second value is true for a declaration directly in a call scope that is named like a
        // call value, such as `params`; in a nested block it is false.
        return Declaration{scope.names.find(name.lexeme, name.hash()),
                           scope.kind == ScopeKind::Call && callValueIndex(name.lexeme) >= 0};
    }

    // Collects every candidate, innermost first, instead of stopping at the first match, since an
    // inner declaration may not have run yet. If `session` is declared both in a function and in a
    // block inside it, a reference in that block gets Local with 0 hops, CallValue 2, then Local
    // with 1 hop. No match leaves the steps empty, and the name falls to the globals.
    void find(const Token& name, ResolvedName& where) const {
        where.resolved = true;
        where.steps.clear();
        const int callValue = callValueIndex(name.lexeme);
        bool callValueSeen = false;
        const std::size_t hash = name.hash();
        for (std::size_t hops = 0; hops < scopes_.size(); ++hops) {
            const ScopeShape& scope = *scopes_[scopes_.size() - 1 - hops];
            // Call values are the interpreter's: the innermost call scope
            // stands for all of them.
            if (scope.kind == ScopeKind::Call && callValue >= 0 && !callValueSeen) {
                // Set once, so functions nested in one another add a single call value step,
                // placed ahead of the innermost call scope's own slot.
                callValueSeen = true;
                where.steps.push_back(
                    {ResolvedName::Kind::CallValue, 0, static_cast<std::uint32_t>(callValue)});
            }
            const std::uint32_t slot = scope.names.find(name.lexeme, hash);
            if (slot != SlotNames::kNone) {
                where.steps.push_back(
                    {ResolvedName::Kind::Local, static_cast<std::uint32_t>(hops), slot});
            }
        }
    }

    // Not owned: each shape belongs to a node of the tree being resolved.
    std::vector<ScopeShape*> scopes_; // innermost last; empty at the top level
};

} // namespace

void resolveProgram(StmtList& statements) { Resolver().statements(statements); }

} // namespace halvix
