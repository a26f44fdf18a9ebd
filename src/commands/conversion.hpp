#pragma once
// What MP3 conversions leave behind when the application was killed during one.
#include <wvshell/app.hpp>

#include <boost/asio/awaitable.hpp>

#include <filesystem>

namespace trelvo_lib::commands {

// Removes the unfinished output of each conversion that the data folder lists and
// that no longer runs (a killed run's, here or in another copy): the very file it
// made, never another of that name. Returns how many were removed.
int remove_conversion_leftovers(const std::filesystem::path& data_dir);

// The same for the application's data folder, on the blocking pool: a background
// task of the start.
boost::asio::awaitable<void> sweep_conversion_leftovers(wvshell::AppHandle app);

}  // namespace trelvo_lib::commands
