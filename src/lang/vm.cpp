// The virtual machine that runs compiled code. Frames are windows of
// registers on a value stack of this thread's; a call of a script function
// pushes a frame and goes on in the same loop, so script recursion uses no
// native stack. Host functions are called with their arguments moved into
// a list.
#include "base/utf8.hpp"
#include "lang/errors.hpp"
#include "lang/expression_checks.hpp"
#include "lang/interpreter.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <span>

namespace halvix {
namespace {

// How deep compiled calls may nest on one thread, in registers and in
// frames; past either, a call fails with "Maximum call depth exceeded.".
// Real recursion stays far below it, yet a runaway one touches at most
// 8 MB of registers, which the thread keeps. The stack's memory is
// reserved once and touched only as deep as calls go.
constexpr std::size_t kMaxStackValues = std::size_t{1} << 19;
constexpr std::size_t kMaxFrames = std::size_t{1} << 16;

struct Frame {
    const CompiledFunction* code;
    Environment* closure;  // the scope the function was declared in
    Environment* scope;    // the innermost heap scope open, or the closure
    const Instruction* pc; // the next instruction
    std::size_t base;      // of R[0] on the value stack
    std::size_t boxBase;   // of its heap scopes on the stack of them
    std::uint16_t result;  // the caller's register that receives the result
    // The errors its finally blocks run for, by pending slot; made on the
    // first such error.
    std::vector<std::exception_ptr> pending;
};

struct ValueStack {
    ValueStack() {
        values.reserve(kMaxStackValues);
        frames.reserve(kMaxFrames);
    }
    // Registers up to `end`; those above the innermost frame are holes, as
    // a frame's locals start.
    void growTo(std::size_t end) {
        const std::size_t before = values.size();
        if (end <= before) return;
        values.resize(end);
        for (std::size_t i = before; i < end; ++i) values[i].setHole();
    }

    // Never reallocated, so registers and frames stay where they are while
    // the host runs code that pushes more.
    std::vector<Value> values;
    std::vector<Frame> frames;
    std::vector<EnvironmentPtr> boxes; // the heap scopes open in the frames
    std::size_t top = 0;               // the first value above the innermost frame
};

ValueStack& threadStack() {
    thread_local ValueStack stack;
    return stack;
}

using std::int64_t;

template <typename Node>
const Node& siteOf(const CompiledFunction& code, const Instruction* at) {
    return *static_cast<const Node*>(code.sites[static_cast<std::size_t>(at - code.code.data())]);
}

} // namespace

// One run of compiled code entered from the host: the frames it pushes
// above those of the runs it is nested in.
class VirtualMachine {
public:
    VirtualMachine(Interpreter& interpreter, ValueStack& stack)
        : interpreter_(interpreter), stack_(stack), entryFrames_(stack.frames.size()),
          entryTop_(stack.top) {}

    Value run(Environment& closure, const CompiledFunction& code, std::span<Value> arguments,
              const SourceSpan& callSite) {
        Value* registers = openFrame(closure, code, entryTop_, 0, callSite);
        for (std::size_t i = 0; i < arguments.size(); ++i) registers[i] = std::move(arguments[i]);
        try {
            return loop();
        } catch (...) {
            unwindTo(entryFrames_);
            throw;
        }
    }

private:
    // A break or continue thrown out of a call lands in the innermost loop
    // running in a frame of this run, an error in the innermost try
    // statement that takes it; or they leave the run.
    Value loop() {
        for (;;) {
            try {
                return execute();
            } catch (const UncatchableError&) {
                throw;
            } catch (const BreakSignal& signal) {
                if (!land(true, signal.span)) throw;
            } catch (const ContinueSignal& signal) {
                if (!land(false, signal.span)) throw;
            } catch (const HalvixError& error) {
                if (!handle(&error)) throw;
            } catch (...) {
                if (!handle(nullptr)) throw;
            }
        }
    }

    Value* openFrame(Environment& closure, const CompiledFunction& code, std::size_t base,
                     std::uint16_t result, const SourceSpan& callSite) {
        const std::size_t end = base + code.registerCount;
        if (end > kMaxStackValues || stack_.frames.size() >= kMaxFrames) {
            throw UncatchableError("Maximum call depth exceeded.", callSite);
        }
        stack_.growTo(end);
        Value* registers = stack_.values.data() + base;
        // The registers above the stack's top are holes already; those the
        // caller still holds (above the arguments) are made holes here.
        for (std::size_t i = base + code.parameterCount; i < std::min(end, stack_.top); ++i) {
            stack_.values[i].setHole();
        }
        stack_.frames.push_back(Frame{
            &code, &closure, &closure, code.code.data(), base, stack_.boxes.size(), result, {}});
        stack_.top = end;
        return registers;
    }

    // Drops the innermost frame's registers (holes again, for the next
    // frame there) and makes its caller innermost.
    void closeFrame() {
        const Frame& frame = stack_.frames.back();
        Value* registers = stack_.values.data() + frame.base;
        for (std::size_t i = 0; i < frame.code->registerCount; ++i) registers[i].setHole();
        if (stack_.boxes.size() > frame.boxBase) stack_.boxes.resize(frame.boxBase);
        stack_.frames.pop_back();
        stack_.top =
            stack_.frames.size() > entryFrames_ ? frameEnd(stack_.frames.back()) : entryTop_;
    }

    static std::size_t frameEnd(const Frame& frame) {
        return frame.base + frame.code->registerCount;
    }

    void unwindTo(std::size_t frames) {
        while (stack_.frames.size() > frames) closeFrame();
    }

    static std::uint32_t inProgress(const Frame& frame) {
        return static_cast<std::uint32_t>(frame.pc - frame.code->code.data() - 1);
    }

    // Finds, from the innermost frame out, a loop whose body holds the
    // instruction in progress, and goes on at its break or continue target;
    // or at the finally block of a try statement inside that loop first.
    bool land(bool isBreak, const SourceSpan& span) {
        for (std::size_t depth = stack_.frames.size(); depth > entryFrames_; --depth) {
            Frame& frame = stack_.frames[depth - 1];
            const std::uint32_t at = inProgress(frame);
            const LoopExit* innermost = nullptr;
            std::size_t around = 0;
            for (const LoopExit& exit : frame.code->loops) {
                if (at < exit.bodyStart || at >= exit.bodyEnd) continue;
                if (innermost == nullptr) innermost = &exit;
                ++around;
            }
            const TryHandler* finally = handlerAt(frame, at, false);
            if (finally != nullptr && finally->loops >= around) {
                unwindTo(depth);
                closeBoxesTo(frame, finally->boxDepth);
                enterFinally(frame, *finally,
                             isBreak ? std::make_exception_ptr(BreakSignal{span})
                                     : std::make_exception_ptr(ContinueSignal{span}));
                return true;
            }
            if (innermost == nullptr) continue;
            unwindTo(depth);
            closeBoxesTo(frame, innermost->boxDepth);
            frame.pc = frame.code->code.data() +
                       (isBreak ? innermost->breakTarget : innermost->continueTarget);
            return true;
        }
        return false;
    }

    void openBox(Frame& frame, const ScopeShape& shape) {
        stack_.boxes.push_back(Environment::borrowing(*frame.scope, shape));
        frame.scope = stack_.boxes.back().get();
    }

    void closeBox(Frame& frame) {
        frame.scope = frame.scope->enclosing();
        stack_.boxes.pop_back();
    }

    void closeBoxesTo(Frame& frame, std::size_t depth) {
        while (stack_.boxes.size() > frame.boxBase + depth) closeBox(frame);
    }

    // Declares in the current heap scope, or a global.
    void declare(const Frame& frame, const Token& name, const Declaration& place, Value value,
                 bool isConst) {
        interpreter_.declare(name, place, std::move(value), isConst, *frame.scope);
    }

    // The function of a declaration, over the current heap scope, which it
    // now holds.
    void declareFunction(const Frame& frame, const FuncDeclStmt& declaration) {
        interpreter_.environments_.track(*frame.scope);
        Value function(makeRef<HalvixFunction>(declaration, EnvironmentPtr(frame.scope)));
        declare(frame, declaration.name, declaration.place, std::move(function), true);
    }

    // Releases the temporaries the instruction read for the last time
    // (never its own result).
    static void release(const Instruction* at, Value* registers) {
        if ((at->flags & kReleaseFirst) != 0 && at->b != at->a) registers[at->b].setNil();
        if ((at->flags & kReleaseSecond) != 0 && at->c != at->a) registers[at->c].setNil();
    }

    // The same for a test, whose a is a distance, not a register.
    static void releaseTested(const Instruction* at, Value* registers) {
        if ((at->flags & kReleaseFirst) != 0) registers[at->b].setNil();
        if ((at->flags & kReleaseSecond) != 0) registers[at->c].setNil();
    }

    // A global a script may assign where it is: the cached slot of an
    // image that is not frozen; null sends the write the long way.
    Binding* writableGlobal(const VariableRef& ref) {
        Environment& globals = *interpreter_.globals_;
        const std::uint32_t slot = ref.outside.global.slotIn(globals.globalId());
        if (slot == SlotNames::kNone || globals.isFrozen()) return nullptr;
        Binding& binding = globals.slot(slot);
        return binding.defined && !binding.isConst ? &binding : nullptr;
    }

    // The innermost try statement whose code holds `at` and that takes the
    // error: any catch or finally for a language error, else a finally.
    static const TryHandler* handlerAt(const Frame& frame, std::uint32_t at, bool isLanguageError) {
        for (const TryHandler& handler : frame.code->handlers) {
            if (at >= handler.start && at < handler.end && (handler.isFinally || isLanguageError)) {
                return &handler;
            }
        }
        return nullptr;
    }

    // Goes on, from the innermost frame out, at the try statement that
    // takes the error in progress (`error` when it is a language error).
    bool handle(const HalvixError* error) {
        for (std::size_t depth = stack_.frames.size(); depth > entryFrames_; --depth) {
            Frame& frame = stack_.frames[depth - 1];
            const TryHandler* handler = handlerAt(frame, inProgress(frame), error != nullptr);
            if (handler == nullptr) continue;
            unwindTo(depth);
            closeBoxesTo(frame, handler->boxDepth);
            if (handler->isFinally) {
                enterFinally(frame, *handler, std::current_exception());
            } else {
                stack_.values[frame.base + handler->slot] = interpreter_.caughtError(*error);
                frame.pc = frame.code->code.data() + handler->target;
            }
            return true;
        }
        return false;
    }

    static void enterFinally(Frame& frame, const TryHandler& handler, std::exception_ptr error) {
        if (frame.pending.empty()) frame.pending.resize(frame.code->finallyCount);
        frame.pending[handler.slot] = std::move(error);
        frame.pc = frame.code->code.data() + handler.target;
    }

    // The variable a flagged operand stands for, read further out.
    Value holeRead(const Frame& frame, const Instruction* at, bool operandC) {
        const CompiledFunction& code = *frame.code;
        const auto key =
            static_cast<std::uint32_t>((at - code.code.data()) * 2 + (operandC ? 1 : 0));
        const auto found = std::lower_bound(
            code.holeOperands.begin(), code.holeOperands.end(), key,
            [](const HoleOperand& operand, std::uint32_t wanted) { return operand.key < wanted; });
        return read(frame, code.variables[found->variable]);
    }

    // The binding a reference finds, or null when nothing binds it.
    struct Place {
        Value* value = nullptr;
        bool isConst = false;
    };

    template <Interpreter::Access access>
    Place locate(const Frame& frame, const VariableRef& ref) {
        Value* registers = stack_.values.data() + frame.base;
        for (const VariableRef::Candidate& candidate : ref.inFrame) {
            if (candidate.isCallValue) {
                Binding& value = interpreter_.callValues_[candidate.index];
                if (value.defined) return {&value.value, true};
            } else if (!registers[candidate.index].isHole()) {
                return {&registers[candidate.index], candidate.isConst};
            }
        }
        Binding* binding = interpreter_.findFrom<access>(ref.outside, *ref.name, frame.scope);
        if (binding == nullptr) return {};
        return {&binding->value, binding->isConst};
    }

    Value read(const Frame& frame, const VariableRef& ref) {
        const Place place = locate<Interpreter::Access::Read>(frame, ref);
        if (place.value == nullptr) return Interpreter::nilLiteralOr(*ref.name).value;
        return *place.value;
    }

    // The value an assignment writes: an undefined or constant name throws.
    Value& assignable(const Frame& frame, const VariableRef& ref) {
        const Place place = locate<Interpreter::Access::Write>(frame, ref);
        if (place.value == nullptr) throwUndefinedVariable(*ref.name);
        if (place.isConst) throwConstantReassigned(*ref.name);
        return *place.value;
    }

    void assign(const Frame& frame, const VariableRef& ref, Value value) {
        assignable(frame, ref) = std::move(value);
    }

    // `s += piece` on a variable whose text was read into `read`: appended
    // where it is when the variable still holds that text.
    void appendShared(const Frame& frame, const VariableRef& ref, Value& read, const Value& piece,
                      const Token& op) {
        const Place place = locate<Interpreter::Access::Write>(frame, ref);
        if (place.value != nullptr && !place.isConst && place.value->sharesStringWith(read)) {
            read = Value();
            Interpreter::appendPiece(*place.value, piece, op);
            return;
        }
        assign(frame, ref, Interpreter::combined(read, piece, op));
    }

    Value binarySlow(const Frame& frame, const Instruction* at, const Value& left,
                     const Value& right) {
        const Token& op = siteOf<Token>(*frame.code, at);
        if ((at->flags & kMayBeHoleB) != 0 && left.isHole()) {
            return binarySlow(frame, at, holeRead(frame, at, false), right);
        }
        if ((at->flags & kMayBeHoleC) != 0 && right.isHole()) {
            return binarySlow(frame, at, left, holeRead(frame, at, true));
        }
        return Interpreter::combined(left, right, op);
    }

    void call(Frame& frame, const Instruction* at, Callable& function);
    void callGlobal(Frame& frame, const Instruction* at, Value* registers);
    void checkGlobal(const Frame& frame, const Instruction* at, Value* registers);
    static Callable& callee(const Frame& frame, const Instruction* at, const Value* registers);
    Value execute();
    Value dispatch(Frame*& frame, const Instruction*& pc);
    void readPart(const Frame& frame, const Instruction* at, Value* registers);
    void storePart(const Frame& frame, const Instruction* at, Value* registers);
    void startWalk(const Frame& frame, const Instruction* at, Value* registers);
    bool nextRound(const Frame& frame, const Instruction* at, Value* registers);
    bool member(const Frame& frame, const Instruction* at, Value* registers);

    Interpreter& interpreter_;
    ValueStack& stack_;
    std::size_t entryFrames_;
    std::size_t entryTop_;

public:
    // A return at the top level that ended the run, or null.
    const SourceSpan* strayReturn = nullptr;
};

// Marks the frame as the host's caller, so currentEnvironment() can show
// its variables, until the call returns.
class CompiledCaller {
public:
    CompiledCaller(Interpreter& interpreter, std::size_t frame)
        : interpreter_(interpreter), previous_(std::exchange(interpreter.compiledCaller_, frame)),
          previousScope_(std::exchange(interpreter.compiledCallerScope_, nullptr)) {}
    ~CompiledCaller() {
        interpreter_.compiledCaller_ = previous_;
        interpreter_.compiledCallerScope_ = std::move(previousScope_);
    }
    CompiledCaller(const CompiledCaller&) = delete;
    CompiledCaller& operator=(const CompiledCaller&) = delete;

private:
    Interpreter& interpreter_;
    std::size_t previous_;
    EnvironmentPtr previousScope_; // an outer caller's, which its host code may still use
};

// What compiled code runs from here on is no caller's of the host.
class NoCompiledCaller {
public:
    explicit NoCompiledCaller(Interpreter& interpreter)
        : interpreter_(interpreter),
          previous_(std::exchange(interpreter.compiledCaller_, Interpreter::kNoCompiledCaller)) {}
    ~NoCompiledCaller() { interpreter_.compiledCaller_ = previous_; }
    NoCompiledCaller(const NoCompiledCaller&) = delete;
    NoCompiledCaller& operator=(const NoCompiledCaller&) = delete;

private:
    Interpreter& interpreter_;
    std::size_t previous_;
};

// Calls `function` with the arguments above register a: a script function
// in a new frame, which the loop then runs; a host function here. The
// callee stays alive in register a, or in a constant global.
[[gnu::always_inline]] inline void VirtualMachine::call(Frame& frame, const Instruction* at,
                                                        Callable& function) {
    const SourceSpan& callSite = siteOf<CallExpr>(*frame.code, at).paren.span;
    if (HalvixFunction* script = function.asScriptFunction()) {
        const std::size_t parameters = script->declaration().params.size();
        if (parameters != at->b) requireArity(parameters, at->b, callSite);
        interpreter_.step(callSite);
        openFrame(*script->closure(), *script->declaration().compiled, frame.base + at->a + 1,
                  at->a, callSite);
        return;
    }
    requireArity(function.arity(), at->b, callSite);
    Value* registers = stack_.values.data() + frame.base;
    Interpreter::ArgumentBuffer buffer(interpreter_);
    std::vector<Value>& arguments = buffer.values();
    for (std::uint16_t i = 1; i <= at->b; ++i) arguments.push_back(std::move(registers[at->a + i]));
    requireStackForCall(callSite);
    const CompiledCaller caller(interpreter_, stack_.frames.size() - 1);
    registers[at->a] = function.call(interpreter_, arguments, callSite);
}

// A global that no later declaration can replace (a library function's
// can be) keeps its function alive through the call: register a names it
// without counting it. Any other callee is copied there.
void VirtualMachine::checkGlobal(const Frame& frame, const Instruction* at, Value* registers) {
    const Binding* global = interpreter_.direct(frame.code->variables[at->c].outside, nullptr);
    if (global != nullptr && global->isConst && !global->replaceable &&
        global->value.isCallable()) {
        registers[at->a].setBorrowedCallee(global->value.asCallable().get());
        return;
    }
    registers[at->a] = read(frame, frame.code->variables[at->c]);
    (void)callee(frame, at, registers);
}

void VirtualMachine::callGlobal(Frame& frame, const Instruction* at, Value* registers) {
    if (Callable* borrowed = registers[at->a].borrowedCallee()) {
        call(frame, at, *borrowed);
        return;
    }
    call(frame, at, *registers[at->a].asCallable());
}

Callable& VirtualMachine::callee(const Frame& frame, const Instruction* at,
                                 const Value* registers) {
    const Value& value = registers[at->a];
    if (!value.isCallable()) {
        throw RuntimeError(kindMismatch("Function call", " requires a callable value, got ", value),
                           siteOf<CallExpr>(*frame.code, at).paren.span);
    }
    return *value.asCallable();
}

// The callee of `object.name(...)`; true when a host's method of a marked
// object gave the call's value instead, and the call is skipped.
bool VirtualMachine::member(const Frame& frame, const Instruction* at, Value* registers) {
    const CallExpr& site = siteOf<CallExpr>(*frame.code, at);
    const Token& name = static_cast<const GetExpr&>(*site.callee).name;
    const Value& object = registers[at->b];
    if (interpreter_.markedMethods_) {
        if (const auto* method = interpreter_.markedMethodOf(object, name.lexeme)) {
            registers[at->a] = interpreter_.callMarkedMethod(*method, object, site, name.span);
            return true;
        }
    }
    const CompiledCaller caller(interpreter_, stack_.frames.size() - 1);
    registers[at->a] = interpreter_.readMember(propertyOf(object, name), name.span);
    return false;
}

void VirtualMachine::readPart(const Frame& frame, const Instruction* at, Value* registers) {
    const auto& expr = siteOf<ElementAssignExpr>(*frame.code, at);
    Value& variable = assignable(frame, frame.code->variables[at->c]);
    const CompiledCaller caller(interpreter_, stack_.frames.size() - 1);
    registers[at->a] = interpreter_.readPart(variable, expr, registers + at->b);
}

void VirtualMachine::storePart(const Frame& frame, const Instruction* at, Value* registers) {
    const auto& expr = siteOf<ElementAssignExpr>(*frame.code, at);
    Value& variable = assignable(frame, frame.code->variables[at->c]);
    Value& part =
        Interpreter::storePart(variable, expr, registers + at->b, std::move(registers[at->a]));
    if ((at->flags & kKeepsPart) != 0) registers[at->a] = part;
}

void VirtualMachine::startWalk(const Frame& frame, const Instruction* at, Value* registers) {
    const auto& stmt = siteOf<ForEachStmt>(*frame.code, at);
    const Value& collection = registers[at->a];
    const bool pairs = stmt.names.size() == 2;
    if (!collection.isObject() && pairs) {
        throw RuntimeError("loop (key, value in ...) needs an object, got " +
                               std::string(collection.typeName()) + ".",
                           stmt.collection->span);
    }
    if (!collection.isObject() && !collection.isArray() && !collection.isString()) {
        throw RuntimeError("loop (... in ...) needs an array, object or string, got " +
                               std::string(collection.typeName()) + ".",
                           stmt.collection->span);
    }
    registers[at->a + 1] = 0;
}

// Binds the names to the next round's values; false when there is none.
bool VirtualMachine::nextRound(const Frame& frame, const Instruction* at, Value* registers) {
    const Value& collection = registers[at->a];
    const auto position = static_cast<std::size_t>(registers[at->a + 1].asInteger());
    Value* names = registers + at->a + 2;
    std::size_t next = position + 1;
    if (collection.isObject()) {
        const Object& members = *collection.asObject();
        if (position >= members.size()) return false;
        const auto& [key, value] = *(members.begin() + static_cast<std::ptrdiff_t>(position));
        names[0] = key;
        if (at->flags == 2) names[1] = value;
    } else if (collection.isArray()) {
        const Array& elements = *collection.asArray();
        if (position >= elements.size()) return false;
        names[0] = elements[position];
    } else {
        const std::string_view text = collection.asString();
        if (position >= text.size()) return false;
        const std::size_t length = utf8CharacterLength(text, position);
        names[0] = text.substr(position, length);
        next = position + length;
    }
    interpreter_.step(siteOf<ForEachStmt>(*frame.code, at).span);
    registers[at->a + 1] = static_cast<int64_t>(next);
    return true;
}

// Runs the innermost frame on; an error leaves the frame at the
// instruction that raised it, where a try statement may take it.
Value VirtualMachine::execute() {
    Frame* frame = &stack_.frames.back();
    const Instruction* pc = frame->pc;
    try {
        return dispatch(frame, pc);
    } catch (...) {
        // Unless it left the frame (a jump for a caller's loop).
        if (stack_.frames.size() > entryFrames_ && frame == &stack_.frames.back()) frame->pc = pc;
        throw;
    }
}

[[gnu::always_inline]] inline Value VirtualMachine::dispatch(Frame*& frame,
                                                             const Instruction*& pc) {
    Value* R = stack_.values.data() + frame->base;
    const Value* K = frame->code->constants.data();

    // After a call pushed or popped a frame.
    const auto enter = [&] {
        frame = &stack_.frames.back();
        pc = frame->pc;
        R = stack_.values.data() + frame->base;
        K = frame->code->constants.data();
    };

// Two integers take the fast path, `INTEGERS` with a and b, and two floats
// `FLOATS` with x and y; anything else (mixed numbers, strings, a division
// by zero, holes) the operator's full rules.
#define HALVIX_BINARY(NAME, RIGHT, INTEGERS, FLOATS)                                               \
    case Op::NAME: {                                                                               \
        const Value& left = R[at->b];                                                              \
        const Value& right = RIGHT;                                                                \
        if (left.isInteger() && right.isInteger()) {                                               \
            const int64_t a = left.asInteger();                                                    \
            const int64_t b = right.asInteger();                                                   \
            INTEGERS;                                                                              \
        } else if (left.isFloat() && right.isFloat()) {                                            \
            const double x = left.asFloat();                                                       \
            const double y = right.asFloat();                                                      \
            FLOATS;                                                                                \
        } else {                                                                                   \
            R[at->a] = binarySlow(*frame, at, left, right);                                        \
            release(at, R);                                                                        \
        }                                                                                          \
        break;                                                                                     \
    }
#define HALVIX_BINARY_PAIR(NAME, INTEGERS, FLOATS)                                                 \
    HALVIX_BINARY(NAME, R[at->c], INTEGERS, FLOATS)                                                \
    HALVIX_BINARY(NAME##K, K[at->c], INTEGERS, FLOATS)
// A comparison whose jump is taken unless it holds.
#define HALVIX_TEST(NAME, RIGHT, COMPARE)                                                          \
    case Op::NAME: {                                                                               \
        const Value& left = R[at->b];                                                              \
        const Value& right = RIGHT;                                                                \
        bool holds = false;                                                                        \
        if (left.isInteger() && right.isInteger()) {                                               \
            holds = left.asInteger() COMPARE right.asInteger();                                    \
        } else if (left.isFloat() && right.isFloat()) {                                            \
            holds = left.asFloat() COMPARE right.asFloat();                                        \
        } else {                                                                                   \
            holds = binarySlow(*frame, at, left, right).isTruthy();                                \
            releaseTested(at, R);                                                                  \
        }                                                                                          \
        if (!holds) pc += at->a;                                                                   \
        break;                                                                                     \
    }
#define HALVIX_TEST_PAIR(NAME, COMPARE)                                                            \
    HALVIX_TEST(Test##NAME, R[at->c], COMPARE)                                                     \
    HALVIX_TEST(Test##NAME##K, K[at->c], COMPARE)

    for (;;) {
        const Instruction* at = pc++;
        switch (at->op) {
        case Op::LoadConstant: R[at->a] = K[at->bx()]; break;
        case Op::LoadNil: R[at->a].setNil(); break;
        case Op::Move:
            if ((at->flags & kMayBeHoleB) != 0 && R[at->b].isHole()) {
                R[at->a] = holeRead(*frame, at, false);
            } else if ((at->flags & kMoveValue) != 0) {
                R[at->a] = std::move(R[at->b]);
            } else {
                R[at->a] = R[at->b];
            }
            break;
        case Op::Clear: {
            const Value cleared = at->c != 0 ? Value::hole() : Value();
            for (std::uint16_t i = 0; i < at->b; ++i) R[at->a + i] = cleared;
            break;
        }
        case Op::GetVariable: {
            // Most are a global, through its cached slot, or a variable of a
            // heap scope around the function, read where it is.
            const VariableRef& ref = frame->code->variables[at->bx()];
            const Binding* outer = (at->flags & kOutsideFirst) != 0
                                       ? interpreter_.direct(ref.outside, frame->scope)
                                       : nullptr;
            if (outer != nullptr) {
                R[at->a] = outer->value;
            } else {
                R[at->a] = read(*frame, ref);
            }
            break;
        }
        case Op::SetGlobal: {
            if (Binding* global = writableGlobal(frame->code->variables[at->bx()])) {
                if ((at->flags & kMoveValue) != 0) {
                    global->value = std::move(R[at->a]);
                } else {
                    global->value = R[at->a];
                }
                break;
            }
            [[fallthrough]];
        }
        case Op::SetVariable:
            if ((at->flags & kMoveValue) != 0) {
                assign(*frame, frame->code->variables[at->bx()], std::move(R[at->a]));
            } else {
                assign(*frame, frame->code->variables[at->bx()], R[at->a]);
            }
            break;
        case Op::Define: {
            const auto& declaration = siteOf<VarDeclStmt>(*frame->code, at);
            if ((at->flags & kClashesWithCallValue) != 0) {
                interpreter_.rejectCallValueClash(declaration.name);
            }
            if (!R[at->a].isHole()) {
                throwAlreadyDefined(declaration.name.lexeme, declaration.name.span);
            }
            R[at->a] = std::move(R[at->b]);
            break;
        }
        case Op::Declare: {
            const auto& declaration = siteOf<VarDeclStmt>(*frame->code, at);
            declare(*frame, declaration.name, declaration.place, std::move(R[at->a]),
                    declaration.isConst);
            break;
        }
        case Op::OpenBox: openBox(*frame, *frame->code->scopes[at->a].shape); break;
        case Op::CloseBox: closeBox(*frame); break;
        case Op::DefineParameter: {
            const Token& name = siteOf<Token>(*frame->code, at);
            if ((at->flags & kClashesWithCallValue) != 0) interpreter_.rejectCallValueClash(name);
            if ((at->flags & kBoxedSlot) != 0) {
                frame->scope->defineSlot(at->b, std::move(R[at->a]), false, name.span);
            } else {
                if (!R[at->b].isHole()) throwAlreadyDefined(name.lexeme, name.span);
                R[at->b] = std::move(R[at->a]);
            }
            break;
        }
        case Op::StoreBoxed: {
            Binding& binding = frame->scope->slot(at->b);
            binding.value = std::move(R[at->a]);
            binding.defined = true;
            break;
        }
        case Op::Closure: declareFunction(*frame, siteOf<FuncDeclStmt>(*frame->code, at)); break;
        case Op::DeclareRoute:
            interpreter_.declareRoute(siteOf<RouteDeclStmt>(*frame->code, at), R[at->a],
                                      *frame->scope);
            break;
        case Op::DeclareComponent:
            interpreter_.declareComponent(siteOf<ComponentDeclStmt>(*frame->code, at));
            break;
        case Op::DeclareTest:
            interpreter_.declareTest(siteOf<TestDeclStmt>(*frame->code, at), *frame->scope);
            break;
        case Op::RequireImportLoader:
            interpreter_.requireImportLoader(siteOf<ImportStmt>(*frame->code, at));
            break;
        case Op::Import:
            frame->pc = pc;
            interpreter_.importFrom(siteOf<ImportStmt>(*frame->code, at), R[at->a]);
            break;
        case Op::Html: {
            frame->pc = pc;
            const auto& expr = siteOf<HtmlExpr>(*frame->code, at);
            const CompiledCaller caller(interpreter_, stack_.frames.size() - 1);
            R[at->a] = Value::markup(
                interpreter_.renderInlineTemplate(expr.source, expr.span, expr.origin));
            break;
        }
        case Op::CounterSlot: {
            const VariableRef& counter = frame->code->variables[at->bx()];
            if (locate<Interpreter::Access::Read>(*frame, counter).value != nullptr) break;
            if ((at->flags & kBoxedSlot) != 0) {
                frame->scope->defineSlot(at->a, Value(), false, counter.name->span);
            } else {
                R[at->a].setNil();
            }
            break;
        }
        case Op::Append: {
            const Token& op = siteOf<Token>(*frame->code, at);
            if (R[at->a].isString()) {
                Interpreter::appendPiece(R[at->a], R[at->b], op);
            } else {
                R[at->a] = Interpreter::combined(R[at->a], R[at->b], op);
            }
            if ((at->flags & kReleaseFirst) != 0) R[at->b].setNil();
            break;
        }
        case Op::AppendShared:
            appendShared(*frame, frame->code->variables[at->c], R[at->a], R[at->b],
                         siteOf<Token>(*frame->code, at));
            if ((at->flags & kReleaseFirst) != 0) R[at->a].setNil();
            if ((at->flags & kReleaseSecond) != 0) R[at->b].setNil();
            break;
        case Op::Negate:
            if (R[at->b].isInteger()) {
                R[at->a].setInteger(wrappingSubtract(0, R[at->b].asInteger()));
            } else {
                R[at->a] = negated(R[at->b], siteOf<Token>(*frame->code, at));
                release(at, R);
            }
            break;
        case Op::Not:
            R[at->a].setBoolean(!R[at->b].isTruthy());
            release(at, R);
            break;
        case Op::Truth:
            R[at->a].setBoolean(R[at->b].isTruthy());
            release(at, R);
            break;
            HALVIX_BINARY_PAIR(Add, R[at->a].setInteger(wrappingAdd(a, b)),
                               R[at->a].setFloat(x + y))
            HALVIX_BINARY_PAIR(Subtract, R[at->a].setInteger(wrappingSubtract(a, b)),
                               R[at->a].setFloat(x - y))
            HALVIX_BINARY_PAIR(Multiply, R[at->a].setInteger(wrappingMultiply(a, b)),
                               R[at->a].setFloat(x * y))
            HALVIX_BINARY_PAIR(Divide, if (b == 0 || b == -1) R[at->a] =
                                           binarySlow(*frame, at, left, right);
                               else R[at->a].setInteger(a / b), R[at->a].setFloat(x / y))
            HALVIX_BINARY_PAIR(Remainder, if (b == 0 || b == -1) R[at->a] =
                                              binarySlow(*frame, at, left, right);
                               else R[at->a].setInteger(a % b), R[at->a].setFloat(std::fmod(x, y)))
            HALVIX_BINARY_PAIR(Less, R[at->a].setBoolean(a < b), R[at->a].setBoolean(x < y))
            HALVIX_BINARY_PAIR(LessEqual, R[at->a].setBoolean(a <= b), R[at->a].setBoolean(x <= y))
            HALVIX_BINARY_PAIR(Greater, R[at->a].setBoolean(a > b), R[at->a].setBoolean(x > y))
            HALVIX_BINARY_PAIR(GreaterEqual, R[at->a].setBoolean(a >= b),
                               R[at->a].setBoolean(x >= y))
            HALVIX_BINARY_PAIR(Equal, R[at->a].setBoolean(a == b), R[at->a].setBoolean(x == y))
            HALVIX_BINARY_PAIR(NotEqual, R[at->a].setBoolean(a != b), R[at->a].setBoolean(x != y))
            HALVIX_TEST_PAIR(Less, <)
            HALVIX_TEST_PAIR(LessEqual, <=)
            HALVIX_TEST_PAIR(Greater, >)
            HALVIX_TEST_PAIR(GreaterEqual, >=)
            HALVIX_TEST_PAIR(Equal, ==)
            HALVIX_TEST_PAIR(NotEqual, !=)
        case Op::Jump: pc += at->sbx(); break;
        case Op::JumpIfFalse:
        case Op::JumpIfTrue: {
            Value& condition = R[at->a];
            if (condition.isTruthy() == (at->op == Op::JumpIfTrue)) pc += at->sbx();
            if ((at->flags & kReleaseFirst) != 0) condition.setNil();
            break;
        }
        case Op::LoopBack:
            interpreter_.step(siteOf<Stmt>(*frame->code, at).span);
            pc += at->sbx();
            break;
        case Op::Call:
            frame->pc = pc;
            call(*frame, at, callee(*frame, at, R));
            enter();
            break;
        case Op::CheckCallee: (void)callee(*frame, at, R); break;
        case Op::CheckGlobal: checkGlobal(*frame, at, R); break;
        case Op::CallGlobal:
            frame->pc = pc;
            callGlobal(*frame, at, R);
            enter();
            break;
        case Op::Member:
            frame->pc = pc;
            if (member(*frame, at, R)) pc += at->c;
            break;
        case Op::GetProperty: {
            const Token& name = siteOf<Token>(*frame->code, at);
            const Value& member = propertyOf(R[at->b], name);
            if (member.isCallable() && member.asCallable()->isComputedMember()) {
                frame->pc = pc;
                const CompiledCaller caller(interpreter_, stack_.frames.size() - 1);
                R[at->a] = interpreter_.readMember(member, name.span);
            } else {
                R[at->a] = member;
            }
            release(at, R);
            break;
        }
        case Op::GetIndex: {
            // Only an object's member may be computed by host code.
            frame->pc = pc;
            std::optional<CompiledCaller> caller;
            if (R[at->b].isObject()) caller.emplace(interpreter_, stack_.frames.size() - 1);
            R[at->a] =
                interpreter_.indexed(R[at->b], R[at->c], siteOf<Token>(*frame->code, at).span);
            release(at, R);
            break;
        }
        case Op::NewArray: {
            Array elements;
            elements.reserve(at->c);
            for (std::uint16_t i = 0; i < at->c; ++i) elements.push_back(std::move(R[at->b + i]));
            R[at->a] = Value(std::move(elements));
            break;
        }
        case Op::NewObject: {
            const auto& expr = siteOf<ObjectExpr>(*frame->code, at);
            Object members;
            for (std::size_t i = 0; i < expr.entries.size(); ++i) {
                members.insert_or_assign(expr.entries[i].first.lexeme, std::move(R[at->b + i]));
            }
            R[at->a] = Value(std::move(members));
            break;
        }
        case Op::EachStart: startWalk(*frame, at, R); break;
        case Op::EachNext:
            if (!nextRound(*frame, at, R)) pc += at->sbx();
            break;
        case Op::Return:
        case Op::ReturnNil: {
            if ((at->flags & kStrayReturn) != 0) {
                strayReturn = &siteOf<ReturnStmt>(*frame->code, at).keyword.span;
            }
            Value result = at->op == Op::Return ? std::move(R[at->a]) : Value();
            const std::uint16_t target = frame->result;
            closeFrame();
            if (stack_.frames.size() == entryFrames_) return result;
            enter();
            R[target] = std::move(result);
            break;
        }
        case Op::ThrowJump: {
            const SourceSpan span = siteOf<Token>(*frame->code, at).span;
            const bool isBreak = at->a != 0;
            closeFrame();
            if (stack_.frames.size() == entryFrames_ || !land(isBreak, span)) {
                if (isBreak) throw BreakSignal{span};
                throw ContinueSignal{span};
            }
            enter();
            break;
        }
        case Op::ReadPart:
            frame->pc = pc;
            readPart(*frame, at, R);
            break;
        case Op::CombinePart: {
            Value combined =
                Interpreter::combined(R[at->b], R[at->a], siteOf<Token>(*frame->code, at));
            R[at->a] = std::move(combined);
            R[at->b].setNil(); // no longer shares the part's container
            break;
        }
        case Op::StorePart: storePart(*frame, at, R); break;
        case Op::Throw: {
            // A temporary's value goes with the error: no stale second holder.
            Value thrown = (at->flags & kReleaseFirst) != 0 ? std::move(R[at->a]) : R[at->a];
            Interpreter::throwValue(std::move(thrown),
                                    siteOf<ThrowStmt>(*frame->code, at).keyword.span);
        }
        case Op::Rethrow: std::rethrow_exception(std::exchange(frame->pending[at->c], nullptr));
        }
    }
#undef HALVIX_TEST_PAIR
#undef HALVIX_TEST
#undef HALVIX_BINARY_PAIR
#undef HALVIX_BINARY
}

Value Interpreter::runCompiled(HalvixFunction& function, std::vector<Value>& arguments,
                               const SourceSpan& callSite) {
    step(callSite);
    const NoCompiledCaller cleared(*this);
    return VirtualMachine(*this, threadStack())
        .run(*function.closure(), *function.declaration().compiled, arguments, callSite);
}

// What GetVariable and GetProperty would give, without opening a frame.
Value Interpreter::readNamePath(Environment& scope, const CompiledFunction& code) {
    const CompiledFunction::NamePath& path = *code.namePath;
    const VariableRef& ref = code.variables[path.variable];
    const Binding* binding = findFrom<Access::Read>(ref.outside, *ref.name, &scope);
    Value value = binding != nullptr ? binding->value : nilLiteralOr(*ref.name).value;
    for (const Token* member : path.members) {
        const Value& found = propertyOf(value, *member);
        if (found.isCallable() && found.asCallable()->isComputedMember()) {
            const ScopeGuard current(*this, EnvironmentPtr(&scope));
            value = readMember(found, member->span);
        } else {
            Value next = found;
            value = std::move(next);
        }
    }
    return value;
}

Value Interpreter::runCompiledBody(Environment& closure, const CompiledFunction& code,
                                   const SourceSpan& span) {
    if (code.namePath) return readNamePath(closure, code);
    const NoCompiledCaller cleared(*this);
    VirtualMachine machine(*this, threadStack());
    Value result = machine.run(closure, code, {}, span);
    if (machine.strayReturn != nullptr) {
        throw RuntimeError("return may only be used inside a function or route.",
                           *machine.strayReturn);
    }
    return result;
}

// The frame's variables as scopes found by name, each holding what its
// registers hold now: what templates rendered from compiled code see.
const EnvironmentPtr& Interpreter::currentEnvironment() const {
    if (compiledCaller_ == kNoCompiledCaller) return environment_;
    if (compiledCallerScope_) return compiledCallerScope_;
    const Frame& frame = threadStack().frames[compiledCaller_];
    const CompiledFunction& code = *frame.code;
    const Value* registers = threadStack().values.data() + frame.base;
    std::vector<const FrameScope*> chain;
    const auto at = static_cast<std::size_t>(frame.pc - code.code.data() - 1);
    for (std::int32_t index = code.scopeAt[at]; index >= 0; index = code.scopes[index].parent) {
        if (code.scopes[static_cast<std::size_t>(index)].boxed) break; // the heap scopes are real
        chain.push_back(&code.scopes[static_cast<std::size_t>(index)]);
    }
    EnvironmentPtr scope(frame.scope);
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        const FrameScope& frameScope = **it;
        scope = Environment::make(std::move(scope), frameScope.shape);
        for (std::uint32_t slot = 0; slot < frameScope.shape->names.size(); ++slot) {
            const Value& value = registers[frameScope.base + slot];
            if (!value.isHole()) {
                scope->defineSlot(slot, value, frameScope.constantSlots[slot], SourceSpan{});
            }
        }
    }
    compiledCallerScope_ = std::move(scope);
    return compiledCallerScope_;
}

} // namespace halvix
