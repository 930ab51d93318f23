/*
 * Times the lexer alone, and the lexer together with the parser, over the same generated script.
 * The text is built before the timed loop, and each pass starts a new Lexer at its beginning,
 * because reading the tokens uses a lexer up. Both benchmarks report bytes per second of source,
 * so their figures can be set side by side.
 */
#include "lang/lexer.hpp"
#include "lang/parser.hpp"

#include <benchmark/benchmark.h>

#include <string>

namespace {

// About 1 MB of typical application script: routes, functions, objects,
// loops and html blocks.
std::string generatedSource() {
    std::string source;
    // The size is checked before a block is added, so the text ends at or just past 1,048,576
    // bytes with its last block whole. The number in the names keeps declarations distinct:
    // limit0, total0 and Card0, then limit1 and so on.
    for (int i = 0; source.size() < (1 << 20); ++i) {
        const std::string n = std::to_string(i);
        source += "// handlers for item " + n + "\n";
        source += "const limit" + n + " = " + n + " * 2 + 1\n";
        // The name skip needs no declaration, since this text is parsed and not run.
        source +=
            "func total" + n +
            "(items, offset) {\n"
            "    let sum = 0\n"
            "    loop (let i = 0; i < len(items); i = i + 1) {\n"
            "        if (items[i] > offset && !skip) { sum = sum + items[i] } else { continue }\n"
            "    }\n"
            "    while (sum > 100) { sum = sum - 100 }\n"
            "    return sum\n"
            "}\n";
        source += "route \"/items/" + n +
                  "/:id\" method post middleware auth, csrf {\n"
                  "    let user = {name: params.id, \"role\": \"admin\", tags: [1, 2, 3]}\n"
                  "    return view(\"items/show\", {user: user, total: total" +
                  n +
                  "([1, 2, 3], 1)})\n"
                  "}\n";
        source += "component Card" + n +
                  " {\n"
                  "    html {\n"
                  "        <div class=\"card\"><h2>{{ title }}</h2><p>{{ body }}</p></div>\n"
                  "    }\n"
                  "}\n";
    }
    return source;
}

void BM_LexAndParse(benchmark::State& state) {
    const std::string source = generatedSource();
    for (auto _ : state) {
        halvix::Lexer lexer(source);
        halvix::Parser parser(lexer);
        benchmark::DoNotOptimize(parser.parseProgram());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * source.size()));
}
BENCHMARK(BM_LexAndParse)->Unit(benchmark::kMillisecond);

void BM_Lex(benchmark::State& state) {
    const std::string source = generatedSource();
    for (auto _ : state) {
        halvix::Lexer lexer(source);
        // The end token stops the loop before it reaches the body.
        for (halvix::Token token = lexer.nextToken(); token.kind != halvix::TokenKind::EndOfInput;
             token = lexer.nextToken()) {
            benchmark::DoNotOptimize(token);
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * source.size()));
}
BENCHMARK(BM_Lex)->Unit(benchmark::kMillisecond);

} // namespace
