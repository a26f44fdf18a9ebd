// Commands on the followed channels, the playlists and the two settings.
#include "commands/command_bodies.hpp"
#include "commands/store_change.hpp"
#include "library/playlist_store.hpp"
#include "library/settings.hpp"
#include "library/store.hpp"

namespace trelvo_lib::commands {

// Reads the channels off the calling thread through call.blocking; a failed read is passed back as
// the command's error, and a list becomes a record value.
CommandTask get_channels(CommandCall& call, Managed<Store> store) {
    auto channels = co_await call.blocking([&] { return store->get_channels(); });
    if (!channels) co_return std::unexpected(channels.error());
    co_return CommandValue::record(*channels);
}

// id is taken by value, so it lives in the coroutine frame and the by-reference lambda stays valid
// while store_change suspends; the change is given the runtime and the store's path, and success
// yields a null value.
CommandTask remove_channel(CommandCall& call, std::string id, Managed<Store> store) {
    if (auto r = co_await store_change(call.app().runtime(), store->path(), [&] { return store->remove_channel(id); }); !r) co_return std::unexpected(r.error());
    co_return nullptr;
}

// Follows get_channels, for the playlist store.
CommandTask get_playlists(CommandCall& call, Managed<PlaylistStore> store) {
    auto playlists = co_await call.blocking([&] { return store->get_playlists(); });
    if (!playlists) co_return std::unexpected(playlists.error());
    co_return CommandValue::record(*playlists);
}

// Errors from store_change pass through unchanged; success returns nullptr, as in remove_channel.
CommandTask remove_playlist(CommandCall& call, std::string id, Managed<PlaylistStore> store) {
    if (auto r = co_await store_change(call.app().runtime(), store->path(), [&] { return store->remove_playlist(id); }); !r) co_return std::unexpected(r.error());
    co_return nullptr;
}

// Settings come back as one record; a failed read returns its error.
CommandTask get_settings(CommandCall& call, Managed<SettingsStore> settings) {
    auto value = co_await call.blocking([&] { return settings->get_settings(); });
    if (!value) co_return std::unexpected(value.error());
    co_return CommandValue::record(*value);
}

// directory is held by value for the same reason as id above; the change goes through the settings
// store's path.
CommandTask set_download_directory(CommandCall& call, std::string directory, Managed<SettingsStore> settings) {
    if (auto r = co_await store_change(call.app().runtime(), settings->path(), [&] { return settings->set_download_directory(directory); }); !r) co_return std::unexpected(r.error());
    co_return nullptr;
}

CommandTask set_enable_quality_selection(CommandCall& call, bool enabled, Managed<SettingsStore> settings) {
    if (auto r = co_await store_change(call.app().runtime(), settings->path(), [&] { return settings->set_enable_quality_selection(enabled); }); !r) co_return std::unexpected(r.error());
    co_return nullptr;
}

}  // namespace trelvo_lib::commands
