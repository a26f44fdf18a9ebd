/*
 * Works out path facts from the text alone, touching the file system only to stat or make
 * absolute; mp3_companion and conversion_temp_path both split with last_component and rebuild from
 * its parent and name.
 */
#include "commands/file_paths.hpp"

#include <sys/stat.h>

namespace trelvo_lib {

bool names_nothing(std::string_view path) { return path.find('\0') != std::string_view::npos; }

bool path_exists(std::string_view path) {
    if (names_nothing(path)) return false;
    struct stat st {};
    return ::stat(std::string(path).c_str(), &st) == 0;
}

std::optional<LastComponent> last_component(std::string_view path) {
    // Trailing separators and "." components name the same place.
    for (;;) {
        while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
        // Strips "." components after trailing slashes: "a/b/./" becomes "a/b/." and then "a/b",
        // giving parent "a" and name "b".
        if (path.size() > 2 && path.ends_with("/.")) {
            path.remove_suffix(2);
            continue;
        }
        break;
    }
    const auto slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    std::string_view parent = slash == std::string_view::npos ? std::string_view{} : path.substr(0, slash);
    // A name right under the root, such as "/x", keeps "/" as its parent rather than an empty one.
    if (slash == 0) parent = "/";
    while (parent.size() > 1 && parent.ends_with('/')) parent.remove_suffix(1);
    return LastComponent{std::string(parent), std::string(name)};
}

std::string file_stem(std::string_view name) {
    const auto dot = name.rfind('.');
    // A leading dot is not an extension: ".bashrc" stays whole.
    if (dot == std::string_view::npos || dot == 0) return std::string(name);
    return std::string(name.substr(0, dot));
}

std::filesystem::path absolute_path(const std::filesystem::path& path) {
    std::error_code ec;
    auto absolute = std::filesystem::absolute(path, ec);
    // If the absolute path cannot be formed, the path comes back unchanged.
    return ec ? path : absolute;
}

std::optional<std::string> mp3_companion(std::string_view video_path) {
    auto last = last_component(video_path);
    if (!last) return std::nullopt;
    std::string out = last->parent;
    // An empty parent adds no separator: "v.mp4" gives "v.mp3".
    if (!out.empty() && !out.ends_with('/')) out += '/';
    return out + file_stem(last->name) + ".mp3";
}

std::optional<std::string> conversion_temp_path(std::string_view companion, int choice) {
    auto last = last_component(companion);
    if (!last) return std::nullopt;
    std::string out = last->parent;
    if (!out.empty() && !out.ends_with('/')) out += '/';
    // For example, "/d/v.mp3" with choice 3 gives "/d/.v.mp3.3.trelvo-converting".
    const std::string number = choice > 1 ? "." + std::to_string(choice) : "";
    return out + "." + last->name + number + ".trelvo-converting";
}

}  // namespace trelvo_lib
