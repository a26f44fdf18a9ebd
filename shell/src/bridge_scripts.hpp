#pragma once
#include <string_view>

namespace wvshell {

// The script world that talks to the native side; the page's own scripts cannot reach it.
inline constexpr const char* kBridgeWorld = "wvshell";
inline constexpr const char* kBridgeHandler = "wvshell";

extern const std::string_view kIsolatedBridgeScript;  // runs in kBridgeWorld, top frame only
extern const std::string_view kPageBridgeScript;      // defines window.__WVSHELL__ for the page

}  // namespace wvshell
