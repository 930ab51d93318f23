#include "lang/bytecode_dump.hpp"

#include "lang/compiler.hpp"
#include "lang/tree_walk.hpp"

#include <array>
#include <iomanip>
#include <sstream>

namespace halvix {
namespace {

// How an operation's operands read.
enum class Operands : std::uint8_t {
    None,
    A,               // r[a]
    AB,              // r[a] r[b]
    ABC,             // r[a] r[b] r[c]
    ABConstant,      // r[a] r[b] k[c]
    AConstant,       // r[a] k[bx]
    AVariable,       // r[a] and the variable bx
    ACount,          // r[a] and b registers or arguments
    AJump,           // r[a] and a target
    Jump,            // a target
    ABVariableC,     // r[a] r[b] and the variable c
    ABSkip,          // r[a] r[b] and c instructions skipped
    Test,            // r[b] r[c] and a forward target
    TestConstant,    // r[b] k[c] and a forward target
    ACountVariableC, // r[a], b arguments and the variable c
    PendingC,        // the pending slot c
};

struct OpInfo {
    const char* name;
    Operands operands;
};

OpInfo infoOf(Op op) {
    switch (op) {
    case Op::LoadConstant: return {"LoadConstant", Operands::AConstant};
    case Op::LoadNil: return {"LoadNil", Operands::A};
    case Op::Move: return {"Move", Operands::AB};
    case Op::Clear: return {"Clear", Operands::ACount};
    case Op::GetVariable: return {"GetVariable", Operands::AVariable};
    case Op::SetVariable: return {"SetVariable", Operands::AVariable};
    case Op::SetGlobal: return {"SetGlobal", Operands::AVariable};
    case Op::Define: return {"Define", Operands::AB};
    case Op::Declare: return {"Declare", Operands::A};
    case Op::CounterSlot: return {"CounterSlot", Operands::AVariable};
    case Op::Append: return {"Append", Operands::AB};
    case Op::AppendShared: return {"AppendShared", Operands::ABVariableC};
    case Op::Negate: return {"Negate", Operands::AB};
    case Op::Not: return {"Not", Operands::AB};
    case Op::Truth: return {"Truth", Operands::AB};
    case Op::Add: return {"Add", Operands::ABC};
    case Op::Subtract: return {"Subtract", Operands::ABC};
    case Op::Multiply: return {"Multiply", Operands::ABC};
    case Op::Divide: return {"Divide", Operands::ABC};
    case Op::Remainder: return {"Remainder", Operands::ABC};
    case Op::Less: return {"Less", Operands::ABC};
    case Op::LessEqual: return {"LessEqual", Operands::ABC};
    case Op::Greater: return {"Greater", Operands::ABC};
    case Op::GreaterEqual: return {"GreaterEqual", Operands::ABC};
    case Op::Equal: return {"Equal", Operands::ABC};
    case Op::NotEqual: return {"NotEqual", Operands::ABC};
    case Op::AddK: return {"AddK", Operands::ABConstant};
    case Op::SubtractK: return {"SubtractK", Operands::ABConstant};
    case Op::MultiplyK: return {"MultiplyK", Operands::ABConstant};
    case Op::DivideK: return {"DivideK", Operands::ABConstant};
    case Op::RemainderK: return {"RemainderK", Operands::ABConstant};
    case Op::LessK: return {"LessK", Operands::ABConstant};
    case Op::LessEqualK: return {"LessEqualK", Operands::ABConstant};
    case Op::GreaterK: return {"GreaterK", Operands::ABConstant};
    case Op::GreaterEqualK: return {"GreaterEqualK", Operands::ABConstant};
    case Op::EqualK: return {"EqualK", Operands::ABConstant};
    case Op::NotEqualK: return {"NotEqualK", Operands::ABConstant};
    case Op::TestLess: return {"TestLess", Operands::Test};
    case Op::TestLessEqual: return {"TestLessEqual", Operands::Test};
    case Op::TestGreater: return {"TestGreater", Operands::Test};
    case Op::TestGreaterEqual: return {"TestGreaterEqual", Operands::Test};
    case Op::TestEqual: return {"TestEqual", Operands::Test};
    case Op::TestNotEqual: return {"TestNotEqual", Operands::Test};
    case Op::TestLessK: return {"TestLessK", Operands::TestConstant};
    case Op::TestLessEqualK: return {"TestLessEqualK", Operands::TestConstant};
    case Op::TestGreaterK: return {"TestGreaterK", Operands::TestConstant};
    case Op::TestGreaterEqualK: return {"TestGreaterEqualK", Operands::TestConstant};
    case Op::TestEqualK: return {"TestEqualK", Operands::TestConstant};
    case Op::TestNotEqualK: return {"TestNotEqualK", Operands::TestConstant};
    case Op::Jump: return {"Jump", Operands::Jump};
    case Op::JumpIfFalse: return {"JumpIfFalse", Operands::AJump};
    case Op::JumpIfTrue: return {"JumpIfTrue", Operands::AJump};
    case Op::LoopBack: return {"LoopBack", Operands::Jump};
    case Op::CheckCallee: return {"CheckCallee", Operands::A};
    case Op::CheckGlobal: return {"CheckGlobal", Operands::ACountVariableC};
    case Op::Call: return {"Call", Operands::ACount};
    case Op::CallGlobal: return {"CallGlobal", Operands::ACountVariableC};
    case Op::Member: return {"Member", Operands::ABSkip};
    case Op::GetProperty: return {"GetProperty", Operands::AB};
    case Op::GetIndex: return {"GetIndex", Operands::ABC};
    case Op::NewArray: return {"NewArray", Operands::ABC};
    case Op::NewObject: return {"NewObject", Operands::AB};
    case Op::EachStart: return {"EachStart", Operands::A};
    case Op::EachNext: return {"EachNext", Operands::AJump};
    case Op::Return: return {"Return", Operands::A};
    case Op::ReturnNil: return {"ReturnNil", Operands::None};
    case Op::ThrowJump: return {"ThrowJump", Operands::None};
    case Op::OpenBox: return {"OpenBox", Operands::None};
    case Op::CloseBox: return {"CloseBox", Operands::None};
    case Op::StoreBoxed: return {"StoreBoxed", Operands::AB};
    case Op::DefineParameter: return {"DefineParameter", Operands::AB};
    case Op::Closure: return {"Closure", Operands::None};
    case Op::DeclareRoute: return {"DeclareRoute", Operands::A};
    case Op::DeclareComponent: return {"DeclareComponent", Operands::None};
    case Op::DeclareTest: return {"DeclareTest", Operands::None};
    case Op::RequireImportLoader: return {"RequireImportLoader", Operands::None};
    case Op::Import: return {"Import", Operands::A};
    case Op::Html: return {"Html", Operands::A};
    case Op::ReadPart: return {"ReadPart", Operands::ABVariableC};
    case Op::CombinePart: return {"CombinePart", Operands::AB};
    case Op::StorePart: return {"StorePart", Operands::ABVariableC};
    case Op::Throw: return {"Throw", Operands::A};
    case Op::Rethrow: return {"Rethrow", Operands::PendingC};
    }
    return {"?", Operands::None};
}

std::string quoted(const Value& value) {
    std::string text;
    value.appendTo(text, Value::Strings::Quoted);
    return text;
}

void dumpInstruction(std::ostream& out, const CompiledFunction& code, std::size_t pc) {
    const Instruction& at = code.code[pc];
    const OpInfo info = infoOf(at.op);
    out << std::setw(5) << pc << "  " << std::left << std::setw(14) << info.name << std::right;
    const auto reg = [](std::uint32_t index) { return "r" + std::to_string(index); };
    const auto target = [&] { return "-> " + std::to_string(pc + 1 + at.sbx()); };
    const auto variable = [&](std::uint32_t index) { return code.variables[index].name->lexeme; };
    switch (info.operands) {
    case Operands::None: break;
    case Operands::A: out << reg(at.a); break;
    case Operands::AB: out << reg(at.a) << ' ' << reg(at.b); break;
    case Operands::ABC: out << reg(at.a) << ' ' << reg(at.b) << ' ' << reg(at.c); break;
    case Operands::ABConstant:
        out << reg(at.a) << ' ' << reg(at.b) << ' ' << quoted(code.constants[at.c]);
        break;
    case Operands::AConstant: out << reg(at.a) << ' ' << quoted(code.constants[at.bx()]); break;
    case Operands::AVariable: out << reg(at.a) << ' ' << variable(at.bx()); break;
    case Operands::ACount: out << reg(at.a) << " x" << at.b; break;
    case Operands::AJump: out << reg(at.a) << ' ' << target(); break;
    case Operands::Jump: out << target(); break;
    case Operands::ABVariableC:
        out << reg(at.a) << ' ' << reg(at.b) << ' ' << variable(at.c);
        break;
    case Operands::ACountVariableC:
        out << reg(at.a) << " x" << at.b << ' ' << variable(at.c);
        break;
    case Operands::ABSkip: out << reg(at.a) << ' ' << reg(at.b) << " skip " << at.c; break;
    case Operands::Test: out << reg(at.b) << ' ' << reg(at.c) << " -> " << pc + 1 + at.a; break;
    case Operands::TestConstant:
        out << reg(at.b) << ' ' << quoted(code.constants[at.c]) << " -> " << pc + 1 + at.a;
        break;
    case Operands::PendingC: out << "pending " << at.c; break;
    }
    out << '\n';
}

// A heading, then the code.
void dumpCode(std::ostream& out, const std::string& heading, const CompiledFunction* code) {
    out << heading << ": " << code->parameterCount << " parameter(s), " << code->registerCount
        << " register(s)\n";
    for (std::size_t pc = 0; pc < code->code.size(); ++pc) dumpInstruction(out, *code, pc);
    for (const TryHandler& handler : code->handlers) {
        out << "  try " << handler.start << ".." << handler.end << " -> " << handler.target
            << (handler.isFinally ? " finally, pending " : " catch into r") << handler.slot << '\n';
    }
}

std::string lineOf(const Token& token) {
    return " (line " + std::to_string(token.span.startLine) + ")";
}

void dumpDeclaration(std::ostream& out, const Stmt& statement) {
    if (statement.kind == StmtKind::FuncDecl) {
        const auto& function = static_cast<const FuncDeclStmt&>(statement);
        dumpCode(out, "func " + function.name.lexeme + lineOf(function.name),
                 function.compiled.get());
    } else if (statement.kind == StmtKind::RouteDecl) {
        const auto& route = static_cast<const RouteDeclStmt&>(statement);
        dumpCode(out, "route " + route.method + lineOf(route.keyword), route.compiled.get());
    } else if (statement.kind == StmtKind::TestDecl) {
        const auto& test = static_cast<const TestDeclStmt&>(statement);
        dumpCode(out, "test " + test.name.lexeme + lineOf(test.name), test.compiled.get());
    }
}

} // namespace

std::string dumpBytecode(const StmtList& program) {
    std::ostringstream out;
    dumpCode(out, "top level", compileTopLevel(program, false).get());
    const auto visit = [&out](auto& self, const auto& node, const ChildName&) -> void {
        if constexpr (std::is_same_v<std::remove_cvref_t<decltype(node)>, Stmt>) {
            dumpDeclaration(out, node);
        }
        forEachChild(node,
                     [&](const auto& child, const ChildName& name) { self(self, child, name); });
    };
    for (const StmtPtr& statement : program)
        visit(visit, static_cast<const Stmt&>(*statement), ChildName{});
    return out.str();
}

} // namespace halvix
