#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace halvix::server {

// A request the server refuses before the application sees it; answered
// with the status's page, the message inside. Other parse failures are
// plain runtime errors, answered with 400.
class HttpError : public std::runtime_error {
public:
    HttpError(std::int32_t status, const std::string& message)
        : std::runtime_error(message), status_(status) {}
    [[nodiscard]] std::int32_t status() const { return status_; }

private:
    std::int32_t status_;
};

} // namespace halvix::server
