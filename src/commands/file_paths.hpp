#pragma once
// What the downloaded-file commands need to know of a path: whether it exists, its
// last component and stem, and the MP3 companion a conversion writes beside it.
#include <optional>
#include <string>
#include <string_view>

namespace trelvo_lib {

// Whether the file system reports the path's metadata, following links; a broken
// link or a path that cannot be examined does not exist.
bool path_exists(const std::string& path);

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

// The parent directory joined with the stem and ".mp3"; none without a last component.
std::optional<std::string> mp3_companion(std::string_view video_path);

}  // namespace trelvo_lib
