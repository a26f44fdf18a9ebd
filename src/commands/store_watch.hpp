#pragma once
// Changes that other processes make to the queue and the download records: a second
// copy of the application on the same data folder serves the queue for both. The copy
// that changes a file tells its own page by its own event; every other copy learns of
// the change here.
#include <wvshell/app.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace trelvo_lib::commands {

// What the events read from one inotify descriptor tell about a set of watched files:
// whether any of them was changed by another process. A store file is only ever
// replaced by a rename from a temporary file whose name carries the writer's process
// id, so this process's own replacements are known by the name they were renamed
// from, through the cookie that pairs the two halves of a rename.
class StoreChanges {
public:
    struct File {
        int watch;         // the descriptor's watch of the file's folder
        std::string name;  // the file's name in that folder
    };
    StoreChanges(const std::vector<File>& files, long own_pid);

    // Takes one read's worth of events; true when they tell of another process's
    // change of a watched file (or of events lost, when the queue overflowed).
    bool take(std::string_view events);

private:
    struct Watched {
        File file;
        std::string own;  // how the names of this process's new files for it begin
    };
    bool watched(int watch, std::string_view name) const;

    std::vector<Watched> files_;
    std::vector<std::uint32_t> own_moves_;  // cookies of this process's renames not yet completed
};

// From now on emits "queue-updated" whenever another process changes the queue or the
// download records. The folders are watched before this returns, so no change made
// after start-up goes unseen; the events are read by a task of the runtime from an
// inotify descriptor (no event, no work) until the runtime stops. When the folders
// cannot be watched it says so once on standard error, and the page only sees what
// it reads for this copy's own changes.
void follow_store_changes(const wvshell::AppHandle& app);

}  // namespace trelvo_lib::commands
