/*
 * Builds script sources for benchmarks that need a program to load. One function writes as many
 * declarations as asked for, which lets a caller see how a cost grows with program size; the other
 * returns a fixed small site. Both return plain source text, which the caller has to load or
 * parse.
 */
#pragma once

#include <string>

namespace halvix::bench {

// A loaded program of `declarations` top-level functions, constants and routes.
inline std::string declarationsSource(int declarations) {
    std::string source;
    // The size test makes the loop run at least once, so helper0, which the routes call, is there
    // even for a count of 0 or less.
    for (int i = 0; source.size() < 1 || i < declarations; ++i) {
        const std::string n = std::to_string(i);
        // The kinds take turns: 0 gives helper0, 1 gives setting1, 2 gives a route at /page/2/:id.
        // A count of 1000 makes 334 functions, 333 constants and 333 routes.
        switch (i % 3) {
        case 0: source += "func helper" + n + "(a, b) { return a + b }\n"; break;
        case 1:
            source += "const setting" + n + " = {name: \"s" + n + "\", values: [1, 2, 3]}\n";
            break;
        default:
            source += "route \"/page/" + n + "/:id\" { return helper0(params.id, 1) }\n";
            break;
        }
    }
    return source;
}

// The shape of the starter project's script: site settings, a list of
// documentation sections, and four routes rendering views.
inline std::string starterSource() {
    // The last two routes share the path /contact and differ in their method.
    return "const site = {\n"
           "  project_name: \"Demo\",\n"
           "  framework_name: \"Halvix\",\n"
           "  title: \"Welcome to Halvix\",\n"
           "  subtitle: \"Build web apps without JavaScript\"\n"
           "}\n"
           "const docs_sections = [\n"
           "  { title: \"Getting Started\", body: \"Open app/main.hvx.\" },\n"
           "  { title: \"Routing\", body: \"Use route.\" },\n"
           "  { title: \"Templates\", body: \"Render templates with view().\" },\n"
           "  { title: \"Database\", body: \"Open SQLite with sqlite.open().\" },\n"
           "  { title: \"CLI\", body: \"Use halvix start.\" }\n"
           "]\n"
           "route \"/\" { return view(\"index.hvx\", { title: site.framework_name, site: site }) "
           "}\n"
           "route \"/docs\" { return view(\"docs.hvx\", { site: site, sections: docs_sections }) "
           "}\n"
           "route \"/contact\" { return view(\"contact.hvx\", { site: site, submitted: false }) }\n"
           "route \"/contact\" method POST { return view(\"contact.hvx\", { site: site }) }\n";
}

} // namespace halvix::bench
