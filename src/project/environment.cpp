#include "project/environment.hpp"

#include "platform/environment.hpp"
#include "project/config.hpp"

#include <charconv>
#include <initializer_list>
#include <limits>
#include <utility>

namespace halvix {
namespace {

struct Variable {
    std::string name;
    std::string value;
};

// The first of `names` that is set.
std::optional<Variable> firstSet(const EnvironmentLookup& environment,
                                 std::initializer_list<std::string_view> names) {
    for (const std::string_view name : names) {
        if (std::optional<std::string> value = environment(name)) {
            return Variable{std::string(name), std::move(*value)};
        }
    }
    return std::nullopt;
}

std::string sourceOf(const Variable& variable) {
    return "Environment variable '" + variable.name + "'";
}

// Decimal digits with an optional minus, as a JSON integer is written; too
// many digits read as a number out of every range.
std::optional<std::int64_t> integerOf(std::string_view text) {
    std::int64_t integer = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), integer);
    if (end != text.data() + text.size()) return std::nullopt;
    if (error == std::errc::result_out_of_range) {
        return text.starts_with('-') ? std::numeric_limits<std::int64_t>::min()
                                     : std::numeric_limits<std::int64_t>::max();
    }
    if (error != std::errc()) return std::nullopt;
    return integer;
}

void overrideListenAddress(ProjectSettings& settings, const Value& config,
                           const EnvironmentLookup& environment) {
    if (const std::optional<Variable> port = firstSet(environment, {"HALVIX_PORT", "PORT"})) {
        settings.port = Checked<std::uint16_t>::of(
            [&] { return portFrom(integerOf(port->value), sourceOf(*port)); });
        if (settings.port.holdsValue()) setMember(config, "port", Value(settings.port.value()));
    }
    if (const std::optional<std::string> host = environment("HALVIX_HOST")) {
        settings.host = Checked<std::optional<std::string>>::of([&] { return host; });
        setMember(config, "host", Value(*host));
    }
}

// A "database" that is a path becomes an object keeping that path.
void overrideDatabase(ProjectSettings& settings, const Value& config,
                      const EnvironmentLookup& environment) {
    const std::optional<std::string> url = environment("DATABASE_URL");
    if (!url) return;
    settings.database.url = url;
    Value section = readSection(config, "database");
    if (!section.isObject()) {
        section = Value(Object());
        setMember(section, "path", Value(settings.database.path.string()));
        setMember(config, "database", section);
    }
    setMember(section, "url", Value(*url));
}

void overrideSecrets(ProjectSettings& settings, const EnvironmentLookup& environment) {
    if (std::optional<std::string> url = environment("REDIS_URL")) {
        settings.sessions.redisUrl = std::move(*url);
    }
    if (std::optional<std::string> password = environment("HALVIX_REDIS_PASSWORD")) {
        settings.sessions.redisPassword = std::move(password);
    }
    if (const std::optional<Variable> secret = firstSet(environment, {"HALVIX_SECRET_KEY"})) {
        settings.secretKey = Checked<std::optional<std::string>>::of(
            [&] { return std::optional(checkedSecretKey(secret->value, sourceOf(*secret))); });
    }
}

} // namespace

EnvironmentLookup processEnvironment() {
    return [](std::string_view name) { return platform::environmentVariable(std::string(name)); };
}

ProjectSettings loadProjectSettings(const Value& config, const EnvironmentLookup& environment) {
    ProjectSettings settings = loadProjectSettings(config);
    overrideListenAddress(settings, config, environment);
    overrideDatabase(settings, config, environment);
    overrideSecrets(settings, environment);
    return settings;
}

} // namespace halvix
