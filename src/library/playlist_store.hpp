#pragma once
// The followed playlists, kept in playlists.json in the order they were added.
#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

#include "json/json_file.hpp"
#include "library/models.hpp"

namespace wvshell {
class PathResolver;
}

namespace trelvo_lib {

class PlaylistStore {
public:
    static Result<std::shared_ptr<PlaylistStore>> create(const wvshell::PathResolver& paths);
    static Result<std::shared_ptr<PlaylistStore>> create_in(const std::filesystem::path& app_data_dir);

    explicit PlaylistStore(std::filesystem::path file) : file_(std::move(file)) {}
    PlaylistStore(const PlaylistStore&) = delete;
    PlaylistStore& operator=(const PlaylistStore&) = delete;

    const std::filesystem::path& path() const noexcept { return file_.path(); }

    // An empty list when the file does not exist.
    Result<std::vector<Playlist>> get_playlists() const;
    // Appends the playlist unless one with the same id is stored; a stored playlist
    // is never updated.
    Result<void> save_playlist(const Playlist& playlist) const;
    // Removes the first playlist with the id; writes nothing when there is none.
    Result<void> remove_playlist(std::string_view id) const;

private:
    JsonFile file_;
};

}  // namespace trelvo_lib
