/*
 * Keeps the followed playlists as one JSON array file in the app data folder. Creation makes sure
 * the folder exists. Each edit reads the list, changes it and writes it back inside file_.change,
 * so no other change runs between the read and the write.
 */
#include "library/playlist_store.hpp"

#include <algorithm>

#include "wvshell/paths.hpp"

namespace trelvo_lib {

Result<std::shared_ptr<PlaylistStore>> PlaylistStore::create(const wvshell::PathResolver& paths) {
    auto dir = paths.app_data_dir();
    // A failure to resolve the folder is passed on as that error.
    if (!dir) return fail(dir.error());
    return create_in(*dir);
}

Result<std::shared_ptr<PlaylistStore>> PlaylistStore::create_in(const std::filesystem::path& app_data_dir) {
    if (auto made = ensure_directory(app_data_dir); !made) return std::unexpected(made.error());
    return std::make_shared<PlaylistStore>(app_data_dir / "playlists.json");
}

Result<std::vector<Playlist>> PlaylistStore::get_playlists() const {
    return file_.read_value<std::vector<Playlist>>();
}

Result<void> PlaylistStore::save_playlist(const Playlist& playlist) const {
    return file_.change([&]() -> Result<void> {
        // Read inside the change, so the duplicate check sees the file as it is now.
        auto playlists = get_playlists();
        if (!playlists) return std::unexpected(playlists.error());
        // A duplicate id returns success with no write, so the stored entry keeps its old fields.
        if (std::ranges::any_of(*playlists, [&](const Playlist& p) { return p.id == playlist.id; })) return {};
        playlists->push_back(playlist);
        return file_.write(*playlists);
    });
}

Result<void> PlaylistStore::remove_playlist(std::string_view id) const {
    return file_.change([&]() -> Result<void> {
        auto playlists = get_playlists();
        if (!playlists) return std::unexpected(playlists.error());
        // Compares each playlist's id with the string_view, projected through Playlist::id.
        const auto it = std::ranges::find(*playlists, id, &Playlist::id);
        // A missing id is a success that leaves the file untouched.
        if (it == playlists->end()) return {};
        playlists->erase(it);
        return file_.write(*playlists);
    });
}

}  // namespace trelvo_lib
