/*
 * Times the rendering of one page from template files. The benchmark writes a layout, a partial
 * and a page into a temporary folder, points a TemplateEngine at it, and renders page.hvx
 * repeatedly with the same context. Engine, interpreter and context are made once before the loop,
 * so creating them is not measured. The page size is reported beside the time.
 */
#include "lang/interpreter.hpp"
#include "templates/template_engine.hpp"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;

// The same page as bench/compare_python.py renders with Jinja2: a layout
// with an included partial, and a loop over 100 records printing two
// members each.
void writeViews(const fs::path& views) {
    // Creates views as well as partials, since the new temporary folder holds neither.
    fs::create_directories(views / "partials");
    // Each temporary stream closes its file at the end of its statement, so the text can be read
    // by the time the engine is built.
    std::ofstream(views / "layout.hvx") << "<!doctype html>\n"
                                           "<html><head><title>{{ title }}</title></head>\n"
                                           "<body>\n"
                                           "include \"partials/nav.hvx\"\n"
                                           "{{ content }}\n"
                                           "</body></html>\n";
    std::ofstream(views / "partials/nav.hvx")
        << "<nav><a href=\"/\">Home</a> <a href=\"/docs\">Docs</a></nav>\n";
    // The section named content supplies the placeholder of that name in layout.hvx, while the
    // layout's title comes from the context.
    std::ofstream(views / "page.hvx") << "extend \"layout.hvx\"\n"
                                         "section content {\n"
                                         "<ul>\n"
                                         "{% for item in items %}<li>{{ item.name }}: "
                                         "{{ item.email }}</li>\n"
                                         "{% end %}</ul>\n"
                                         "}\n";
}

halvix::Value pageContext() {
    halvix::Array items;
    for (int i = 0; i < 100; ++i) {
        halvix::Object item;
        item.emplace("name", halvix::Value("user" + std::to_string(i)));
        item.emplace("email", halvix::Value("u" + std::to_string(i) + "@example.test"));
        items.emplace_back(std::move(item));
    }
    halvix::Object context;
    context.emplace("title", halvix::Value("T"));
    context.emplace("items", halvix::Value(std::move(items)));
    return halvix::Value(std::move(context));
}

void BM_RenderPage(benchmark::State& state) {
    std::string folderTemplate = fs::temp_directory_path() / "halvix-bench-XXXXXX";
    // Replaces the X's in folderTemplate itself and returns a pointer into it, which is copied
    // into the path here.
    const fs::path folder = ::mkdtemp(folderTemplate.data());
    writeViews(folder / "views");
    const halvix::TemplateEngine engine(folder / "views");
    std::ostringstream output;
    std::istringstream input;
    halvix::Interpreter interpreter(output, input);
    const halvix::Value context = pageContext();
    std::size_t bytes = 0;
    for (auto _ : state) {
        const std::string page = engine.renderView(interpreter, "page.hvx", context, {});
        bytes = page.size();
        benchmark::DoNotOptimize(page.data());
    }
    // If this number differs between two runs, their times are not for the same output.
    state.counters["page_bytes"] = static_cast<double>(bytes);
    fs::remove_all(folder);
}
BENCHMARK(BM_RenderPage)->Unit(benchmark::kMicrosecond);

} // namespace
