#pragma once

#include "server/web_application.hpp"

#include <iosfwd>
#include <memory>

namespace halvix::server {

// The project in the working directory, loaded as the development server
// loads it, for the commands that run scripts in it: app/, views/ and
// public/, halvix.config.json in the "dev" environment with the
// environment's variables in place (DATABASE_URL...), every route file
// run, and a memory session store. Scripts then run in a session made
// over it (makeRequestSession), seeing `config`, `sqlite`, `postgres`,
// the standard library, imports and packages as routes do. `print` writes
// to `out`, `input` reads `in`. Throws when the project cannot be loaded.
[[nodiscard]] std::unique_ptr<WebApplication> loadScriptProject(std::istream& in,
                                                                std::ostream& out);

} // namespace halvix::server
