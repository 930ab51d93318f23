// Compiles resolved function bodies to register bytecode. A frame's
// registers hold first the slots of its open scopes, innermost last, as the
// resolver laid them out, then temporaries; an expression writes its
// destination register last, so a destination that is also a variable it
// reads keeps the old value until the end.
#include "lang/compiler.hpp"

#include "lang/tree_walk.hpp"

#include <limits>
#include <unordered_map>

namespace halvix {
namespace {

// A form the virtual machine does not run yet: the function stays on the
// tree walker.
struct Unsupported {};

constexpr std::uint32_t kMaxRegisters = std::numeric_limits<std::uint16_t>::max() - 1;
// Finally blocks are compiled once per way out of their try statement, so
// nested ones could grow a body's code without bound: past this, it stays
// on the tree walker.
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

// The binary operation of a token, or none for && and ||.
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
    default: throw Unsupported{};
    }
}

// Operations that leave no string, array, object or function in register
// a: their result is a plain value, or a is not theirs to write (a
// source they move from, a variable, a condition).
bool leavesNoValueInA(Op op) {
    switch (op) {
    case Op::SetVariable:
    case Op::Define:
    case Op::DefineGlobal:
    case Op::CounterSlot:
    case Op::Append:
    case Op::JumpIfFalse:
    case Op::JumpIfTrue:
    case Op::Return:
    case Op::ThrowJump:
    case Op::EachStart:
    case Op::EachNext:
    case Op::CheckCallee:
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

// The loop initializer `i = 0` that may declare i in the loop's scope.
const AssignExpr& counterAssignment(const Stmt& initializer) {
    const Expr& expr = *static_cast<const ExpressionStmt&>(initializer).expression;
    return static_cast<const AssignExpr&>(expr);
}

class FunctionCompiler {
public:
    explicit FunctionCompiler(const FuncDeclStmt& function) : function_(function) {}

    std::unique_ptr<const CompiledFunction> compile() {
        if (!function_.paramsDistinct || function_.paramNamesCallValue) throw Unsupported{};
        noteDeclarations(function_.body->statements, &function_.callScope);
        out_->parameterCount = static_cast<std::uint16_t>(function_.params.size());
        const std::uint16_t base = openScope(function_.callScope);
        for (const std::uint32_t slot : function_.paramSlots) defined_[base + slot] = true;
        statements(function_.body->statements);
        emit(Op::ReturnNil, 0, 0, 0, &function_.body->span);
        out_->registerCount = static_cast<std::uint16_t>(highWater_);
        return std::move(out_);
    }

private:
    struct OpenLoop {
        std::vector<std::size_t> breaks;
        std::vector<std::size_t> continues;
    };

    // ---- declarations and scopes ----------------------------------------

    // Which slots of each scope are declared constant or variable, found
    // before compiling, since an assignment may come before a declaration.
    // A slot declared both ways would need its constness at run time.
    void noteDeclarations(const StmtList& list, const ScopeShape* scope) {
        for (const StmtPtr& statement : list) noteDeclarations(*statement, scope);
    }

    void noteDeclarations(const Stmt& statement, const ScopeShape* scope) {
        switch (statement.kind) {
        case StmtKind::VarDecl: {
            const auto& declaration = static_cast<const VarDeclStmt&>(statement);
            if (declaration.place.slot != kGlobalSlot) {
                noteSlot(scope, declaration.place.slot, declaration.isConst);
            }
            return;
        }
        case StmtKind::Block: {
            const auto& block = static_cast<const BlockStmt&>(statement);
            return noteDeclarations(block.statements, block.scope ? block.scope.get() : scope);
        }
        case StmtKind::If: {
            const auto& branch = static_cast<const IfStmt&>(statement);
            noteDeclarations(*branch.thenBranch, scope);
            if (branch.elseBranch) noteDeclarations(*branch.elseBranch, scope);
            return;
        }
        case StmtKind::While:
            return noteDeclarations(*static_cast<const WhileStmt&>(statement).body, scope);
        case StmtKind::Loop: {
            const auto& loop = static_cast<const LoopStmt&>(statement);
            const ScopeShape* inner = loop.scope ? loop.scope.get() : scope;
            if (loop.initializer) noteDeclarations(*loop.initializer, inner);
            return noteDeclarations(*loop.body, inner);
        }
        case StmtKind::ForEach: {
            const auto& loop = static_cast<const ForEachStmt&>(statement);
            return noteDeclarations(*loop.body, &loop.scope);
        }
        case StmtKind::Try: {
            const auto& attempt = static_cast<const TryStmt&>(statement);
            noteDeclarations(*attempt.body, scope);
            if (attempt.catchBlock) noteDeclarations(*attempt.catchBlock, &attempt.catchScope);
            if (attempt.finallyBlock) noteDeclarations(*attempt.finallyBlock, scope);
            return;
        }
        default: return;
        }
    }

    void noteSlot(const ScopeShape* scope, std::uint32_t slot, bool isConst) {
        std::vector<std::uint8_t>& kinds = declarationKinds_[scope];
        if (kinds.size() <= slot) kinds.resize(slot + 1);
        kinds[slot] |= isConst ? 1 : 2;
        if (kinds[slot] == 3) throw Unsupported{};
    }

    // Whether a scope's registers are made holes when it opens, or are
    // filled by what opens it (a catch block's error).
    enum class Slots : bool { Holes, Filled };

    // Gives the scope its registers; a block's start as holes, since its
    // declarations have not run.
    std::uint16_t openScope(const ScopeShape& shape, Slots slots = Slots::Holes) {
        const auto base = static_cast<std::uint16_t>(next_);
        FrameScope scope{&shape, base, currentScope(), {}};
        const auto found = declarationKinds_.find(&shape);
        scope.constantSlots.resize(shape.names.size());
        if (found != declarationKinds_.end()) {
            for (std::size_t slot = 0; slot < found->second.size(); ++slot) {
                scope.constantSlots[slot] = found->second[slot] == 1;
            }
        }
        openScopes_.push_back(static_cast<std::int32_t>(out_->scopes.size()));
        out_->scopes.push_back(std::move(scope));
        reserve(shape.names.size());
        if (shape.kind != ScopeKind::Call && shape.names.size() > 0 && slots == Slots::Holes) {
            emit(Op::Clear, base, static_cast<std::uint16_t>(shape.names.size()), 1, nullptr);
        }
        return base;
    }

    void closeScope() {
        const FrameScope& scope = out_->scopes[static_cast<std::size_t>(openScopes_.back())];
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
        if (next_ > kMaxRegisters) throw Unsupported{};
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

    std::size_t push(const Instruction& instruction, const void* site) {
        const bool plainConstant =
            instruction.op == Op::LoadConstant && !out_->constants[instruction.bx()].isString();
        const bool keeps = instruction.op == Op::SetVariable
                               ? (instruction.flags & kMoveValue) == 0
                               : !leavesNoValueInA(instruction.op) && !plainConstant;
        if (instruction.a >= statementTemporaries_ && keeps) statementHoldsValues_ = true;
        if (out_->code.size() >= kMaxInstructions) throw Unsupported{};
        out_->code.push_back(instruction);
        out_->sites.push_back(site);
        out_->scopeAt.push_back(currentScope());
        return out_->code.size() - 1;
    }

    [[nodiscard]] std::size_t here() const { return out_->code.size(); }

    std::size_t emitJump(Op op, std::uint16_t a, const void* site = nullptr) {
        return emitWide(op, a, 0, site);
    }

    void patchJump(std::size_t at, std::size_t target) {
        out_->code[at].setBx(static_cast<std::uint32_t>(static_cast<std::int32_t>(target) -
                                                        static_cast<std::int32_t>(at) - 1));
    }

    void emitJumpTo(Op op, std::size_t target, const void* site = nullptr) {
        patchJump(emitJump(op, 0, site), target);
    }

    std::uint16_t constant(Value value) {
        if (out_->constants.size() > std::numeric_limits<std::uint16_t>::max()) {
            throw Unsupported{};
        }
        out_->constants.push_back(std::move(value));
        return static_cast<std::uint16_t>(out_->constants.size() - 1);
    }

    // ---- variables -----------------------------------------------------------

    std::uint32_t variable(const Token& name, const ResolvedName& where) {
        if (!where.resolved) throw Unsupported{};
        VariableRef ref{&name, {}, {}};
        ref.outside.resolved = true;
        for (const ResolvedName::Step& step : where.steps) {
            if (step.kind == ResolvedName::Kind::CallValue) {
                ref.inFrame.push_back({true, true, static_cast<std::uint16_t>(step.slot)});
            } else if (step.hops < openScopes_.size()) {
                const FrameScope& scope = openScope(step.hops);
                ref.inFrame.push_back({false, static_cast<bool>(scope.constantSlots[step.slot]),
                                       static_cast<std::uint16_t>(scope.base + step.slot)});
            } else {
                ref.outside.steps.push_back(
                    {ResolvedName::Kind::Local,
                     static_cast<std::uint32_t>(step.hops - openScopes_.size()), step.slot});
            }
        }
        out_->variables.push_back(std::move(ref));
        if (out_->variables.size() > std::numeric_limits<std::uint16_t>::max()) {
            throw Unsupported{};
        }
        return static_cast<std::uint32_t>(out_->variables.size() - 1);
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
        for (const StmtPtr& statement : list) {
            this->statement(*statement);
            if (statement->kind == StmtKind::VarDecl) {
                const auto& declaration = static_cast<const VarDeclStmt&>(*statement);
                if (declaration.place.slot != kGlobalSlot) {
                    defined_[openScope(0).base + declaration.place.slot] = true;
                }
            }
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
        default: throw Unsupported{};
        }
    }

    // The temporaries of one statement: freed at its end, and cleared
    // there when they may hold a value that another holder would then
    // share (and so copy before changing it).
    struct Temporaries {
        std::size_t mark;
        std::size_t outerMark;
        bool outerHolds;
        std::size_t waterBefore;
    };

    Temporaries beginTemporaries() {
        const Temporaries opened{next_, statementTemporaries_, statementHoldsValues_, highWater_};
        statementTemporaries_ = next_;
        statementHoldsValues_ = false;
        highWater_ = next_;
        return opened;
    }

    // Clears the statement's temporaries from `from` up.
    void clearTemporaries(std::size_t from) {
        if (statementHoldsValues_ && highWater_ > from) {
            emit(Op::Clear, static_cast<std::uint16_t>(from),
                 static_cast<std::uint16_t>(highWater_ - from), 0, nullptr);
        }
    }

    void endTemporaries(const Temporaries& opened) {
        highWater_ = std::max(highWater_, opened.waterBefore);
        statementTemporaries_ = opened.outerMark;
        statementHoldsValues_ = opened.outerHolds;
        next_ = opened.mark;
    }

    template <typename Body>
    void withTemporaries(Body&& body) {
        const Temporaries opened = beginTemporaries();
        body();
        clearTemporaries(opened.mark);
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
            if (stmt.place.slot == kGlobalSlot) {
                emit(Op::DefineGlobal, value, 0, 0, &stmt);
                return;
            }
            const auto target = static_cast<std::uint16_t>(openScope(0).base + stmt.place.slot);
            emit(Op::Define, target, value, 0, &stmt,
                 stmt.place.mayClashWithCallValue ? kClashesWithCallValue : 0);
        });
    }

    void block(const BlockStmt& stmt) {
        if (!stmt.scope) return statements(stmt.statements);
        openScope(*stmt.scope);
        statements(stmt.statements);
        closeScope();
    }

    void branch(const IfStmt& stmt) {
        const std::size_t toElse = conditionJump(*stmt.condition, Op::JumpIfFalse);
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

    // Evaluates a condition and jumps when its truth is the jump's. A
    // condition held in a temporary is turned into its truth first, so the
    // jump leaves no value behind on either path.
    std::size_t conditionJump(const Expr& condition, Op jumpOp) {
        const Temporaries opened = beginTemporaries();
        const std::uint16_t reg = definiteOperand(condition);
        if (statementHoldsValues_ && reg >= opened.mark) {
            emit(Op::Truth, reg, reg, 0, nullptr);
            clearTemporaries(reg + std::size_t{1});
        }
        const std::size_t at = emitJump(jumpOp, reg);
        endTemporaries(opened);
        return at;
    }

    void whileLoop(const WhileStmt& stmt) {
        const std::size_t start = here();
        const std::size_t toExit = conditionJump(*stmt.condition, Op::JumpIfFalse);
        loopBody(*stmt.body, [&] {
            const std::size_t back = here();
            emitJumpTo(Op::LoopBack, start, &stmt);
            return back;
        });
        patchJump(toExit, here());
        finishLoop();
    }

    void countingLoop(const LoopStmt& stmt) {
        if (stmt.scope) openScope(*stmt.scope);
        if (stmt.initializer) {
            if (stmt.implicitSlot != SlotNames::kNone) {
                const AssignExpr& counter = counterAssignment(*stmt.initializer);
                emitWide(Op::CounterSlot,
                         static_cast<std::uint16_t>(openScope(0).base + stmt.implicitSlot),
                         variable(counter.name, counter.where), &counter);
            }
            statement(*stmt.initializer);
            if (stmt.initializer->kind == StmtKind::VarDecl) {
                const auto& declaration = static_cast<const VarDeclStmt&>(*stmt.initializer);
                if (declaration.place.slot != kGlobalSlot && stmt.scope) {
                    defined_[openScope(0).base + declaration.place.slot] = true;
                }
            }
        }
        const std::size_t start = here();
        std::optional<std::size_t> toExit;
        if (stmt.condition) toExit = conditionJump(*stmt.condition, Op::JumpIfFalse);
        loopBody(*stmt.body, [&] {
            const std::size_t increment = here();
            if (stmt.increment) withTemporaries([&] { effect(*stmt.increment); });
            emitJumpTo(Op::LoopBack, start, &stmt);
            return increment;
        });
        if (toExit) patchJump(*toExit, here());
        finishLoop();
        if (stmt.scope) closeScope();
    }

    void eachLoop(const ForEachStmt& stmt) {
        const std::size_t mark = next_;
        const std::uint16_t walked = temporary();
        temporary(); // the position of the next round
        into(*stmt.collection, walked);
        emit(Op::EachStart, walked, 0, 0, &stmt);
        // The names' registers follow the two of the walk, where EachNext
        // binds them.
        const std::uint16_t names = openScope(stmt.scope);
        const std::size_t next = emitJump(Op::EachNext, walked, &stmt);
        out_->code[next].flags = static_cast<std::uint8_t>(stmt.names.size());
        for (std::size_t i = 0; i < stmt.names.size(); ++i) defined_[names + i] = true;
        loopBody(*stmt.body, [&] {
            const std::size_t back = here();
            emitJumpTo(Op::Jump, next);
            return back;
        });
        patchJump(next, here());
        finishLoop();
        closeScope();
        emit(Op::Clear, walked, 2, 0, nullptr);
        next_ = mark;
    }

    // Compiles a loop's body; `tail` emits what follows it (the increment
    // and the jump back) and gives the continue target.
    template <typename Tail>
    void loopBody(const Stmt& body, Tail&& tail) {
        loops_.emplace_back();
        const std::size_t bodyStart = here();
        statement(body);
        const std::size_t bodyEnd = here();
        const std::size_t continueTarget = tail();
        for (const std::size_t at : loops_.back().continues) patchJump(at, continueTarget);
        pendingExit_ =
            LoopExit{static_cast<std::uint32_t>(bodyStart), static_cast<std::uint32_t>(bodyEnd), 0,
                     static_cast<std::uint32_t>(continueTarget)};
    }

    // Patches the breaks of the innermost loop to here and records its exit.
    void finishLoop() {
        for (const std::size_t at : loops_.back().breaks) patchJump(at, here());
        pendingExit_.breakTarget = static_cast<std::uint32_t>(here());
        out_->loops.push_back(pendingExit_);
        loops_.pop_back();
    }

    void returnStatement(const ReturnStmt& stmt) {
        if (!stmt.value) {
            leavingTries(0, [&] { emit(Op::ReturnNil, 0, 0, 0, &stmt); });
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
        leavingTries(0, [&] { emit(Op::Return, value, 0, 0, &stmt); });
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
        std::size_t loops;  // the loops open around it
        std::size_t scopes; // and the scopes, where its finally block runs
        std::optional<std::size_t> start;
        std::vector<std::pair<std::size_t, std::size_t>> ranges;
    };

    void openTry(const BlockStmt* finallyBlock) {
        tries_.push_back(OpenTry{finallyBlock, loops_.size(), openScopes_.size(), here(), {}});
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
                closed.finallyBlock != nullptr});
        }
    }

    // Emits a way out of the try statements from `from` on, innermost
    // first: each finally block, outside the statements it closes but
    // inside those around them, in the scopes around its try statement
    // (the registers of those inside keep their values), then `leave`
    // itself.
    template <typename Leave>
    void leavingTries(std::size_t from, Leave&& leave) {
        for (std::size_t j = tries_.size(); j > from; --j) {
            if (tries_[j - 1].finallyBlock == nullptr) continue;
            for (std::size_t i = j - 1; i < tries_.size(); ++i) pause(tries_[i]);
            std::vector<OpenTry> left(std::make_move_iterator(tries_.begin() + (j - 1)),
                                      std::make_move_iterator(tries_.end()));
            tries_.resize(j - 1);
            const std::vector<std::int32_t> scopes = openScopes_;
            openScopes_.resize(left.front().scopes);
            block(*left.front().finallyBlock);
            openScopes_ = scopes;
            std::move(left.begin(), left.end(), std::back_inserter(tries_));
        }
        leave();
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
        // The error lands in the catch scope's one register.
        const std::uint16_t caught = openScope(stmt.catchScope, Slots::Filled);
        recordHandlers(closed, caught);
        defined_[caught] = true;
        block(*stmt.catchBlock);
        closeScope();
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
        if (!variable.where.resolved) throw Unsupported{};
        const ResolvedName::Step* first =
            variable.where.steps.empty() ? nullptr : &variable.where.steps.front();
        if (first == nullptr || first->kind != ResolvedName::Kind::Local ||
            first->hops >= openScopes_.size()) {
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

    void into(const Expr& expr, std::uint16_t dest) {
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
        case ExprKind::ElementAssign:
            return assignPart(static_cast<const ElementAssignExpr&>(expr), dest);
        case ExprKind::Html: throw Unsupported{};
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
        const bool globalOnly = reference.inFrame.empty() && reference.outside.steps.empty();
        emitWide(globalOnly ? Op::GetGlobal : Op::GetVariable, dest, index, &expr);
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
        emitWide(Op::SetVariable, value, index, &expr, dest ? 0 : kMoveValue);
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
        if (index > std::numeric_limits<std::uint16_t>::max()) throw Unsupported{};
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
        const Op op = binaryOp(expr.op.kind);
        const std::size_t mark = next_;
        const Operand left = operandBefore(*expr.left, *expr.right);
        if (expr.right->kind == ExprKind::Literal) {
            const std::uint16_t k = constant(static_cast<const LiteralExpr&>(*expr.right).value);
            flagOperands(emit(withConstantRight(op), dest, left.reg, k, &expr.op), left, nullptr);
        } else {
            const Operand right = operand(*expr.right);
            flagOperands(emit(op, dest, left.reg, right.reg, &expr.op), left, &right);
        }
        next_ = mark;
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
        if (expr.arguments.size() > std::numeric_limits<std::uint16_t>::max()) throw Unsupported{};
        for (const ExprPtr& argument : expr.arguments) into(*argument, temporary());
        const auto count = static_cast<std::uint16_t>(expr.arguments.size());
        if (global) {
            emit(Op::CallGlobal, base, count, narrow(*global), &expr);
        } else {
            emit(Op::Call, base, count, 0, &expr);
        }
        if (member) {
            const std::size_t skip = here() - *member - 1;
            if (skip > std::numeric_limits<std::uint16_t>::max()) throw Unsupported{};
            out_->code[*member].c = static_cast<std::uint16_t>(skip);
        }
        next_ = std::max(mark, static_cast<std::size_t>(base) + 1);
        if (base != dest) emit(Op::Move, dest, base, 0, nullptr);
        next_ = mark;
    }

    void array(const ArrayExpr& expr, std::uint16_t dest) {
        const std::size_t mark = next_;
        const auto first = static_cast<std::uint16_t>(next_);
        if (expr.elements.size() > std::numeric_limits<std::uint16_t>::max()) throw Unsupported{};
        for (const ExprPtr& element : expr.elements) into(*element, temporary());
        emit(Op::NewArray, dest, first, static_cast<std::uint16_t>(expr.elements.size()), &expr);
        next_ = mark;
    }

    void object(const ObjectExpr& expr, std::uint16_t dest) {
        const std::size_t mark = next_;
        const auto first = static_cast<std::uint16_t>(next_);
        for (const auto& entry : expr.entries) into(*entry.second, temporary());
        emit(Op::NewObject, dest, first, 0, &expr);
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

    const FuncDeclStmt& function_;
    std::unique_ptr<CompiledFunction> out_ = std::make_unique<CompiledFunction>();
    std::unordered_map<const ScopeShape*, std::vector<std::uint8_t>> declarationKinds_;
    std::vector<std::int32_t> openScopes_;
    std::vector<bool> defined_; // per register: its declaration certainly ran
    std::vector<OpenLoop> loops_;
    std::vector<OpenTry> tries_; // innermost last
    LoopExit pendingExit_{};
    std::size_t next_ = 0;
    std::size_t highWater_ = 0;
    std::size_t statementTemporaries_ = std::numeric_limits<std::size_t>::max();
    bool statementHoldsValues_ = false;
};

} // namespace

std::unique_ptr<const CompiledFunction> compileFunction(const FuncDeclStmt& function) {
    try {
        return FunctionCompiler(function).compile();
    } catch (const Unsupported&) {
        return nullptr;
    }
}

void compileFunctions(StmtList& program) {
    const auto visit = [](auto& self, auto& node, const ChildName&) -> void {
        if constexpr (std::is_same_v<std::remove_cvref_t<decltype(node)>, Stmt>) {
            if (node.kind == StmtKind::FuncDecl) {
                auto& function = static_cast<FuncDeclStmt&>(node);
                function.compiled = compileFunction(function);
            }
        }
        forEachChild(node, [&](auto& child, const ChildName& name) { self(self, child, name); });
    };
    for (StmtPtr& statement : program) visit(visit, *statement, ChildName{});
}

} // namespace halvix
