#pragma once

#include <cstdint>
#include <stdexcept>

namespace halvix {

class Interpreter;

// Ends a script run by `halvix run` with the status exit() was given. Like
// a return it passes every catch (it is no HalvixError) and finally blocks
// run; the command turns it into the process's exit status.
class ScriptExit : public std::runtime_error {
public:
    explicit ScriptExit(std::uint8_t status)
        : std::runtime_error("exit() outside a script run"), status_(status) {}
    [[nodiscard]] std::uint8_t status() const { return status_; }

private:
    std::uint8_t status_;
};

// Where exit() stands: anywhere but a script it fails with "exit() ends a
// script run by halvix run; a route returns instead.".
enum class ExitUse { Refused, EndsScript };

// exit([status]), replaceable by a program's own `exit`. Ending a script,
// its status is an integer from 0 to 255 (0 when absent).
void defineExitBuiltin(Interpreter& interpreter, ExitUse use);

} // namespace halvix
