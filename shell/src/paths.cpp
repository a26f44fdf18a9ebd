#include "wvshell/paths.hpp"

#include <cstdlib>

namespace wvshell {

std::expected<std::filesystem::path, std::string> PathResolver::app_data_dir() const {
    namespace fs = std::filesystem;
#ifdef __APPLE__
    const char* home = std::getenv("HOME");
    if (!home || !*home) return std::unexpected<std::string>("unknown path");
    return fs::path(home) / "Library" / "Application Support" / identifier_;
#else
    // An XDG variable that is relative must be ignored (XDG Base Directory rules).
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg && fs::path(xdg).is_absolute())
        return fs::path(xdg) / identifier_;
    const char* home = std::getenv("HOME");
    if (!home || !*home) return std::unexpected<std::string>("unknown path");
    return fs::path(home) / ".local" / "share" / identifier_;
#endif
}

}  // namespace wvshell
