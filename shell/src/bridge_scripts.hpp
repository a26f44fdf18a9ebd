#pragma once
#include <string>
#include <string_view>

namespace wvshell {

// The script world that talks to the native side; the page's own scripts cannot reach it.
inline constexpr const char* kBridgeWorld = "wvshell";
inline constexpr const char* kBridgeHandler = "wvshell";

extern const std::string_view kIsolatedBridgeScript;  // runs in kBridgeWorld, top frame only
extern const std::string_view kWindowTransport;       // the page's transport to the isolated world

// The script that defines window.__WVSHELL__ for the page over the given transport.
std::string page_bridge_script(std::string_view transport);

}  // namespace wvshell
