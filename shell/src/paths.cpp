#include "wvshell/paths.hpp"

#include <cstdlib>

namespace wvshell {

namespace {

namespace fs = std::filesystem;

// `xdg_variable` when it is set and absolute (a relative one must be ignored, by the
// XDG Base Directory rules), else `fallback` under the home folder; then the identifier.
std::expected<fs::path, std::string> per_user(const char* xdg_variable, const fs::path& fallback,
                                              const std::string& identifier) {
#ifndef __APPLE__
    if (const char* xdg = std::getenv(xdg_variable); xdg && *xdg && fs::path(xdg).is_absolute())
        return fs::path(xdg) / identifier;
#else
    (void)xdg_variable;
#endif
    const char* home = std::getenv("HOME");
    if (!home || !*home) return std::unexpected<std::string>("unknown path");
    return fs::path(home) / fallback / identifier;
}

}  // namespace

std::expected<std::filesystem::path, std::string> PathResolver::app_data_dir() const {
#ifdef __APPLE__
    return per_user("", fs::path("Library") / "Application Support", identifier_);
#else
    return per_user("XDG_DATA_HOME", fs::path(".local") / "share", identifier_);
#endif
}

std::expected<std::filesystem::path, std::string> PathResolver::app_cache_dir() const {
#ifdef __APPLE__
    return per_user("", fs::path("Library") / "Caches", identifier_);
#else
    return per_user("XDG_CACHE_HOME", ".cache", identifier_);
#endif
}

}  // namespace wvshell
