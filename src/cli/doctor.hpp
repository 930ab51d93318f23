#pragma once

#include "cli/options.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace halvix {

struct DoctorReport {
    bool healthy = false;
    std::vector<std::string> findings;
    std::vector<std::string> warnings;
};

struct ProjectInfo {
    std::filesystem::path root;
    std::filesystem::path configFile;
    std::filesystem::path appPath;
    std::filesystem::path viewsPath;
    std::filesystem::path publicPath;
    std::string environment = "dev";
    std::int64_t port = 0;
    bool hasPort = false;
    std::size_t routeCount = 0;
    std::size_t viewCount = 0;
    std::size_t assetCount = 0;
    std::size_t packageCount = 0;
    std::size_t migrationCount = 0;
};

// One route as `halvix routes` lists it.
struct RouteLine {
    std::string method;
    std::string path;
    std::vector<std::string> middleware;
    std::string location; // "app/main.hvx:17"
};

// `halvix doctor`: checks the folders and configuration, then loads the
// application as `start` would (without serving it).
[[nodiscard]] DoctorReport runDoctor(const ProjectOptions& options);
// `halvix info`: counts of the project's parts, after loading it.
[[nodiscard]] ProjectInfo gatherInfo(const ProjectOptions& options);
// `halvix routes`: every route, in the order requests try them, after
// loading the project.
[[nodiscard]] std::vector<RouteLine> listRoutes(const ProjectOptions& options);
// Regular files under `folder` with this extension ("" for every file);
// 0 for a missing folder.
[[nodiscard]] std::size_t countFiles(const std::filesystem::path& folder,
                                     std::string_view extension);

} // namespace halvix
