#include "video_server/path_registry.hpp"

#include "base/diagnostics.hpp"
#include "base/quoted.hpp"

namespace trelvo_lib::video_server {

PathRegistry& video_paths() {
    static PathRegistry registry;
    return registry;
}

boost::asio::awaitable<void> register_video_path(std::string path_hash, std::string path) {
    log_line("Registering video path: " + path_hash + " -> " + quote_for_log(path));
    auto& registry = video_paths();
    auto guard = co_await registry.lock.write();
    registry.paths.insert_or_assign(std::move(path_hash), std::move(path));
}

}  // namespace trelvo_lib::video_server
