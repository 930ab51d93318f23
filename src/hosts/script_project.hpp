#pragma once

#include "server/web_application.hpp"

#include <iosfwd>
#include <memory>

namespace halvix::server {

// The project in the working directory, made ready for scripts as the
// development server makes it ready for its routes: app/, views/ and
// public/, halvix.config.json in the "dev" environment with the
// environment's variables in place (DATABASE_URL...), seen as `config`,
// and a memory session store. No route file has run: a script runs in
// scriptSession() as a top level of its own, seeing `config`, `sqlite`,
// `postgres`, the standard library, view(), imports and packages as routes
// do; a `route` it declares is recorded and never served. No time budget
// applies. `print` writes to `out`, `input` reads `in`.
[[nodiscard]] std::unique_ptr<WebApplication> makeScriptProject(std::istream& in,
                                                                std::ostream& out);

// The same with every route file run (load()): scripts then run in a
// session made over it (makeRequestSession) and see what the route files
// declared. Throws when the project cannot be loaded.
[[nodiscard]] std::unique_ptr<WebApplication> loadScriptProject(std::istream& in,
                                                                std::ostream& out);

} // namespace halvix::server
