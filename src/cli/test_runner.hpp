#pragma once

#include <filesystem>
#include <iosfwd>
#include <string>
#include <vector>

namespace halvix {

// What `halvix test` runs: the test files found under `paths` (every
// *_test.hvx below a folder, or a file named itself; tests/ when none is
// given), and of their tests those whose name holds `filter`.
struct TestOptions {
    std::vector<std::string> paths;
    std::string filter;
};

// The statuses `halvix test` ends with.
inline constexpr int kTestsPassed = 0;
inline constexpr int kTestsFailed = 1;
inline constexpr int kTestsNotRun = 2; // a usage or load error

// `halvix test` in the current project: each file in order, against a
// fresh database with every migration applied and a fresh session store,
// a line for each test and a closing count written to `out`.
[[nodiscard]] int runTests(const TestOptions& options, std::ostream& out);

// The test files `options.paths` name, relative to `root`, sorted; a
// std::runtime_error "Test path not found: <path>" for one that is not there.
[[nodiscard]] std::vector<std::filesystem::path>
findTestFiles(const std::filesystem::path& root, const std::vector<std::string>& paths);

} // namespace halvix
