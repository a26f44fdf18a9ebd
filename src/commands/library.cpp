// Commands on the followed channels, the playlists and the two settings.
#include "commands/command.hpp"
#include "library/playlist_store.hpp"
#include "library/settings.hpp"
#include "library/store.hpp"

namespace trelvo_lib {

namespace {

CommandTask get_channels(CommandCall& call) {
    TRELVO_TAKE(store, call.state<Store>("store"));
    auto channels = co_await call.blocking([&] { return store->get_channels(); });
    if (!channels) co_return std::unexpected(channels.error());
    co_return CommandValue::record(*channels);
}

CommandTask remove_channel(CommandCall& call) {
    TRELVO_TAKE(id, call.text("id"));
    TRELVO_TAKE(store, call.state<Store>("store"));
    if (auto r = co_await call.blocking([&] { return store->remove_channel(id); }); !r) co_return std::unexpected(r.error());
    co_return nullptr;
}

CommandTask get_playlists(CommandCall& call) {
    TRELVO_TAKE(store, call.state<PlaylistStore>("playlistStore"));
    auto playlists = co_await call.blocking([&] { return store->get_playlists(); });
    if (!playlists) co_return std::unexpected(playlists.error());
    co_return CommandValue::record(*playlists);
}

CommandTask remove_playlist(CommandCall& call) {
    TRELVO_TAKE(id, call.text("id"));
    TRELVO_TAKE(store, call.state<PlaylistStore>("playlistStore"));
    if (auto r = co_await call.blocking([&] { return store->remove_playlist(id); }); !r) co_return std::unexpected(r.error());
    co_return nullptr;
}

CommandTask get_settings(CommandCall& call) {
    TRELVO_TAKE(settings, call.state<SettingsStore>("settings"));
    auto value = co_await call.blocking([&] { return settings->get_settings(); });
    if (!value) co_return std::unexpected(value.error());
    co_return CommandValue::record(*value);
}

CommandTask set_download_directory(CommandCall& call) {
    TRELVO_TAKE(directory, call.text("directory"));
    TRELVO_TAKE(settings, call.state<SettingsStore>("settings"));
    if (auto r = co_await call.blocking([&] { return settings->set_download_directory(directory); }); !r) co_return std::unexpected(r.error());
    co_return nullptr;
}

CommandTask set_enable_quality_selection(CommandCall& call) {
    TRELVO_TAKE(enabled, call.boolean("enabled"));
    TRELVO_TAKE(settings, call.state<SettingsStore>("settings"));
    if (auto r = co_await call.blocking([&] { return settings->set_enable_quality_selection(enabled); }); !r) co_return std::unexpected(r.error());
    co_return nullptr;
}

}  // namespace

void add_library_commands(CommandTable& table) {
    table.push_back({"get_channels", get_channels});
    table.push_back({"remove_channel", remove_channel});
    table.push_back({"get_playlists", get_playlists});
    table.push_back({"remove_playlist", remove_playlist});
    table.push_back({"get_settings", get_settings});
    table.push_back({"set_download_directory", set_download_directory});
    table.push_back({"set_enable_quality_selection", set_enable_quality_selection});
}

}  // namespace trelvo_lib
