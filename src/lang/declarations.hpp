#pragma once

#include "lang/environment.hpp"

#include <memory>
#include <string>

namespace halvix {

struct RouteDeclStmt;
struct TestDeclStmt;

// What a route statement declares: its method and path as evaluated, its
// middleware and body, the scope it captured and the file it stands in.
struct RouteHandler {
    std::string method;
    std::string path;
    const RouteDeclStmt* declaration; // kept alive by the program's owner
    EnvironmentPtr closure;
    std::string sourcePath;
};

using RouteHandlerPtr = std::shared_ptr<RouteHandler>;

// What a test statement declares: its name, its body and the scope it
// captured.
struct TestCase {
    std::string name;
    const TestDeclStmt* declaration; // kept alive by the program's owner
    EnvironmentPtr closure;
};

// A component: its html source and where that begins in its file.
struct Component {
    std::string source;
    SourceSpan origin;
};

// Where route and component statements put what they declare: the host's
// tables (the web application's). The language only declares; the host
// decides what a duplicate is and how requests find a route. Routes hold
// the scopes they captured: the host ends its tables before the
// interpreter that declared into them, which then frees their cycles.
class Declarations {
public:
    virtual ~Declarations() = default;
    virtual void declareRoute(RouteHandlerPtr handler, const SourceSpan& span) = 0;
    // A later component of the same name replaces the earlier.
    virtual void declareComponent(const std::string& name, Component component) = 0;
    [[nodiscard]] virtual const Component* findComponent(const std::string& name) const = 0;
    // Only the test runner's tables take tests: elsewhere a test fails here.
    virtual void declareTest(TestCase test, const SourceSpan& span);
};

} // namespace halvix
