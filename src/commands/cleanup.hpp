#pragma once
// What downloads leave behind when the application was killed during one.
#include <wvshell/app.hpp>

#include <boost/asio/awaitable.hpp>

namespace trelvo_lib::commands {

// Removes the claim files that no download holds (see `remove_left_claim`) beside
// every folder that the download records, the file map and the queue's entries name,
// on the blocking pool: a background task of the start.
boost::asio::awaitable<void> sweep_left_claims(wvshell::AppHandle app);

}  // namespace trelvo_lib::commands
