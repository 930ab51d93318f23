#pragma once

#include "project/settings.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace halvix {

// One variable of an environment: nothing when it is unset or empty.
using EnvironmentLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The process's own environment.
[[nodiscard]] EnvironmentLookup processEnvironment();

// The settings of `config` with the variables of `environment` in place of
// the keys they name, so secrets need not live in the file:
//
//   HALVIX_PORT, else PORT    "port"
//   HALVIX_HOST               "host"
//   DATABASE_URL              "database": {"url"}
//   REDIS_URL                 "sessions": {"url"}
//   HALVIX_REDIS_PASSWORD     "sessions": {"password"}
//   HALVIX_SECRET_KEY         "secret_key"
//
// A variable is checked as its key is, its errors naming it
// ("Environment variable 'HALVIX_PORT' must be an integer."). The port,
// host and database URL in use also replace their keys in `config`, so a
// script reads what the server uses; the session store's URL and password
// and the secret key stay out of it, as no script needs them.
[[nodiscard]] ProjectSettings loadProjectSettings(const Value& config,
                                                  const EnvironmentLookup& environment);

} // namespace halvix
