#pragma once
// The followed channels, kept in channels.json in the order they were added.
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

class Store {
public:
    static Result<std::shared_ptr<Store>> create(const wvshell::PathResolver& paths);
    static Result<std::shared_ptr<Store>> create_in(const std::filesystem::path& app_data_dir);

    explicit Store(std::filesystem::path file) : file_(std::move(file)) {}
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    const std::filesystem::path& path() const noexcept { return file_.path(); }

    // An empty list when the file does not exist.
    Result<std::vector<Channel>> get_channels() const;
    // Appends the channel unless one with the same id is stored; a stored channel
    // is never updated.
    Result<void> save_channel(const Channel& channel) const;
    // Removes the first channel with the id; writes nothing when there is none.
    Result<void> remove_channel(std::string_view id) const;

private:
    JsonFile file_;
};

}  // namespace trelvo_lib
