// Template files: splitting into layout, sections and body, include lines,
// then the node parser with its expressions and component tags.
#include "lang/errors.hpp"
#include "templates/template_engine.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace {

void parseNodes(std::string_view text) {
    const std::string normalized = halvix::normalizeIncludeLines(text);
    std::vector<std::filesystem::path> dependencies;
    std::size_t position = 0;
    (void)halvix::parseTemplateNodes(
        normalized, position, {}, dependencies,
        [](const std::string& relative) { return std::filesystem::path("/views") / relative; });
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        const halvix::TemplateFileParts parts = halvix::splitTemplateText(text, "/views/page.html");
        parseNodes(parts.body);
        for (const auto& [name, section] : parts.sections) parseNodes(section);
    } catch (const halvix::HalvixError&) {
    } catch (const std::runtime_error&) {
        // Include paths and component tags report plain runtime errors.
    }
    return 0;
}
