#pragma once
// What MP3 conversions leave behind when the application was killed during one.
#include <wvshell/app.hpp>

#include <boost/asio/awaitable.hpp>

#include <string>
#include <vector>

namespace trelvo_lib::commands {

// Removes the unfinished output of a conversion of each video file (see
// conversion_temp_path) that no conversion, here or in another copy, holds.
// Returns how many were removed.
int remove_conversion_leftovers(const std::vector<std::string>& video_paths);

// The same for every file that the file map and the download records name, on the
// blocking pool: a background task of the start.
boost::asio::awaitable<void> sweep_conversion_leftovers(wvshell::AppHandle app);

}  // namespace trelvo_lib::commands
