#pragma once
// VIDEO_PATHS: the files the video server may serve, by path hash. In memory only;
// entries are added or replaced, never removed, and nothing survives a restart.
#include "video_server/async_rw_lock.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace trelvo_lib::video_server {

struct PathRegistry {
    AsyncRwLock lock;
    std::unordered_map<std::string, std::string> paths;  // hash (exact text) -> canonical path
};

// The one registry of the process, created empty at its first use.
PathRegistry& video_paths();

// The registry's key for a canonical path: lower-case hexadecimal without leading
// zeros, keyed by a key drawn at random once in each run, so that no other program
// can work out the address of a file it guesses, and no address outlives the run.
std::string path_hash(std::string_view canonical_path);

// Logs the registration and enters the pair, replacing the path of an equal hash.
boost::asio::awaitable<void> register_video_path(std::string path_hash, std::string path);

}  // namespace trelvo_lib::video_server
