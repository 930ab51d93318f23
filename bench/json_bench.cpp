/*
 * Times the JSON reader and the JSON writer on one generated document, each in its own benchmark.
 * The reading benchmark turns the document into text before its loop, and the writing benchmark
 * builds the value before its loop, so a timed pass is a single conversion. Both report bytes per
 * second.
 */
#include "runtime/json.hpp"

#include <benchmark/benchmark.h>

#include <string>

namespace {

using halvix::Array;
using halvix::Object;
using halvix::Value;

// About 1 MB of JSON shaped like an API response: records with text,
// numbers, flags and a small nested list each.
Value sampleDocument() {
    Array records;
    // Each pass adds one record, so i runs from 0 to 5999.
    for (int i = 0; records.size() < 6000; ++i) {
        Object record;
        record.emplace("id", Value(i));
        record.emplace("name", Value("user number " + std::to_string(i)));
        record.emplace("email", Value("user" + std::to_string(i) + "@example.test"));
        // The newline, quotes and tab have to be escaped in JSON, so both writing and reading must
        // handle escapes in each record.
        record.emplace("bio", Value("Line one\nLine \"two\" with a tab\tand more text."));
        record.emplace("active", Value(i % 2 == 0));
        record.emplace("scores", Value(Array{Value(i), Value(i * 7), Value(-i)}));
        record.emplace("manager", Value());
        records.emplace_back(std::move(record));
    }
    return Value(std::move(records));
}

void BM_JsonParse(benchmark::State& state) {
    const std::string text = halvix::toJson(sampleDocument());
    for (auto _ : state) benchmark::DoNotOptimize(halvix::parseJson(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    state.counters["doc_kb"] = static_cast<double>(text.size()) / 1024.0;
}
BENCHMARK(BM_JsonParse)->Unit(benchmark::kMillisecond);

void BM_JsonWrite(benchmark::State& state) {
    const Value document = sampleDocument();
    // Kept outside the loop because each text is gone at the end of its pass; the document does
    // not change, so the last size holds for the whole run.
    std::size_t bytes = 0;
    for (auto _ : state) {
        const std::string text = halvix::toJson(document);
        bytes = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_JsonWrite)->Unit(benchmark::kMillisecond);

} // namespace
