/*
 * Keeps the followed channels as a JSON list in channels.json under the application data
 * directory. Each edit rereads the list inside file_.change, alters it and writes it back whole,
 * and it skips the write when nothing changes.
 */
#include "library/store.hpp"

#include <algorithm>

#include "wvshell/paths.hpp"

namespace trelvo_lib {

Result<std::shared_ptr<Store>> Store::create(const wvshell::PathResolver& paths) {
    auto dir = paths.app_data_dir();
    if (!dir) return fail(dir.error());
    return create_in(*dir);
}

Result<std::shared_ptr<Store>> Store::create_in(const std::filesystem::path& app_data_dir) {
    if (auto made = ensure_directory(app_data_dir); !made) return std::unexpected(made.error());
    return std::make_shared<Store>(app_data_dir / "channels.json");
}

Result<std::vector<Channel>> Store::get_channels() const {
    return file_.read_value<std::vector<Channel>>();
}

Result<void> Store::save_channel(const Channel& channel) const {
    return file_.change([&]() -> Result<void> {
        auto channels = get_channels();
        if (!channels) return std::unexpected(channels.error());
        // A channel whose id is already stored counts as success with no write, so saving it again
        // leaves the stored record as it was.
        if (std::ranges::any_of(*channels, [&](const Channel& c) { return c.id == channel.id; })) return {};
        channels->push_back(channel);
        return file_.write(*channels);
    });
}

Result<void> Store::remove_channel(std::string_view id) const {
    return file_.change([&]() -> Result<void> {
        auto channels = get_channels();
        if (!channels) return std::unexpected(channels.error());
        // Matches on the id field alone; only the first match is erased.
        const auto it = std::ranges::find(*channels, id, &Channel::id);
        if (it == channels->end()) return {};
        channels->erase(it);
        return file_.write(*channels);
    });
}

}  // namespace trelvo_lib
