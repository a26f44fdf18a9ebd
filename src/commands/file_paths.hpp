#pragma once
// What the downloaded-file commands need to know of a path: whether it exists, its
// last component and stem, and the MP3 companion a conversion writes beside it.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace trelvo_lib {

// A path that holds a NUL names nothing: the system would take it only up to the
// NUL, which names another file (often an existing one, never the one meant).
bool names_nothing(std::string_view path);

// Whether the file system reports the path's metadata, following links; a broken
// link, a path that cannot be examined and one that names nothing do not exist.
bool path_exists(std::string_view path);

struct LastComponent {
    std::string parent;  // may be empty for a relative single name
    std::string name;
};
// The last component, trailing separators ignored; none for an empty path, a
// root, or a path that ends in "." or "..".
std::optional<LastComponent> last_component(std::string_view path);

// The name without its final extension: the whole name when it holds no full stop
// or only a leading one.
std::string file_stem(std::string_view name);

// The path against the folder the application runs in. Children start in the data
// folder, where a relative path names another file (and one that begins with "-"
// reads as an option): every path handed to one is made absolute first.
std::filesystem::path absolute_path(const std::filesystem::path& path);

// The parent directory joined with the stem and ".mp3"; none without a last component.
std::optional<std::string> mp3_companion(std::string_view video_path);

// Where a conversion has FFmpeg write a companion until it is whole: beside it, as
// "." + its name + ".trelvo-converting", a name that no companion, partial download
// or yt-dlp stem of the folder can be. None without
// a last component. Where that name is taken (by a file of the user's, say), choice n
// from 2 on gives "." + its name + ".n.trelvo-converting".
std::optional<std::string> conversion_temp_path(std::string_view companion, int choice = 1);

}  // namespace trelvo_lib
