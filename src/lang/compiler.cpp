// Compiles resolved function bodies to register bytecode. A frame's
// registers hold first the slots of its open scopes, innermost last, as the
// resolver laid them out, then temporaries; an expression writes its
// destination register last, so a destination that is also a variable it
// reads keeps the old value until the end.
#include "lang/compiler.hpp"

#include "lang/errors.hpp"
#include "lang/tree_walk.hpp"

#include <limits>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

namespace halvix {
namespace {

// A body beyond what an instruction's operands address: more than 65,535
// registers, constants, variables, arguments or elements, or more code
// than a jump spans.
struct TooLarge {};

constexpr std::uint32_t kMaxRegisters = std::numeric_limits<std::uint16_t>::max() - 1;
// Finally blocks are compiled once per way out of their try statement, so
// nested ones could grow a body's code without bound: past this, it is
// too large.
constexpr std::size_t kMaxInstructions = std::size_t{1} << 18;

// Whether evaluating `expr` can run code that assigns a variable, so an
// operand read before it must be read as a copy first.
bool cannotAssign(const Expr& expr) {
    switch (expr.kind) {
    case ExprKind::Literal:
    case ExprKind::Variable: return true;
    case ExprKind::Grouping:
    case ExprKind::Unary:
    case ExprKind::Binary:
    case ExprKind::Conditional:
    case ExprKind::Get:
    case ExprKind::Index: {
        bool pure = true;
        forEachChild(
            expr, [&](const Expr& child, const ChildName&) { pure = pure && cannotAssign(child); });
        return pure;
    }
    default: return false;
    }
}

// The binary operation of a token (&& and || are jumps, not operations).
Op binaryOp(TokenKind kind) {
    switch (kind) {
    case TokenKind::Plus: return Op::Add;
    case TokenKind::Minus: return Op::Subtract;
    case TokenKind::Star: return Op::Multiply;
    case TokenKind::Slash: return Op::Divide;
    case TokenKind::Percent: return Op::Remainder;
    case TokenKind::Less: return Op::Less;
    case TokenKind::LessEqual: return Op::LessEqual;
    case TokenKind::Greater: return Op::Greater;
    case TokenKind::GreaterEqual: return Op::GreaterEqual;
    case TokenKind::EqualEqual: return Op::Equal;
    case TokenKind::BangEqual: return Op::NotEqual;
    default: throw std::logic_error("Not a binary operator: " + std::string(tokenKindName(kind)));
    }
}

// Operations whose result is never a string, array, object or function.
bool writesPlainValue(const Instruction& instruction, const std::vector<Value>& constants) {
    switch (instruction.op) {
    case Op::LoadConstant: return !constants[instruction.bx()].isString();
    case Op::LoadNil:
    case Op::Negate:
    case Op::Not:
    case Op::Truth:
    case Op::Subtract:
    case Op::Multiply:
    case Op::Divide:
    case Op::Remainder:
    case Op::Less:
    case Op::LessEqual:
    case Op::Greater:
    case Op::GreaterEqual:
    case Op::Equal:
    case Op::NotEqual:
    case Op::SubtractK:
    case Op::MultiplyK:
    case Op::DivideK:
    case Op::RemainderK:
    case Op::LessK:
    case Op::LessEqualK:
    case Op::GreaterK:
    case Op::GreaterEqualK:
    case Op::EqualK:
    case Op::NotEqualK: return true;
    default: return false;
    }
}

// Operations that write register a.
bool writesA(Op op) {
    switch (op) {
    case Op::LoadConstant:
    case Op::LoadNil:
    case Op::Move:
    case Op::GetVariable:
    case Op::Negate:
    case Op::Not:
    case Op::Truth:
    case Op::Call:
    case Op::CallGlobal:
    case Op::CheckGlobal:
    case Op::Member:
    case Op::GetProperty:
    case Op::GetIndex:
    case Op::NewArray:
    case Op::NewObject:
    case Op::Html:
    case Op::ReadPart:
    case Op::CombinePart: return true;
    default: return isBinary(op);
    }
}

// The loop initializer `i = 0` that may declare i in the loop's scope.
const AssignExpr& counterAssignment(const Stmt& initializer) {
    const Expr& expr = *static_cast<const ExpressionStmt&>(initializer).expression;
    return static_cast<const AssignExpr&>(expr);
}

// What one compiled body is: a function's, a route's or test's (a call
// scope without parameters), or a source's top level (no scope of its own:
// it declares globals).
struct Unit {
    const StmtList& body;
    const Expr* expression = nullptr; // instead of a body: its value is returned
    const ScopeShape* callScope = nullptr;
    const std::vector<std::uint32_t>* parameterSlots = nullptr;
    const std::vector<Token>* parameters = nullptr;
    bool checkedParameters = false;
    // The top level only: a last expression statement's value is returned
    // (what a console shows of a line).
    bool returnsLast = false;
};

class FunctionCompiler {
public:
    explicit FunctionCompiler(const Unit& unit) : unit_(unit) {}

    std::unique_ptr<const CompiledFunction> compile() {
        std::vector<const ScopeShape*> open;
        if (unit_.callScope != nullptr) open.push_back(unit_.callScope);
        noteScopes(unit_.body, open);
        if (unit_.callScope != nullptr) openCallScope();
        if (unit_.expression != nullptr) return compileExpression(*unit_.expression);
        const std::size_t count = unit_.body.size();
        if (unit_.returnsLast && count > 0 && showsValue(*unit_.body.back())) {
            for (std::size_t i = 0; i + 1 < count; ++i) directStatement(*unit_.body[i]);
            const Temporaries opened = beginTemporaries();
            const auto& last = static_cast<const ExpressionStmt&>(*unit_.body.back());
            emit(Op::Return, definiteOperand(*last.expression), 0, 0, nullptr);
            endTemporaries(opened);
        } else {
            statements(unit_.body);
        }
        emit(Op::ReturnNil, 0, 0, 0, nullptr);
        out_->registerCount = static_cast<std::uint16_t>(highWater_);
        return std::move(out_);
    }

private:
    struct OpenLoop {
        std::vector<std::size_t> breaks;
        std::vector<std::size_t> continues;
        std::size_t boxDepth; // heap scopes open around the body
    };

    std::unique_ptr<const CompiledFunction> compileExpression(const Expr& expression) {
        notePath(expression);
        const Temporaries opened = beginTemporaries();
        emit(Op::Return, definiteOperand(expression), 0, 0, nullptr);
        endTemporaries(opened);
        out_->registerCount = static_cast<std::uint16_t>(highWater_);
        return std::move(out_);
    }

    // `name.member.member`: read as a path, without a frame.
    void notePath(const Expr& expression) {
        std::vector<const Token*> members;
        const Expr* at = &expression;
        while (at->kind == ExprKind::Get) {
            const auto& get = static_cast<const GetExpr&>(*at);
            members.insert(members.begin(), &get.name);
            at = get.object.get();
        }
        if (at->kind != ExprKind::Variable) return;
        const auto& root = static_cast<const VariableExpr&>(*at);
        out_->namePath =
            CompiledFunction::NamePath{variable(root.name, root.where), std::move(members)};
    }

    // The call scope, with the parameters where the arguments arrive.
    void openCallScope() {
        const std::vector<std::uint32_t> none;
        const std::vector<std::uint32_t>& slots =
            unit_.parameterSlots != nullptr ? *unit_.parameterSlots : none;
        out_->parameterCount = static_cast<std::uint16_t>(slots.size());
        if (unit_.checkedParameters) return openCheckedCallScope(slots);
        if (heapScopes_.contains(unit_.callScope)) {
            reserve(slots.size());
            openScope(*unit_.callScope);
            for (std::size_t i = 0; i < slots.size(); ++i) {
                emit(Op::StoreBoxed, static_cast<std::uint16_t>(i),
                     static_cast<std::uint16_t>(slots[i]), 0, nullptr);
            }
            return;
        }
        const std::uint16_t base = openScope(*unit_.callScope);
        for (const std::uint32_t slot : slots) defined_[base + slot] = true;
    }

    // Parameters that may clash (two of one name, or one named like a call
    // value the host sets) are declared one by one from the registers the
    // arguments arrive in, each failing at its own name.
    void openCheckedCallScope(const std::vector<std::uint32_t>& slots) {
        reserve(slots.size());
        const std::uint16_t base = openScope(*unit_.callScope);
        const bool boxed = heapScopes_.contains(unit_.callScope);
        for (std::size_t i = 0; i < slots.size(); ++i) {
            const Token& name = (*unit_.parameters)[i];
            std::uint8_t flags = boxed ? kBoxedSlot : 0;
            if (callValueIndex(name.lexeme) >= 0) flags |= kClashesWithCallValue;
            const auto target = static_cast<std::uint16_t>(boxed ? slots[i] : base + slots[i]);
            emit(Op::DefineParameter, static_cast<std::uint16_t>(i), target, 0, &name, flags);
            if (!boxed) defined_[target] = true;
        }
    }

    // An expression statement other than an assignment.
    static bool showsValue(const Stmt& statement) {
        if (statement.kind != StmtKind::Expression) return false;
        const ExprKind kind = static_cast<const ExpressionStmt&>(statement).expression->kind;
        return kind != ExprKind::Assign && kind != ExprKind::ElementAssign;
    }

    // ---- declarations and scopes ----------------------------------------

    // One walk of the body (not of the functions it declares) before
    // compiling it, with the scopes open around each statement, innermost
    // last. It finds which slots are declared constant or variable, since
    // an assignment may come before a declaration, and which scopes live on
    // the heap (Op::OpenBox): those that hold a declaration of a function,
    // route or test at any depth, where what is declared finds them later
    // with every name they bind, and those with a slot declared both ways,
    // whose bindings know their constness. With a scope, each one around
    // it lives on the heap too, so heap scopes are always the outer part of
    // the open ones.
    void noteScopes(const StmtList& list, std::vector<const ScopeShape*>& open) {
        for (const StmtPtr& statement : list) noteScopes(*statement, open);
    }

    void noteScopes(const Stmt& statement, std::vector<const ScopeShape*>& open) {
        const auto within = [&](const ScopeShape* scope, const auto& body) {
            if (scope != nullptr) open.push_back(scope);
            body();
            if (scope != nullptr) open.pop_back();
        };
        switch (statement.kind) {
        case StmtKind::VarDecl: {
            const auto& declaration = static_cast<const VarDeclStmt&>(statement);
            if (declaration.place.slot == kGlobalSlot) return;
            if (declaredBothWays(open.back(), declaration.place.slot, declaration.isConst)) {
                heapScopes_.insert(open.begin(), open.end());
            }
            return;
        }
        case StmtKind::FuncDecl:
        case StmtKind::RouteDecl:
        case StmtKind::TestDecl: heapScopes_.insert(open.begin(), open.end()); return;
        case StmtKind::Block: {
            const auto& block = static_cast<const BlockStmt&>(statement);
            return within(block.scope.get(), [&] { noteScopes(block.statements, open); });
        }
        case StmtKind::If: {
            const auto& branch = static_cast<const IfStmt&>(statement);
            noteScopes(*branch.thenBranch, open);
            if (branch.elseBranch) noteScopes(*branch.elseBranch, open);
            return;
        }
        case StmtKind::While:
            return noteScopes(*static_cast<const WhileStmt&>(statement).body, open);
        case StmtKind::Loop: {
            const auto& loop = static_cast<const LoopStmt&>(statement);
            return within(loop.scope.get(), [&] {
                if (loop.initializer) noteScopes(*loop.initializer, open);
                noteScopes(*loop.body, open);
            });
        }
        case StmtKind::ForEach: {
            const auto& loop = static_cast<const ForEachStmt&>(statement);
            return within(&loop.scope, [&] { noteScopes(*loop.body, open); });
        }
        case StmtKind::Try: {
            const auto& attempt = static_cast<const TryStmt&>(statement);
            noteScopes(*attempt.body, open);
            if (attempt.catchBlock) {
                within(&attempt.catchScope, [&] { noteScopes(*attempt.catchBlock, open); });
            }
            if (attempt.finallyBlock) noteScopes(*attempt.finallyBlock, open);
            return;
        }
        default: return;
        }
    }

    // Notes a declaration of a slot; whether the slot is now declared both
    // constant and not.
    bool declaredBothWays(const ScopeShape* scope, std::uint32_t slot, bool isConst) {
        std::vector<std::uint8_t>& kinds = declarationKinds_[scope];
        if (kinds.size() <= slot) kinds.resize(slot + 1);
        kinds[slot] |= isConst ? 1 : 2;
        return kinds[slot] == 3;
    }

    // Whether a scope's registers are made holes when it opens, or are
    // filled by what opens it (a catch block's error).
    enum class Slots : bool { Holes, Filled };

    // Gives the scope its registers, a block's starting as holes, since its
    // declarations have not run; or opens it on the heap.
    std::uint16_t openScope(const ScopeShape& shape, Slots slots = Slots::Holes) {
        const auto base = static_cast<std::uint16_t>(next_);
        FrameScope scope{&shape, base, currentScope(), {}, heapScopes_.contains(&shape)};
        const auto found = declarationKinds_.find(&shape);
        scope.constantSlots.resize(shape.names.size());
        if (found != declarationKinds_.end()) {
            for (std::size_t slot = 0; slot < found->second.size(); ++slot) {
                scope.constantSlots[slot] = found->second[slot] == 1;
            }
        }
        const bool boxed = scope.boxed;
        openScopes_.push_back(static_cast<std::int32_t>(out_->scopes.size()));
        out_->scopes.push_back(std::move(scope));
        if (boxed) {
            ++boxDepth_;
            emit(Op::OpenBox, static_cast<std::uint16_t>(openScopes_.back()), 0, 0, nullptr);
            return base;
        }
        reserve(shape.names.size());
        if (shape.kind != ScopeKind::Call && shape.names.size() > 0 && slots == Slots::Holes) {
            emit(Op::Clear, base, static_cast<std::uint16_t>(shape.names.size()), 1, nullptr);
        }
        return base;
    }

    void closeScope() {
        const FrameScope& scope = out_->scopes[static_cast<std::size_t>(openScopes_.back())];
        if (scope.boxed) {
            --boxDepth_;
            emit(Op::CloseBox, 0, 0, 0, nullptr);
            openScopes_.pop_back();
            return;
        }
        for (std::size_t i = 0; i < scope.shape->names.size(); ++i)
            defined_[scope.base + i] = false;
        next_ = scope.base;
        openScopes_.pop_back();
    }

    [[nodiscard]] std::int32_t currentScope() const {
        return openScopes_.empty() ? -1 : openScopes_.back();
    }

    [[nodiscard]] const FrameScope& openScope(std::size_t hops) const {
        return out_->scopes[static_cast<std::size_t>(openScopes_[openScopes_.size() - 1 - hops])];
    }

    // ---- registers ----------------------------------------------------------

    void reserve(std::size_t count) {
        next_ += count;
        if (next_ > kMaxRegisters) throw TooLarge{};
        if (next_ > highWater_) highWater_ = next_;
        if (defined_.size() < next_) defined_.resize(next_);
    }

    std::uint16_t temporary() {
        const auto reg = static_cast<std::uint16_t>(next_);
        reserve(1);
        return reg;
    }

    // ---- emitting -------------------------------------------------------------

    std::size_t emit(Op op, std::uint16_t a, std::uint16_t b, std::uint16_t c, const void* site,
                     std::uint8_t flags = 0) {
        return push(Instruction{op, flags, a, b, c}, site);
    }

    std::size_t emitWide(Op op, std::uint16_t a, std::uint32_t bx, const void* site,
                         std::uint8_t flags = 0) {
        Instruction instruction{op, flags, a, 0, 0};
        instruction.setBx(bx);
        return push(instruction, site);
    }

    std::size_t push(Instruction instruction, const void* site) {
        consume(instruction);
        if (writesA(instruction.op) && instruction.a >= statementTemporaries_) {
            holds(instruction.a, !writesPlainValue(instruction, out_->constants));
        }
        if (out_->code.size() >= kMaxInstructions) throw TooLarge{};
        out_->code.push_back(instruction);
        out_->sites.push_back(site);
        out_->scopeAt.push_back(currentScope());
        return out_->code.size() - 1;
    }

    // ---- what temporaries hold ---------------------------------------------

    // A temporary that may hold a string, array, object or function is
    // released by the instruction that reads it last (flagged), or cleared
    // when its statement ends: a stale second holder would make copy on
    // write copy a value each time it changes.
    void holds(std::size_t reg, bool value) {
        if (holds_.size() <= reg) holds_.resize(reg + 1);
        holds_[reg] = value;
    }

    // Takes the value of temporary `reg` over: `flag` tells the instruction
    // so (0: it moves the value anyway).
    void takeOver(Instruction& instruction, std::size_t reg, std::uint8_t flag) {
        if (reg < statementTemporaries_ || reg >= holds_.size() || !holds_[reg]) return;
        instruction.flags |= flag;
        holds_[reg] = false;
    }

    void forget(std::size_t first, std::size_t count) {
        for (std::size_t reg = first; reg < first + count && reg < holds_.size(); ++reg) {
            holds_[reg] = false;
        }
    }

    void consume(Instruction& instruction) {
        switch (instruction.op) {
        case Op::Move: return takeOver(instruction, instruction.b, kMoveValue);
        case Op::Negate:
        case Op::Not:
        case Op::Truth:
        case Op::GetProperty:
        case Op::Append: return takeOver(instruction, instruction.b, kReleaseFirst);
        case Op::JumpIfFalse:
        case Op::JumpIfTrue: return takeOver(instruction, instruction.a, kReleaseFirst);
        case Op::GetIndex:
        case Op::AppendShared:
            takeOver(instruction, instruction.op == Op::GetIndex ? instruction.b : instruction.a,
                     kReleaseFirst);
            return takeOver(instruction,
                            instruction.op == Op::GetIndex ? instruction.c : instruction.b,
                            kReleaseSecond);
        case Op::Define: return forget(instruction.b, 1);
        case Op::Declare:
        case Op::StoreBoxed: return forget(instruction.a, 1);
        case Op::SetVariable:
        case Op::SetGlobal:
            if ((instruction.flags & kMoveValue) != 0) forget(instruction.a, 1);
            return;
        case Op::Call:
        case Op::CallGlobal: return forget(instruction.a + std::size_t{1}, instruction.b);
        case Op::NewArray: return forget(instruction.b, instruction.c);
        case Op::CombinePart: return forget(instruction.b, 1);
        case Op::Throw: return takeOver(instruction, instruction.a, kReleaseFirst);
        case Op::StorePart:
            if (instruction.a >= statementTemporaries_) {
                holds(instruction.a, (instruction.flags & kKeepsPart) != 0);
            }
            return;
        default: break;
        }
        if (isBinary(instruction.op) || isTest(instruction.op)) {
            takeOver(instruction, instruction.b, kReleaseFirst);
            if (!takesConstantRight(instruction.op)) {
                takeOver(instruction, instruction.c, kReleaseSecond);
            }
        }
    }

    // Clears the temporaries from `from` that still hold values.
    void clearHeld(std::size_t from) {
        std::size_t first = holds_.size();
        std::size_t last = 0;
        for (std::size_t reg = from; reg < holds_.size(); ++reg) {
            if (!holds_[reg]) continue;
            first = std::min(first, reg);
            last = reg + 1;
            holds_[reg] = false;
        }
        if (first < last) {
            emit(Op::Clear, static_cast<std::uint16_t>(first),
                 static_cast<std::uint16_t>(last - first), 0, nullptr);
        }
    }

    [[nodiscard]] std::size_t here() const { return out_->code.size(); }

    std::size_t emitJump(Op op, std::uint16_t a, const void* site = nullptr) {
        return emitWide(op, a, 0, site);
    }

    void patchJump(std::size_t at, std::size_t target) {
        Instruction& jump = out_->code[at];
        const std::int32_t distance =
            static_cast<std::int32_t>(target) - static_cast<std::int32_t>(at) - 1;
        if (!isTest(jump.op)) {
            jump.setBx(static_cast<std::uint32_t>(distance));
            return;
        }
        if (distance > std::numeric_limits<std::uint16_t>::max()) throw TooLarge{};
        jump.a = static_cast<std::uint16_t>(distance);
    }

    void emitJumpTo(Op op, std::size_t target, const void* site = nullptr) {
        patchJump(emitJump(op, 0, site), target);
    }

    std::uint16_t constant(Value value) {
        if (out_->constants.size() > std::numeric_limits<std::uint16_t>::max()) {
            throw TooLarge{};
        }
        out_->constants.push_back(std::move(value));
        return static_cast<std::uint16_t>(out_->constants.size() - 1);
    }

    // ---- variables -----------------------------------------------------------

    // An unresolved name (a template's) is found by name from the current
    // scope outward.
    std::uint32_t variable(const Token& name, const ResolvedName& where) {
        VariableRef ref{&name, {}, {}};
        ref.outside.resolved = where.resolved;
        for (const ResolvedName::Step& step : where.steps) {
            if (step.kind == ResolvedName::Kind::CallValue) {
                ref.inFrame.push_back({true, true, static_cast<std::uint16_t>(step.slot)});
            } else if (step.hops < openScopes_.size() && !openScope(step.hops).boxed) {
                const FrameScope& scope = openScope(step.hops);
                ref.inFrame.push_back({false, static_cast<bool>(scope.constantSlots[step.slot]),
                                       static_cast<std::uint16_t>(scope.base + step.slot)});
            } else {
                ref.outside.steps.push_back(
                    {ResolvedName::Kind::Local, heapHops(step.hops), step.slot});
            }
        }
        out_->variables.push_back(std::move(ref));
        if (out_->variables.size() > std::numeric_limits<std::uint16_t>::max()) {
            throw TooLarge{};
        }
        return static_cast<std::uint32_t>(out_->variables.size() - 1);
    }

    // Scopes to go up from the current heap scope to the one `hops` scopes
    // up from the innermost open scope: only heap scopes are on the chain.
    [[nodiscard]] std::uint32_t heapHops(std::uint32_t hops) const {
        const std::size_t registerScopes = openScopes_.size() - boxDepth_;
        return static_cast<std::uint32_t>(hops - registerScopes);
    }

    [[nodiscard]] const VariableRef& ref(std::uint32_t index) const {
        return out_->variables[index];
    }

    // The register a reference reads first, when it is one.
    [[nodiscard]] std::optional<std::uint16_t> firstRegister(const VariableRef& reference) const {
        if (reference.inFrame.empty() || reference.inFrame.front().isCallValue) return std::nullopt;
        return reference.inFrame.front().index;
    }

    void flagHole(std::size_t at, bool operandC, std::uint32_t variableIndex) {
        out_->code[at].flags |= operandC ? kMayBeHoleC : kMayBeHoleB;
        out_->holeOperands.push_back(
            {static_cast<std::uint32_t>(at * 2 + (operandC ? 1 : 0)), variableIndex});
    }

    // ---- statements ----------------------------------------------------------

    void statements(const StmtList& list) {
        for (const StmtPtr& statement : list) directStatement(*statement);
    }

    // A statement of the list its scope belongs to: what it declares is
    // defined after it.
    void directStatement(const Stmt& statement) {
        this->statement(statement);
        if (statement.kind != StmtKind::VarDecl) return;
        const auto& declaration = static_cast<const VarDeclStmt&>(statement);
        if (declaration.place.slot != kGlobalSlot && !openScope(0).boxed) {
            defined_[openScope(0).base + declaration.place.slot] = true;
        }
    }

    void statement(const Stmt& stmt) {
        switch (stmt.kind) {
        case StmtKind::Expression:
            return withTemporaries(
                [&] { effect(*static_cast<const ExpressionStmt&>(stmt).expression); });
        case StmtKind::VarDecl: return declaration(static_cast<const VarDeclStmt&>(stmt));
        case StmtKind::Block: return block(static_cast<const BlockStmt&>(stmt));
        case StmtKind::If: return branch(static_cast<const IfStmt&>(stmt));
        case StmtKind::While: return whileLoop(static_cast<const WhileStmt&>(stmt));
        case StmtKind::Loop: return countingLoop(static_cast<const LoopStmt&>(stmt));
        case StmtKind::ForEach: return eachLoop(static_cast<const ForEachStmt&>(stmt));
        case StmtKind::Return: return returnStatement(static_cast<const ReturnStmt&>(stmt));
        case StmtKind::Break: return jump(true, static_cast<const BreakStmt&>(stmt).keyword);
        case StmtKind::Continue: return jump(false, static_cast<const ContinueStmt&>(stmt).keyword);
        case StmtKind::Try: return attempt(static_cast<const TryStmt&>(stmt));
        case StmtKind::Throw: return throwStatement(static_cast<const ThrowStmt&>(stmt));
        case StmtKind::FuncDecl: return closure(static_cast<const FuncDeclStmt&>(stmt));
        case StmtKind::RouteDecl: return route(static_cast<const RouteDeclStmt&>(stmt));
        case StmtKind::ComponentDecl: emit(Op::DeclareComponent, 0, 0, 0, &stmt); return;
        case StmtKind::TestDecl: emit(Op::DeclareTest, 0, 0, 0, &stmt); return;
        case StmtKind::Import: return import(static_cast<const ImportStmt&>(stmt));
        }
    }

    // The temporaries of one statement: freed at its end, and cleared
    // there when they may hold a value that another holder would then
    // share (and so copy before changing it).
    struct Temporaries {
        std::size_t mark;
        std::size_t outerMark;
    };

    Temporaries beginTemporaries() {
        const Temporaries opened{next_, statementTemporaries_};
        statementTemporaries_ = next_;
        return opened;
    }

    void endTemporaries(const Temporaries& opened) {
        statementTemporaries_ = opened.outerMark;
        next_ = opened.mark;
    }

    template <typename Body>
    void withTemporaries(Body&& body) {
        const Temporaries opened = beginTemporaries();
        body();
        clearHeld(opened.mark);
        endTemporaries(opened);
    }

    void declaration(const VarDeclStmt& stmt) {
        withTemporaries([&] {
            const std::uint16_t value = temporary();
            if (stmt.initializer) {
                into(*stmt.initializer, value);
            } else {
                emit(Op::LoadNil, value, 0, 0, nullptr);
            }
            if (stmt.place.slot == kGlobalSlot || openScope(0).boxed) {
                emit(Op::Declare, value, 0, 0, &stmt);
                return;
            }
            const auto target = static_cast<std::uint16_t>(openScope(0).base + stmt.place.slot);
            emit(Op::Define, target, value, 0, &stmt,
                 stmt.place.mayClashWithCallValue ? kClashesWithCallValue : 0);
        });
    }

    // A function declared here is compiled on its own: its scope chain is
    // the heap scopes.
    void closure(const FuncDeclStmt& stmt) { emit(Op::Closure, 0, 0, 0, &stmt); }

    void route(const RouteDeclStmt& stmt) {
        withTemporaries([&] {
            const std::uint16_t path = temporary();
            into(*stmt.path, path);
            emit(Op::DeclareRoute, path, 0, 0, &stmt);
        });
    }

    void import(const ImportStmt& stmt) {
        withTemporaries([&] {
            const std::uint16_t path = temporary();
            emit(Op::RequireImportLoader, 0, 0, 0, &stmt);
            into(*stmt.path, path);
            emit(Op::Import, path, 0, 0, &stmt);
        });
    }

    void block(const BlockStmt& stmt) {
        if (!stmt.scope) return statements(stmt.statements);
        openScope(*stmt.scope);
        statements(stmt.statements);
        closeScope();
    }

    void branch(const IfStmt& stmt) {
        const std::size_t toElse = conditionJump(*stmt.condition);
        statement(*stmt.thenBranch);
        if (!stmt.elseBranch) {
            patchJump(toElse, here());
            return;
        }
        const std::size_t toEnd = emitJump(Op::Jump, 0);
        patchJump(toElse, here());
        statement(*stmt.elseBranch);
        patchJump(toEnd, here());
    }

    // Evaluates a condition and jumps when it is falsy; the jump releases
    // the condition, so no value stays behind on either path.
    std::size_t conditionJump(const Expr& condition) {
        if (const auto* comparison = comparisonOf(condition)) return testJump(*comparison);
        const Temporaries opened = beginTemporaries();
        const std::uint16_t reg = definiteOperand(condition);
        const bool held = reg < holds_.size() && holds_[reg];
        clearHeld(reg + std::size_t{1});
        if (held) holds(reg, true);
        const std::size_t at = emitJump(Op::JumpIfFalse, reg);
        endTemporaries(opened);
        return at;
    }

    // A condition that compares two values, maybe in parentheses.
    static const BinaryExpr* comparisonOf(const Expr& condition) {
        const Expr* at = &condition;
        while (at->kind == ExprKind::Grouping)
            at = static_cast<const GroupingExpr&>(*at).expression.get();
        if (at->kind != ExprKind::Binary) return nullptr;
        const auto& binary = static_cast<const BinaryExpr&>(*at);
        switch (binary.op.kind) {
        case TokenKind::Less:
        case TokenKind::LessEqual:
        case TokenKind::Greater:
        case TokenKind::GreaterEqual:
        case TokenKind::EqualEqual:
        case TokenKind::BangEqual: return &binary;
        default: return nullptr;
        }
    }

    // Compares and jumps unless the comparison holds, in one instruction.
    std::size_t testJump(const BinaryExpr& comparison) {
        const Temporaries opened = beginTemporaries();
        const std::size_t at = operation(
            comparison, [&](Op op) { return asTest(op); }, 0);
        clearHeld(opened.mark);
        endTemporaries(opened);
        return at;
    }

    void whileLoop(const WhileStmt& stmt) {
        const std::size_t start = here();
        const std::size_t toExit = conditionJump(*stmt.condition);
        const LoopExit loopExit = loopBody(*stmt.body, [&] {
            const std::size_t back = here();
            emitJumpTo(Op::LoopBack, start, &stmt);
            return back;
        });
        patchJump(toExit, here());
        finishLoop(loopExit);
    }

    void countingLoop(const LoopStmt& stmt) {
        if (stmt.scope) openScope(*stmt.scope);
        if (stmt.initializer) {
            if (stmt.implicitSlot != SlotNames::kNone) {
                const AssignExpr& counter = counterAssignment(*stmt.initializer);
                const bool boxed = openScope(0).boxed;
                emitWide(Op::CounterSlot,
                         static_cast<std::uint16_t>(boxed ? stmt.implicitSlot
                                                          : openScope(0).base + stmt.implicitSlot),
                         variable(counter.name, counter.where), &counter, boxed ? kBoxedSlot : 0);
            }
            directStatement(*stmt.initializer); // the loop's scope holds what it declares
        }
        const std::size_t start = here();
        std::optional<std::size_t> toExit;
        if (stmt.condition) toExit = conditionJump(*stmt.condition);
        const LoopExit loopExit = loopBody(*stmt.body, [&] {
            const std::size_t increment = here();
            if (stmt.increment) withTemporaries([&] { effect(*stmt.increment); });
            emitJumpTo(Op::LoopBack, start, &stmt);
            return increment;
        });
        if (toExit) patchJump(*toExit, here());
        finishLoop(loopExit);
        if (stmt.scope) closeScope();
    }

    void eachLoop(const ForEachStmt& stmt) {
        const std::size_t mark = next_;
        const std::uint16_t walked = temporary();
        temporary(); // the position of the next round
        into(*stmt.collection, walked);
        emit(Op::EachStart, walked, 0, 0, &stmt);
        // The names' registers follow the two of the walk, where EachNext
        // binds them; in a heap scope they are stored there.
        const std::uint16_t names = openScope(stmt.scope);
        const bool boxed = openScope(0).boxed;
        if (boxed) reserve(stmt.names.size());
        const std::size_t next = emitJump(Op::EachNext, walked, &stmt);
        out_->code[next].flags = static_cast<std::uint8_t>(stmt.names.size());
        for (std::size_t i = 0; i < stmt.names.size(); ++i) {
            if (boxed) {
                emit(Op::StoreBoxed, static_cast<std::uint16_t>(names + i),
                     static_cast<std::uint16_t>(i), 0, nullptr);
            } else {
                defined_[names + i] = true;
            }
        }
        const LoopExit loopExit = loopBody(*stmt.body, [&] {
            const std::size_t back = here();
            emitJumpTo(Op::Jump, next);
            return back;
        });
        patchJump(next, here());
        finishLoop(loopExit);
        closeScope();
        emit(Op::Clear, walked, 2, 0, nullptr);
        next_ = mark;
    }

    // Compiles a loop's body; `tail` emits what follows it (the increment
    // and the jump back) and gives the continue target. The exit is
    // finished (its break target) once the loop's code ends.
    template <typename Tail>
    LoopExit loopBody(const Stmt& body, Tail&& tail) {
        loops_.push_back(OpenLoop{{}, {}, boxDepth_});
        const std::size_t bodyStart = here();
        statement(body);
        const std::size_t bodyEnd = here();
        const std::size_t continueTarget = tail();
        for (const std::size_t at : loops_.back().continues) patchJump(at, continueTarget);
        return LoopExit{static_cast<std::uint32_t>(bodyStart), static_cast<std::uint32_t>(bodyEnd),
                        0, static_cast<std::uint32_t>(continueTarget),
                        static_cast<std::uint32_t>(loops_.back().boxDepth)};
    }

    // Patches the breaks of the innermost loop to here and records its exit.
    void finishLoop(LoopExit loopExit) {
        for (const std::size_t at : loops_.back().breaks) patchJump(at, here());
        loopExit.breakTarget = static_cast<std::uint32_t>(here());
        out_->loops.push_back(loopExit);
        loops_.pop_back();
    }

    // At the top level a return ends the run, which then fails as one
    // outside a function.
    void returnStatement(const ReturnStmt& stmt) {
        const std::uint8_t flags = unit_.callScope == nullptr ? kStrayReturn : 0;
        if (!stmt.value) {
            leavingTries(0, [&] { emit(Op::ReturnNil, 0, 0, 0, &stmt, flags); });
            return;
        }
        // Returning clears the frame: its temporaries need no clearing. The
        // value is kept in a temporary of its own while finally blocks run.
        const Temporaries opened = beginTemporaries();
        std::uint16_t value = 0;
        if (tries_.empty()) {
            value = definiteOperand(*stmt.value);
        } else {
            value = temporary();
            into(*stmt.value, value);
        }
        leavingTries(0, [&] { emit(Op::Return, value, 0, 0, &stmt, flags); });
        endTemporaries(opened);
    }

    void jump(bool isBreak, const Token& keyword) {
        if (loops_.empty()) {
            leavingTries(0, [&] { emit(Op::ThrowJump, isBreak ? 1 : 0, 0, 0, &keyword); });
            return;
        }
        // The try statements inside the innermost loop are left.
        std::size_t from = tries_.size();
        while (from > 0 && tries_[from - 1].loops == loops_.size()) --from;
        leavingTries(from, [&] {
            // Heap scopes opened inside the loop's body close on the way out.
            for (std::size_t depth = boxDepth_; depth > loops_.back().boxDepth; --depth) {
                emit(Op::CloseBox, 0, 0, 0, nullptr);
            }
            const std::size_t at = emitJump(Op::Jump, 0);
            (isBreak ? loops_.back().breaks : loops_.back().continues).push_back(at);
        });
    }

    // ---- try and throw ---------------------------------------------------------

    // A try statement's catch (without a finally block) or finally part
    // being compiled: the code it covers so far. The code of its finally
    // blocks, run on the ways out of it, is not covered.
    struct OpenTry {
        const BlockStmt* finallyBlock;
        std::size_t loops;    // the loops open around it
        std::size_t scopes;   // and the scopes, where its finally block runs
        std::size_t boxDepth; // of which this many on the heap
        std::optional<std::size_t> start;
        std::vector<std::pair<std::size_t, std::size_t>> ranges;
    };

    void openTry(const BlockStmt* finallyBlock) {
        tries_.push_back(
            OpenTry{finallyBlock, loops_.size(), openScopes_.size(), boxDepth_, here(), {}});
    }

    void pause(OpenTry& open) {
        if (open.start && *open.start < here()) open.ranges.emplace_back(*open.start, here());
        open.start.reset();
    }

    OpenTry closeTry() {
        OpenTry closed = std::move(tries_.back());
        tries_.pop_back();
        pause(closed);
        return closed;
    }

    void recordHandlers(const OpenTry& closed, std::uint16_t slot) {
        for (const auto& [start, end] : closed.ranges) {
            out_->handlers.push_back(TryHandler{
                static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(end),
                static_cast<std::uint32_t>(here()), slot, static_cast<std::uint16_t>(closed.loops),
                static_cast<std::uint16_t>(closed.boxDepth), closed.finallyBlock != nullptr});
        }
    }

    // Emits a way out of the try statements from `from` on, innermost
    // first: each finally block, outside the statements it closes but
    // inside those around them, in the scopes around its try statement
    // (the registers of those inside keep their values), then `leave`
    // itself.
    template <typename Leave>
    void leavingTries(std::size_t from, Leave&& leave) {
        const std::size_t boxes = boxDepth_;
        for (std::size_t j = tries_.size(); j > from; --j) {
            if (tries_[j - 1].finallyBlock == nullptr) continue;
            for (std::size_t i = j - 1; i < tries_.size(); ++i) pause(tries_[i]);
            std::vector<OpenTry> left(std::make_move_iterator(tries_.begin() + (j - 1)),
                                      std::make_move_iterator(tries_.end()));
            tries_.resize(j - 1);
            const std::vector<std::int32_t> scopes = openScopes_;
            openScopes_.resize(left.front().scopes);
            for (; boxDepth_ > left.front().boxDepth; --boxDepth_) {
                emit(Op::CloseBox, 0, 0, 0, nullptr);
            }
            block(*left.front().finallyBlock);
            openScopes_ = scopes;
            std::move(left.begin(), left.end(), std::back_inserter(tries_));
        }
        leave();
        boxDepth_ = boxes;
        for (std::size_t i = from; i < tries_.size(); ++i) {
            if (!tries_[i].start) tries_[i].start = here();
        }
    }

    void throwStatement(const ThrowStmt& stmt) {
        const Temporaries opened = beginTemporaries();
        emit(Op::Throw, definiteOperand(*stmt.value), 0, 0, &stmt);
        endTemporaries(opened);
    }

    // The finally block runs on the normal way out here, on a return,
    // break or continue where it leaves, and on an error, which then goes
    // on (Rethrow).
    void attempt(const TryStmt& stmt) {
        if (!stmt.finallyBlock) return tryAndCatch(stmt);
        openTry(stmt.finallyBlock.get());
        tryAndCatch(stmt);
        const OpenTry closed = closeTry();
        block(*stmt.finallyBlock);
        const std::size_t toEnd = emitJump(Op::Jump, 0);
        const std::uint16_t slot = out_->finallyCount++;
        recordHandlers(closed, slot);
        block(*stmt.finallyBlock);
        emit(Op::Rethrow, 0, 0, slot, &stmt);
        patchJump(toEnd, here());
    }

    void tryAndCatch(const TryStmt& stmt) {
        if (!stmt.catchBlock) return block(*stmt.body);
        openTry(nullptr);
        block(*stmt.body);
        const OpenTry closed = closeTry();
        const std::size_t toEnd = emitJump(Op::Jump, 0);
        if (heapScopes_.contains(&stmt.catchScope)) {
            // The error lands in a temporary, stored in the heap scope.
            const std::size_t mark = next_;
            const std::uint16_t caught = temporary();
            recordHandlers(closed, caught);
            openScope(stmt.catchScope);
            emit(Op::StoreBoxed, caught, 0, 0, nullptr);
            block(*stmt.catchBlock);
            closeScope();
            next_ = mark;
        } else {
            // The error lands in the catch scope's one register.
            const std::uint16_t caught = openScope(stmt.catchScope, Slots::Filled);
            recordHandlers(closed, caught);
            defined_[caught] = true;
            block(*stmt.catchBlock);
            closeScope();
        }
        patchJump(toEnd, here());
    }

    // ---- expressions ---------------------------------------------------------

    // Evaluates an expression whose value nobody reads.
    void effect(const Expr& expr) {
        if (expr.kind == ExprKind::Assign) {
            const auto& assignment = static_cast<const AssignExpr&>(expr);
            if (assignment.appendsInPlace) return appendInPlace(assignment);
            return assign(assignment, std::nullopt);
        }
        if (expr.kind == ExprKind::ElementAssign) {
            return assignPart(static_cast<const ElementAssignExpr&>(expr), std::nullopt);
        }
        into(expr, temporary());
    }

    // A register holding the expression's value that is never a hole.
    std::uint16_t definiteOperand(const Expr& expr) {
        if (const std::optional<std::uint16_t> reg = definedLocal(expr)) return *reg;
        const std::uint16_t reg = temporary();
        into(expr, reg);
        return reg;
    }

    // The register of a variable whose declaration certainly ran.
    std::optional<std::uint16_t> definedLocal(const Expr& expr) {
        if (expr.kind != ExprKind::Variable) return std::nullopt;
        const auto& variable = static_cast<const VariableExpr&>(expr);
        const ResolvedName::Step* first =
            variable.where.steps.empty() ? nullptr : &variable.where.steps.front();
        if (first == nullptr || first->kind != ResolvedName::Kind::Local ||
            first->hops >= openScopes_.size() || openScope(first->hops).boxed) {
            return std::nullopt;
        }
        const auto reg = static_cast<std::uint16_t>(openScope(first->hops).base + first->slot);
        if (!defined_[reg]) return std::nullopt;
        return reg;
    }

    // An operand for `at`'s b or c: a local read where it is (flagged when
    // it may be a hole), or a temporary.
    struct Operand {
        std::uint16_t reg;
        std::optional<std::uint32_t> holeVariable;
    };

    Operand operand(const Expr& expr) {
        if (const std::optional<std::uint16_t> reg = definedLocal(expr)) return {*reg, {}};
        const std::uint16_t reg = temporary();
        if (expr.kind != ExprKind::Variable) {
            into(expr, reg);
            return {reg, {}};
        }
        const auto& variable = static_cast<const VariableExpr&>(expr);
        const std::uint32_t index = this->variable(variable.name, variable.where);
        if (const std::optional<std::uint16_t> local = firstRegister(ref(index))) {
            --next_; // read where it is
            return {*local, index};
        }
        readOutside(variable, reg, index);
        return {reg, {}};
    }

    void flagOperands(std::size_t at, const Operand& b, const Operand* c) {
        if (b.holeVariable) flagHole(at, false, *b.holeVariable);
        if (c != nullptr && c->holeVariable) flagHole(at, true, *c->holeVariable);
    }

    // Reads `first` as a copy when `later` may change it.
    Operand operandBefore(const Expr& first, const Expr& later) {
        if (cannotAssign(later)) return operand(first);
        const std::uint16_t reg = temporary();
        into(first, reg);
        return {reg, {}};
    }

    // Evaluates `expr` into `dest`, leaving the temporaries as they were.
    void into(const Expr& expr, std::uint16_t dest) {
        const std::size_t mark = next_;
        dispatch(expr, dest);
        next_ = mark;
    }

    void dispatch(const Expr& expr, std::uint16_t dest) {
        switch (expr.kind) {
        case ExprKind::Literal: return literal(static_cast<const LiteralExpr&>(expr).value, dest);
        case ExprKind::Variable: return read(static_cast<const VariableExpr&>(expr), dest);
        case ExprKind::Assign: return assign(static_cast<const AssignExpr&>(expr), dest);
        case ExprKind::Unary: return unary(static_cast<const UnaryExpr&>(expr), dest);
        case ExprKind::Binary: return binary(static_cast<const BinaryExpr&>(expr), dest);
        case ExprKind::Grouping:
            return into(*static_cast<const GroupingExpr&>(expr).expression, dest);
        case ExprKind::Call: return call(static_cast<const CallExpr&>(expr), dest);
        case ExprKind::ArrayLiteral: return array(static_cast<const ArrayExpr&>(expr), dest);
        case ExprKind::ObjectLiteral: return object(static_cast<const ObjectExpr&>(expr), dest);
        case ExprKind::Get: return property(static_cast<const GetExpr&>(expr), dest);
        case ExprKind::Index: return index(static_cast<const IndexExpr&>(expr), dest);
        case ExprKind::Conditional:
            return conditional(static_cast<const ConditionalExpr&>(expr), dest);
        case ExprKind::Html: emit(Op::Html, dest, 0, 0, &expr); return;
        case ExprKind::ElementAssign:
            return assignPart(static_cast<const ElementAssignExpr&>(expr), dest);
        }
    }

    void literal(const Value& value, std::uint16_t dest) {
        if (value.isNil()) {
            emit(Op::LoadNil, dest, 0, 0, nullptr);
            return;
        }
        emitWide(Op::LoadConstant, dest, constant(value), nullptr);
    }

    void read(const VariableExpr& expr, std::uint16_t dest) {
        if (const std::optional<std::uint16_t> reg = definedLocal(expr)) {
            if (*reg != dest) emit(Op::Move, dest, *reg, 0, &expr);
            return;
        }
        const std::uint32_t index = variable(expr.name, expr.where);
        if (const std::optional<std::uint16_t> local = firstRegister(ref(index))) {
            flagHole(emit(Op::Move, dest, *local, 0, &expr), false, index);
            return;
        }
        readOutside(expr, dest, index);
    }

    // The reference of a variable found only among the globals, or none.
    std::optional<std::uint32_t> globalOnly(const Expr& expr) {
        if (expr.kind != ExprKind::Variable) return std::nullopt;
        const auto& variable = static_cast<const VariableExpr&>(expr);
        if (!variable.where.resolved || !variable.where.steps.empty()) return std::nullopt;
        return this->variable(variable.name, variable.where);
    }

    // Reads a variable that is not a register of the frame.
    void readOutside(const VariableExpr& expr, std::uint16_t dest, std::uint32_t index) {
        const VariableRef& reference = ref(index);
        const bool outsideFirst = reference.inFrame.empty() && reference.outside.resolved;
        emitWide(Op::GetVariable, dest, index, &expr, outsideFirst ? kOutsideFirst : 0);
    }

    void assign(const AssignExpr& expr, std::optional<std::uint16_t> dest) {
        const std::uint32_t index = variable(expr.name, expr.where);
        const std::optional<std::uint16_t> target = firstRegister(ref(index));
        if (target && defined_[*target] && !ref(index).inFrame.front().isConst) {
            into(*expr.value, *target);
            if (dest && *dest != *target) emit(Op::Move, *dest, *target, 0, nullptr);
            return;
        }
        const std::uint16_t value = dest ? *dest : temporary();
        into(*expr.value, value);
        const VariableRef& reference = ref(index);
        const bool global = reference.inFrame.empty() && reference.outside.steps.empty();
        emitWide(global ? Op::SetGlobal : Op::SetVariable, value, index, &expr,
                 dest ? 0 : kMoveValue);
    }

    // `s += piece` as a statement: the text grows where it is.
    void appendInPlace(const AssignExpr& expr) {
        const auto& sum = static_cast<const BinaryExpr&>(*expr.value);
        const std::uint32_t index = variable(expr.name, expr.where);
        const std::optional<std::uint16_t> target = firstRegister(ref(index));
        if (target && defined_[*target] && !ref(index).inFrame.front().isConst &&
            !expr.pieceRunsCode) {
            const std::uint16_t piece = definiteOperand(*sum.right);
            emit(Op::Append, *target, piece, 0, &sum.op);
            return;
        }
        // The variable is read first, as `s = s + piece` reads it, and grows
        // in place only if it still holds that text once the piece is known.
        const std::uint16_t read = temporary();
        into(*sum.left, read);
        const std::uint16_t piece = temporary();
        into(*sum.right, piece);
        emit(Op::AppendShared, read, piece, narrow(index), &sum.op);
    }

    // `a[i] = v`: each step's index in a register of its own (unused for
    // other steps), then the value; `op=` reads the part before the value
    // and combines them.
    void assignPart(const ElementAssignExpr& expr, std::optional<std::uint16_t> dest) {
        const std::size_t mark = next_;
        const auto keys = static_cast<std::uint16_t>(next_);
        for (std::size_t i = 0; i < expr.path.size(); ++i) temporary();
        for (std::size_t i = 0; i < expr.path.size(); ++i) {
            if (expr.path[i].index) into(*expr.path[i].index, static_cast<std::uint16_t>(keys + i));
        }
        const std::uint16_t variable = narrow(this->variable(expr.name, expr.where));
        const std::uint16_t value = temporary();
        if (expr.op) {
            const std::uint16_t current = temporary();
            emit(Op::ReadPart, current, keys, variable, &expr);
            into(*expr.value, value);
            emit(Op::CombinePart, value, current, 0, &*expr.op);
        } else {
            into(*expr.value, value);
        }
        emit(Op::StorePart, value, keys, variable, &expr, dest ? kKeepsPart : 0);
        if (dest) emit(Op::Move, *dest, value, 0, nullptr);
        next_ = mark;
    }

    static std::uint16_t narrow(std::uint32_t index) {
        if (index > std::numeric_limits<std::uint16_t>::max()) throw TooLarge{};
        return static_cast<std::uint16_t>(index);
    }

    void unary(const UnaryExpr& expr, std::uint16_t dest) {
        const std::uint16_t source = definiteOperand(*expr.right);
        emit(expr.op.kind == TokenKind::Bang ? Op::Not : Op::Negate, dest, source, 0, &expr.op);
    }

    void binary(const BinaryExpr& expr, std::uint16_t dest) {
        if (expr.op.kind == TokenKind::AndAnd || expr.op.kind == TokenKind::OrOr) {
            return logical(expr, dest);
        }
        operation(
            expr, [](Op op) { return op; }, dest);
    }

    // The operation of a binary operator on its two operands, as `form`
    // makes it of the plain operation, with `a` in register a.
    template <typename Form>
    std::size_t operation(const BinaryExpr& expr, Form&& form, std::uint16_t a) {
        const Op op = binaryOp(expr.op.kind);
        const std::size_t mark = next_;
        const Operand left = operandBefore(*expr.left, *expr.right);
        std::size_t at = 0;
        if (expr.right->kind == ExprKind::Literal) {
            const std::uint16_t k = constant(static_cast<const LiteralExpr&>(*expr.right).value);
            at = emit(form(withConstantRight(op)), a, left.reg, k, &expr.op);
            flagOperands(at, left, nullptr);
        } else {
            const Operand right = operand(*expr.right);
            at = emit(form(op), a, left.reg, right.reg, &expr.op);
            flagOperands(at, left, &right);
        }
        next_ = mark;
        return at;
    }

    // && and ||: a boolean; the right side runs only when the left does not
    // decide.
    void logical(const BinaryExpr& expr, std::uint16_t dest) {
        const bool isAnd = expr.op.kind == TokenKind::AndAnd;
        const std::size_t mark = next_;
        const std::uint16_t left = definiteOperand(*expr.left);
        const std::size_t decided = emitJump(isAnd ? Op::JumpIfFalse : Op::JumpIfTrue, left);
        next_ = mark;
        const std::uint16_t right = temporary();
        into(*expr.right, right);
        emit(Op::Truth, dest, right, 0, nullptr);
        const std::size_t toEnd = emitJump(Op::Jump, 0);
        patchJump(decided, here());
        emitWide(Op::LoadConstant, dest, constant(Value(!isAnd)), nullptr);
        patchJump(toEnd, here());
        next_ = mark;
    }

    void conditional(const ConditionalExpr& expr, std::uint16_t dest) {
        const std::size_t mark = next_;
        const std::uint16_t condition = definiteOperand(*expr.condition);
        const std::size_t toOtherwise = emitJump(Op::JumpIfFalse, condition);
        next_ = mark;
        into(*expr.chosen, dest);
        const std::size_t toEnd = emitJump(Op::Jump, 0);
        patchJump(toOtherwise, here());
        into(*expr.otherwise, dest);
        patchJump(toEnd, here());
    }

    // The callee goes to a fresh register with the arguments above it,
    // where the called frame finds them as its parameters.
    void call(const CallExpr& expr, std::uint16_t dest) {
        const std::size_t mark = next_;
        // A temporary on top serves as the callee's register itself; a
        // variable must not, since the arguments may read it.
        const bool onTop = dest + std::size_t{1} == next_ && dest >= statementTemporaries_;
        const std::uint16_t base = onTop ? dest : temporary();
        std::optional<std::size_t> member;
        std::optional<std::uint32_t> global;
        if (expr.callee->kind == ExprKind::Get) {
            const auto& property = static_cast<const GetExpr&>(*expr.callee);
            into(*property.object, base);
            member = emit(Op::Member, base, base, 0, &expr);
        } else if (global = globalOnly(*expr.callee); global) {
            emit(Op::CheckGlobal, base, 0, narrow(*global), &expr);
        } else {
            into(*expr.callee, base);
            emit(Op::CheckCallee, base, 0, 0, &expr);
        }
        if (expr.arguments.size() > std::numeric_limits<std::uint16_t>::max()) throw TooLarge{};
        for (const ExprPtr& argument : expr.arguments) into(*argument, temporary());
        const auto count = static_cast<std::uint16_t>(expr.arguments.size());
        if (global) {
            emit(Op::CallGlobal, base, count, narrow(*global), &expr);
        } else {
            emit(Op::Call, base, count, 0, &expr);
        }
        if (member) {
            const std::size_t skip = here() - *member - 1;
            if (skip > std::numeric_limits<std::uint16_t>::max()) throw TooLarge{};
            out_->code[*member].c = static_cast<std::uint16_t>(skip);
        }
        next_ = std::max(mark, static_cast<std::size_t>(base) + 1);
        if (base != dest) emit(Op::Move, dest, base, 0, nullptr);
        next_ = mark;
    }

    void array(const ArrayExpr& expr, std::uint16_t dest) {
        const std::size_t mark = next_;
        const auto first = static_cast<std::uint16_t>(next_);
        if (expr.elements.size() > std::numeric_limits<std::uint16_t>::max()) throw TooLarge{};
        for (const ExprPtr& element : expr.elements) into(*element, temporary());
        emit(Op::NewArray, dest, first, static_cast<std::uint16_t>(expr.elements.size()), &expr);
        next_ = mark;
    }

    void object(const ObjectExpr& expr, std::uint16_t dest) {
        const std::size_t mark = next_;
        const auto first = static_cast<std::uint16_t>(next_);
        for (const auto& entry : expr.entries) into(*entry.second, temporary());
        emit(Op::NewObject, dest, first, 0, &expr);
        forget(first, expr.entries.size());
        next_ = mark;
    }

    void property(const GetExpr& expr, std::uint16_t dest) {
        const std::size_t mark = next_;
        const std::uint16_t object = definiteOperand(*expr.object);
        emit(Op::GetProperty, dest, object, 0, &expr.name);
        next_ = mark;
    }

    void index(const IndexExpr& expr, std::uint16_t dest) {
        const std::size_t mark = next_;
        std::uint16_t object = 0;
        if (cannotAssign(*expr.index)) {
            object = definiteOperand(*expr.object);
        } else {
            object = temporary();
            into(*expr.object, object);
        }
        const std::uint16_t position = definiteOperand(*expr.index);
        emit(Op::GetIndex, dest, object, position, &expr.bracket);
        next_ = mark;
    }

    const Unit& unit_;
    std::unique_ptr<CompiledFunction> out_ = std::make_unique<CompiledFunction>();
    std::unordered_map<const ScopeShape*, std::vector<std::uint8_t>> declarationKinds_;
    std::vector<std::int32_t> openScopes_;
    std::unordered_set<const ScopeShape*> heapScopes_;
    std::size_t boxDepth_ = 0;  // heap scopes open
    std::vector<bool> defined_; // per register: its declaration certainly ran
    std::vector<OpenLoop> loops_;
    std::vector<OpenTry> tries_; // innermost last
    std::size_t next_ = 0;
    std::size_t highWater_ = 0;
    std::size_t statementTemporaries_ = std::numeric_limits<std::size_t>::max();
    std::vector<bool> holds_; // per temporary: it may hold a value not yet taken over
};

} // namespace

namespace {

std::unique_ptr<const CompiledFunction> compileUnit(const Unit& unit, const SourceSpan& span) {
    try {
        return FunctionCompiler(unit).compile();
    } catch (const TooLarge&) {
        throw ParseError("This code is too large to compile; split it into smaller functions.",
                         span);
    }
}

} // namespace

std::unique_ptr<const CompiledFunction> compileFunction(const FuncDeclStmt& function) {
    return compileUnit(
        {.body = function.body->statements,
         .callScope = &function.callScope,
         .parameterSlots = &function.paramSlots,
         .parameters = &function.params,
         .checkedParameters = !function.paramsDistinct || function.paramNamesCallValue},
        function.name.span);
}

std::unique_ptr<const CompiledFunction> compileTopLevel(const StmtList& statements,
                                                        bool returnsLast) {
    return compileUnit({.body = statements, .returnsLast = returnsLast},
                       statements.empty() ? SourceSpan{} : statements.front()->span);
}

std::unique_ptr<const CompiledFunction> compileExpression(const Expr& expression) {
    static const StmtList kNoStatements;
    return compileUnit({.body = kNoStatements, .expression = &expression}, expression.span);
}

std::unique_ptr<const CompiledFunction> compileBody(const BlockStmt& body,
                                                    const ScopeShape& callScope) {
    return compileUnit({.body = body.statements, .callScope = &callScope}, body.span);
}

void compileFunctions(StmtList& program) {
    const auto visit = [](auto& self, auto& node, const ChildName&) -> void {
        forEachChild(node, [&](auto& child, const ChildName& name) { self(self, child, name); });
        if constexpr (std::is_same_v<std::remove_cvref_t<decltype(node)>, Stmt>) {
            if (node.kind == StmtKind::FuncDecl) {
                auto& function = static_cast<FuncDeclStmt&>(node);
                function.compiled = compileFunction(function);
            } else if (node.kind == StmtKind::RouteDecl) {
                auto& route = static_cast<RouteDeclStmt&>(node);
                route.compiled = compileBody(*route.body, route.callScope);
            } else if (node.kind == StmtKind::TestDecl) {
                auto& test = static_cast<TestDeclStmt&>(node);
                test.compiled = compileBody(*test.body, test.callScope);
            }
        }
    };
    for (StmtPtr& statement : program) visit(visit, *statement, ChildName{});
}

} // namespace halvix
