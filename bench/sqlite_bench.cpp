/*
 * Times a script's SELECT of 1000 rows from a SQLite file in a temporary folder. A setup program
 * opens the database and fills the table before the loop. The query program, parsed in advance,
 * then runs in the same interpreter, where it finds db.
 */
#include "lang/interpreter.hpp"
#include "lang/lexer.hpp"
#include "lang/parser.hpp"
#include "runtime/builtins.hpp"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>

namespace {

using halvix::Interpreter;

halvix::Program parse(std::string_view source) {
    halvix::Lexer lexer(source);
    return halvix::Parser(lexer).parseProgram();
}

// A thousand rows of three columns read through db.query by a script.
void BM_DbQuery1000Rows(benchmark::State& state) {
    // mkdtemp overwrites the six X's in place, so it needs a writable string. A new folder for
    // each call also lets CREATE TABLE succeed when the benchmark library calls this function more
    // than once.
    std::string folderTemplate = (std::filesystem::temp_directory_path() / "halvix-bench-XXXXXX");
    const std::filesystem::path folder = ::mkdtemp(folderTemplate.data());
    const std::string open = "const db = sqlite.open(\"" + (folder / "bench.db").string() + "\")\n";
    const halvix::Program setup =
        parse(open + "db.exec(\"CREATE TABLE users (id INTEGER, name TEXT, email TEXT)\")\n"
                     "let i = 0\n"
                     "while (i < 1000) {\n"
                     "    db.exec(\"INSERT INTO users VALUES (?, ?, ?)\", [i, \"user\" + i, "
                     "\"user\" + i + \"@example.test\"])\n"
                     "    i = i + 1\n"
                     "}\n");
    // The braces give rows a scope that ends with each pass; the interpreter is reused, so a
    // top-level let would declare the same name again.
    const halvix::Program query =
        parse("{ let rows = db.query(\"SELECT id, name, email FROM users\") }\n");
    std::ostringstream output;
    std::istringstream input;
    Interpreter interpreter(output, input);
    // Has to come before the setup program, which calls sqlite.open.
    halvix::registerBuiltins(interpreter);
    interpreter.interpret(*setup);
    for (auto _ : state) {
        interpreter.interpret(*query);
    }
    std::filesystem::remove_all(folder);
}
BENCHMARK(BM_DbQuery1000Rows)->Unit(benchmark::kMicrosecond);

} // namespace
