#pragma once

#include "lang/resolution.hpp"
#include "lang/token.hpp"
#include "lang/value.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace halvix {

struct ScopeShape;

// The operations of compiled code. Operands name registers of the running
// frame (R), constants of the function (K) and variable references (V).
enum class Op : std::uint8_t {
    LoadConstant, // R[a] = K[bx]
    LoadNil,      // R[a] = nil
    Move,         // R[a] = R[b]
    Clear,        // R[a .. a+b) = holes (c = 1) or nil (c = 0)
    GetVariable,  // R[a] = the variable V[bx], found along its places
    SetVariable,  // the variable V[bx] = R[a] (moved with kMoveValue)
    SetGlobal,    // the same for a variable found only among the globals
    Define,       // declares R[a] = R[b] (moved); the site is the declaration
    Declare,      // declares the site's declaration = R[a] (moved): a global, or in the
                  // current heap scope
    CounterSlot,  // R[a] = nil when nothing outside binds the counter V[bx]
    Append,       // `s += piece`: R[a] grows by R[b] in place when it holds text
    AppendShared, // V[c] += R[b] in place when it still holds R[a]'s text
    Negate,       // R[a] = -R[b]
    Not,          // R[a] = !R[b]
    Truth,        // R[a] = truthiness of R[b], as a boolean
    // R[a] = R[b] op R[c]; the site is the operator's token.
    Add,
    Subtract,
    Multiply,
    Divide,
    Remainder,
    Less,
    LessEqual,
    Greater,
    GreaterEqual,
    Equal,
    NotEqual,
    // The same with a constant on the right: R[a] = R[b] op K[c].
    AddK,
    SubtractK,
    MultiplyK,
    DivideK,
    RemainderK,
    LessK,
    LessEqualK,
    GreaterK,
    GreaterEqualK,
    EqualK,
    NotEqualK,
    // A condition and its jump in one: unless R[b] op R[c] (or K[c]) holds,
    // pc += a (always forward).
    TestLess,
    TestLessEqual,
    TestGreater,
    TestGreaterEqual,
    TestEqual,
    TestNotEqual,
    TestLessK,
    TestLessEqualK,
    TestGreaterK,
    TestGreaterEqualK,
    TestEqualK,
    TestNotEqualK,
    Jump,        // pc += sbx
    JumpIfFalse, // if R[a] is falsy: pc += sbx
    JumpIfTrue,  // if R[a] is truthy: pc += sbx
    LoopBack,    // counts a step against the time budget, then pc += sbx
    CheckCallee, // fails unless R[a] is callable, before the arguments run
    CheckGlobal, // the same for the global V[c]: R[a] = it, or nil when constant
    Call,        // R[a] = R[a](R[a+1] .. R[a+b])
    CallGlobal,  // R[a] = (R[a] or the constant global V[c])(R[a+1] .. R[a+b])
    Member,      // R[a] = R[b].name, or a host's method's value, then pc += c
    GetProperty, // R[a] = R[b].name
    GetIndex,    // R[a] = R[b][R[c]]
    NewArray,    // R[a] = [R[b] .. R[b+c])
    NewObject,   // R[a] = { site's keys: R[b] .. }
    EachStart,   // checks R[a] can be walked; R[a+1] = 0
    EachNext,    // binds R[b] (and R[b+1]) to the next round, or pc += sbx
    Return,      // returns R[a]
    ReturnNil,   // returns nil
    ThrowJump,   // a break (a = 1) or continue (a = 0) for a caller's loop
    // Scopes that hold a declaration of a function (or route or test) live
    // on the heap, where what is declared there finds them later.
    OpenBox,    // the scope S[a] opens as a heap scope, the current one
    CloseBox,   // the current heap scope closes
    StoreBoxed, // slot b of the current heap scope = R[a] (moved)
    // Declares the site's parameter = R[a] (moved) in R[b], or in slot b
    // of the current heap scope with kBoxedSlot.
    DefineParameter,
    Closure, // declares the site's function, closing over the current heap scope
    // What a program declares to its host, and what it pulls in.
    DeclareRoute,        // the site's route, at the path R[a]
    DeclareComponent,    // the site's component
    DeclareTest,         // the site's test
    RequireImportLoader, // fails when the host loads no imports
    Import,              // loads and runs the source at the path R[a]
    Html,                // R[a] = the site's html block, rendered here
    // Element assignment, and throw and try statements.
    ReadPart,    // R[a] = the part of V[c] the site's path names, its keys in R[b] on
    CombinePart, // `op=`: R[a] = R[b] op R[a], then R[b] = nil; the site is the operator
    StorePart,   // that part = R[a] (moved), added when missing; R[a] = it with kKeepsPart
    Throw,       // throws R[a] (moved with kReleaseFirst); the site is the throw statement
    Rethrow,     // throws again the error that sent the frame to the finally block c
};

// The form of a binary operation that takes its right operand from the
// constants.
[[nodiscard]] constexpr Op withConstantRight(Op op) {
    return static_cast<Op>(static_cast<int>(op) +
                           (static_cast<int>(Op::AddK) - static_cast<int>(Op::Add)));
}

// The test and jump of a comparison (Less .. NotEqual, or their K forms).
[[nodiscard]] constexpr Op asTest(Op comparison) {
    const bool constantRight = comparison >= Op::LessK;
    const Op first = constantRight ? Op::LessK : Op::Less;
    return static_cast<Op>(static_cast<int>(constantRight ? Op::TestLessK : Op::TestLess) +
                           static_cast<int>(comparison) - static_cast<int>(first));
}

// A binary operation that writes register a (Add .. NotEqualK).
[[nodiscard]] constexpr bool isBinary(Op op) { return op >= Op::Add && op <= Op::NotEqualK; }

[[nodiscard]] constexpr bool isTest(Op op) { return op >= Op::TestLess && op <= Op::TestNotEqualK; }

// A binary operation or test whose right operand is a constant.
[[nodiscard]] constexpr bool takesConstantRight(Op op) {
    return (op >= Op::AddK && op <= Op::NotEqualK) ||
           (op >= Op::TestLessK && op <= Op::TestNotEqualK);
}

// One instruction: an operation and up to three operands, or one wide
// operand made of b and c.
struct Instruction {
    Op op;
    std::uint8_t flags = 0;
    std::uint16_t a = 0;
    std::uint16_t b = 0;
    std::uint16_t c = 0;

    [[nodiscard]] std::uint32_t bx() const { return b | std::uint32_t{c} << 16; }
    // A jump's distance from the next instruction.
    [[nodiscard]] std::int32_t sbx() const { return static_cast<std::int32_t>(bx()); }
    void setBx(std::uint32_t wide) {
        b = static_cast<std::uint16_t>(wide);
        c = static_cast<std::uint16_t>(wide >> 16);
    }
};
static_assert(sizeof(Instruction) == 8);

// Flags: an operand register that may hold a hole (a local whose
// declaration has not run), whose variable is then found further out.
inline constexpr std::uint8_t kMayBeHoleB = 1;
inline constexpr std::uint8_t kMayBeHoleC = 2;
// Define: the name may clash with a call value the host sets.
inline constexpr std::uint8_t kClashesWithCallValue = 4;
// SetVariable: nothing reads the value afterwards; it is moved.
inline constexpr std::uint8_t kMoveValue = 8;
// CounterSlot: the counter is slot a of the current heap scope.
inline constexpr std::uint8_t kBoxedSlot = 16;
// Return at the top level: the run ends, and fails as a return outside a
// function.
inline constexpr std::uint8_t kStrayReturn = 32;
// The instruction reads a temporary for the last time: its first or second
// register operand is released after it (a jump's is a). Move and
// SetVariable say so with kMoveValue.
inline constexpr std::uint8_t kReleaseFirst = 64;
inline constexpr std::uint8_t kReleaseSecond = 128;
// StorePart: the expression's value, the stored part, is read afterwards
// (the bit CounterSlot reads as kBoxedSlot).
inline constexpr std::uint8_t kKeepsPart = 16;
// GetVariable: the variable's first place is a scope outside the frame or
// a global, which its binding may be read in place of (no register or call
// value comes before it, and the name is resolved).
inline constexpr std::uint8_t kOutsideFirst = 16;

// Where a variable reference finds its binding: registers of the frame and
// call values, innermost first, then the places outside the function,
// reached from its closure as the tree of scopes there stands.
struct VariableRef {
    struct Candidate {
        bool isCallValue;
        bool isConst;
        std::uint16_t index; // a register, or an index into the call values
    };
    const Token* name;
    std::vector<Candidate> inFrame;
    ResolvedName outside;
};

// An operand flagged kMayBeHoleB or kMayBeHoleC: the variable it reads.
struct HoleOperand {
    std::uint32_t key; // pc * 2, plus 1 for operand c
    std::uint32_t variable;
};

// A scope of the frame, by its shape: what host code sees, by name, as the
// current scope while compiled code calls it.
struct FrameScope {
    const ScopeShape* shape;
    std::uint16_t base;
    std::int32_t parent;             // index into CompiledFunction::scopes, or -1
    std::vector<bool> constantSlots; // declared with const (or as a function)
    bool boxed = false;              // a heap scope (see Op::OpenBox), not registers
};

// A loop of the function: a break or continue thrown out of a call made
// inside its body lands here.
struct LoopExit {
    std::uint32_t bodyStart;
    std::uint32_t bodyEnd; // exclusive
    std::uint32_t breakTarget;
    std::uint32_t continueTarget;
    std::uint32_t boxDepth; // heap scopes open around the body
};

// A range of a try statement's code (its finally blocks compiled on the
// ways out of it split the range): an error raised by an instruction in
// [start, end) goes on at target. A catch takes language errors other than
// the uncatchable ones, made the value of its register `slot`; a finally
// takes any error but those, and keeps it in the frame's pending slot
// `slot` for Rethrow. A break or continue thrown out of a call runs a
// finally too when the try is inside the loop it lands in: when the loops
// around the try (`loops`) are as many as those around the instruction.
struct TryHandler {
    std::uint32_t start;
    std::uint32_t end; // exclusive
    std::uint32_t target;
    std::uint16_t slot;
    std::uint16_t loops;
    std::uint16_t boxDepth; // heap scopes open around the try statement
    bool isFinally;
};

// One function body, compiled. Its sites give each instruction the node it
// came from, for errors and the slow paths.
struct CompiledFunction {
    std::vector<Instruction> code;
    std::vector<const void*> sites;
    std::vector<std::int32_t> scopeAt; // the innermost FrameScope at each instruction
    std::vector<Value> constants;
    std::vector<VariableRef> variables;
    std::vector<HoleOperand> holeOperands; // by key
    std::vector<FrameScope> scopes;
    std::vector<LoopExit> loops;      // innermost first for nested loops
    std::vector<TryHandler> handlers; // innermost first for nested try statements
    std::uint16_t finallyCount = 0;   // the pending slots a frame may need
    std::uint16_t registerCount = 0;
    std::uint16_t parameterCount = 0;
    // An expression that only reads a variable and members of it (most of
    // a template's): run without a frame, as its code would run it.
    struct NamePath {
        std::uint32_t variable;
        std::vector<const Token*> members;
    };
    std::optional<NamePath> namePath;
};

} // namespace halvix
