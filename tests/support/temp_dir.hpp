#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace halvix::test {

// A fresh folder under the system's temporary directory, removed with its
// contents when the object goes away.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    [[nodiscard]] const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Makes `path` the working directory until the object goes away: projects
// are always the working directory.
class ScopedWorkingDirectory {
public:
    explicit ScopedWorkingDirectory(const std::filesystem::path& path)
        : previous_(std::filesystem::current_path()) {
        std::filesystem::current_path(path);
    }
    ~ScopedWorkingDirectory() { std::filesystem::current_path(previous_); }
    ScopedWorkingDirectory(const ScopedWorkingDirectory&) = delete;
    ScopedWorkingDirectory& operator=(const ScopedWorkingDirectory&) = delete;

private:
    std::filesystem::path previous_;
};

// A fixture whose tests run in a fresh project folder: root_ (canonical)
// is the working directory while the test runs.
class ProjectFolderTest : public ::testing::Test {
protected:
    TempDir dir_;
    std::filesystem::path root_ = std::filesystem::canonical(dir_.path());
    ScopedWorkingDirectory cwd_{root_};
};

// Writes `text` to `path`, creating its folders.
void writeFile(const std::filesystem::path& path, std::string_view text);
// The file's bytes, or "" when it cannot be read.
std::string readFile(const std::filesystem::path& path);

} // namespace halvix::test
