#pragma once
// The one error value of the core: every fallible operation returns Result<T>,
// and the message is what the page finally sees.
#include <expected>
#include <string>
#include <utility>

namespace trelvo_lib {

struct AppError {
    std::string message;
    bool operator==(const AppError&) const = default;
};

template <class T = void>
using Result = std::expected<T, AppError>;

inline std::unexpected<AppError> fail(std::string message) {
    return std::unexpected<AppError>(AppError{std::move(message)});
}

}  // namespace trelvo_lib
