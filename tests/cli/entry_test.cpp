/*
 * Runs the real program as a child process in a temporary folder and checks its exit code and
 * exact output. The fixture's run method starts the process and makes the checks common to these
 * tests, then hands the result back for the specific ones. Expected usage text comes from calling
 * printUsage in the test process, so its wording is not repeated here.
 */
#include "cli/options.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace halvix {
namespace {

using test::ProcessResult;
using test::runHalvix;

std::string usageText() {
    std::ostringstream out;
    printUsage(out, HALVIX_BINARY);
    return out.str();
}

class HalvixBinary : public testing::Test {
protected:
    // Standard error must stay empty even for failing commands, because error lines are expected
    // on standard output. These checks do not stop the test, so the caller still compares the
    // rest.
    ProcessResult run(const std::vector<std::string>& args) {
        ProcessResult result = runHalvix(args, project_.path());
        EXPECT_FALSE(result.timedOut);
        EXPECT_EQ(result.err, "");
        return result;
    }

private:
    test::TempDir project_;
};

TEST_F(HalvixBinary, NoArgumentsAndHelpPrintTheUsage) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{}, {"help"}, {"start", "--port", "8080", "--help"}}) {
        const ProcessResult result = run(args);
        EXPECT_EQ(result.exitCode, 0);
        EXPECT_EQ(result.out, usageText());
    }
}

TEST_F(HalvixBinary, VersionPrintsTheRuntimeLine) {
    for (const char* word : {"--version", "-v", "version"}) {
        // The extra word must not change the result, since version ignores what follows it.
        const ProcessResult result = run({word, "extra"});
        EXPECT_EQ(result.exitCode, 0);
        EXPECT_EQ(result.out, "Halvix Runtime 786.0.0\n");
    }
}

TEST_F(HalvixBinary, UnknownCommandPrintsOnlyTheErrorLine) {
    const ProcessResult result = run({"frobnicate"});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.out, "[ERROR] Unknown command: frobnicate\n");
}

TEST_F(HalvixBinary, MisusePrintsTheErrorAnEmptyLineAndTheUsage) {
    const struct {
        std::vector<std::string> args;
        std::string error;
    } cases[] = {
        {{"start", "--port"}, "--port requires a value."},
        {{"build", "--help"}, "Unknown option for build: --help"},
        {{"start", "--port", "70000"}, "Invalid port: 70000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        const ProcessResult result = run(c.args);
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_EQ(result.out, "[ERROR] " + c.error + "\n\n" + usageText());
    }
}

TEST_F(HalvixBinary, BadPortNumberPrintsOnlyTheConversionError) {
    // The failed number conversion is not a usage error, so no usage text follows, unlike the
    // out-of-range 70000 above.
    const ProcessResult result = run({"start", "--port", "abc"});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.out, "[ERROR] stoul\n");
}

// Commands whose operations have not landed yet fail plainly.
} // namespace
} // namespace halvix
