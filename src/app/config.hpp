#pragma once
// The application's identity, its window and what the build compiled in.
#include "base/app_error.hpp"

#include <wvshell/context.hpp>

namespace trelvo_lib {

inline constexpr const char* kProductName = "Trelvo";
inline constexpr const char* kVersion = TRELVO_VERSION;
inline constexpr const char* kIdentifier = TRELVO_IDENTIFIER;

// Builds the whole application context. Reads no file: everything is compiled in.
Result<wvshell::Context> build_context();

}  // namespace trelvo_lib
