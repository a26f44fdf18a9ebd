/*
 * Keeps one registry for the whole process and keys each path with siphash13 under a key drawn
 * once per run, using getrandom or std::random_device. Registrations take the registry's write
 * lock before entering a pair.
 */
#include "video_server/path_registry.hpp"

#include "base/diagnostics.hpp"
#include "base/keyed_hash.hpp"
#include "base/quoted.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <random>

namespace trelvo_lib::video_server {

PathRegistry& video_paths() {
    static PathRegistry registry;
    return registry;
}

namespace {

HashKey random_key() {
    std::uint64_t words[2] = {};
    auto* bytes = reinterpret_cast<char*>(words);
    std::size_t got = 0;
    // getrandom may fill fewer bytes than asked or be interrupted, so it is retried until all 16
    // bytes are in; any other error stops it early.
    while (got < sizeof words) {
        const ssize_t n = ::getrandom(bytes + got, sizeof words - got, 0);
        if (n > 0) got += static_cast<std::size_t>(n);
        else if (n < 0 && errno != EINTR) break;
    }
    if (got < sizeof words) {
        // No getrandom(2): the library's source of random numbers reads the system's.
        std::random_device device;
        for (auto& w : words) w = (static_cast<std::uint64_t>(device()) << 32) | device();
    }
    return {words[0], words[1]};
}

}  // namespace

std::string path_hash(std::string_view canonical_path) {
    // Initialised once, on the first call, and the same for every later hash in the run.
    static const HashKey key = random_key();
    // A 64-bit value is at most 16 hex digits, plus the terminator, so snprintf never truncates.
    char text[17];
    std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(siphash13(canonical_path, key)));
    return text;
}

boost::asio::awaitable<void> register_video_path(std::string path_hash, std::string path) {
    log_line("Registering video path: " + path_hash + " -> " + quote_for_log(path));
    auto& registry = video_paths();
    // The write lock stays held until the coroutine ends.
    auto guard = co_await registry.lock.write();
    registry.paths.insert_or_assign(std::move(path_hash), std::move(path));
}

}  // namespace trelvo_lib::video_server
