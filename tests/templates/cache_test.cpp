#include "templates/template_engine.hpp"

#include "support/script.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <set>

namespace halvix {
namespace {

namespace fs = std::filesystem;
using test::writeFile;

class TemplateCache : public ::testing::Test {
protected:
    TemplateCache() {
        for (const char* name : {"a.hvx", "b.hvx", "c.hvx", "index.hvx"}) {
            writeFile(views_ / name, std::string("page ") + name);
        }
    }

    // The cached template names, sorted.
    std::set<std::string> cachedNames(const TemplateEngine& engine) const {
        std::set<std::string> names;
        const Value described = engine.describeCache();
        for (const Value& entry : *described.asArray()) {
            const Object& members = *entry.asObject();
            if (members.at("kind").asString() == "template") {
                names.insert(fs::path(members.at("path").asString()).filename().string());
            }
        }
        return names;
    }

    test::TempDir dir_;
    fs::path views_ = fs::canonical(dir_.path()) / "views";
};

TEST_F(TemplateCache, ReturnsTheSameObjectForOnePath) {
    const TemplateEngine engine(views_);
    EXPECT_TRUE(engine.describeCache().asArray()->empty());
    const auto first = engine.compileTemplate(views_ / "index.hvx");
    EXPECT_EQ(engine.compileTemplate(views_ / "index.hvx"), first);
    EXPECT_EQ(engine.compileTemplate(views_ / "a/../index.hvx"), first);
    EXPECT_EQ(engine.compileTemplate(engine.resolveViewPath("./index.hvx")), first);
    EXPECT_EQ(engine.describeCache().asArray()->size(), 1U);
}

TEST_F(TemplateCache, EvictsTheLeastRecentlyUsed) {
    TemplateEngine engine(views_);
    engine.setCacheLimits(2, 2);
    for (const char* name : {"a.hvx", "b.hvx", "c.hvx"})
        (void)engine.compileTemplate(views_ / name);
    EXPECT_EQ(cachedNames(engine), (std::set<std::string>{"b.hvx", "c.hvx"}));

    TemplateEngine used(views_);
    used.setCacheLimits(2, 2);
    const auto a = used.compileTemplate(views_ / "a.hvx");
    (void)used.compileTemplate(views_ / "b.hvx");
    EXPECT_EQ(used.compileTemplate(views_ / "a.hvx"), a);
    (void)used.compileTemplate(views_ / "c.hvx");
    EXPECT_EQ(cachedNames(used), (std::set<std::string>{"a.hvx", "c.hvx"}));

    TemplateEngine production(views_);
    production.setCacheLimits(1, 1);
    production.setProductionMode(true);
    production.precompileTemplates({"a.hvx", "b.hvx", "c.hvx"});
    EXPECT_EQ(cachedNames(production).size(), 3U);
}

TEST_F(TemplateCache, KeysFragmentsByOwnerAndDescribesEntries) {
    writeFile(views_ / "layout.hvx", "[{{ content }}]");
    writeFile(views_ / "partials/nav.hvx", "nav");
    writeFile(views_ / "page.hvx",
              "extend \"layout.hvx\"\nsection content {\n{% if a %}{{ b }}{% else %}c{% end %}\n"
              "include \"partials/nav.hvx\"\n}\nsection title {\nT\n}\n");
    const TemplateEngine engine(views_);
    (void)engine.compileFragment("<p>{{ x }}</p>", std::nullopt);
    (void)engine.compileFragment("<p>{{ x }}</p>", views_ / "index.hvx");
    (void)engine.compileFragment("<p>{{ x }}</p>", views_ / "./index.hvx");
    (void)engine.compileTemplate(views_ / "page.hvx");

    std::size_t fragments = 0;
    const Value described = engine.describeCache();
    for (const Value& entry : *described.asArray()) {
        const Object& members = *entry.asObject();
        EXPECT_EQ(members.size(), 6U);
        const std::string& path = members.at("path").asString();
        if (members.at("kind").asString() == "fragment") {
            ++fragments;
            EXPECT_TRUE(path == "\n<p>{{ x }}</p>" ||
                        path == (views_ / "index.hvx").generic_string() + "\n<p>{{ x }}</p>")
                << path;
            EXPECT_EQ(members.at("node_count").asInteger(), 3);
            EXPECT_EQ(members.at("section_count").asInteger(), 0);
            EXPECT_EQ(members.at("layout").asString(), "");
        } else if (path.ends_with("page.hvx")) {
            EXPECT_EQ(members.at("layout").asString(), (views_ / "layout.hvx").generic_string());
            EXPECT_EQ(members.at("dependencies").toString(),
                      "[" + (views_ / "layout.hvx").generic_string() + ", " +
                          (views_ / "partials/nav.hvx").generic_string() + "]");
            // Body "" has none; content: if(+{{b}}, c), "\n", include, "\n"; title: "T\n".
            EXPECT_EQ(members.at("node_count").asInteger(), 7);
            EXPECT_EQ(members.at("section_count").asInteger(), 2);
        }
    }
    EXPECT_EQ(fragments, 2U);
    EXPECT_EQ(cachedNames(engine), (std::set<std::string>{"layout.hvx", "nav.hvx", "page.hvx"}));
}

} // namespace
} // namespace halvix
