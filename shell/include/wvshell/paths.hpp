#pragma once
#include <expected>
#include <filesystem>
#include <string>

namespace wvshell {

// Finds the per-user folders of an application named by its identifier.
class PathResolver {
public:
    explicit PathResolver(std::string identifier) : identifier_(std::move(identifier)) {}

    // XDG data home on Linux (Application Support on macOS) joined with the
    // identifier; "unknown path" when the platform gives no such folder.
    std::expected<std::filesystem::path, std::string> app_data_dir() const;
    // XDG cache home (Caches on macOS) joined with the identifier.
    std::expected<std::filesystem::path, std::string> app_cache_dir() const;

    const std::string& identifier() const { return identifier_; }

private:
    std::string identifier_;
};

}  // namespace wvshell
