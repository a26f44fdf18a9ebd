#pragma once
#include "wvshell/app.hpp"

#include <atomic>
#include <map>
#include <utility>

namespace wvshell {

class AppInner {
public:
    AppInner(Context ctx, std::vector<std::unique_ptr<Plugin>> plugins, InvokeHandler handler);

    Context context;
    PathResolver paths;
    Runtime runtime;
    std::vector<std::unique_ptr<Plugin>> plugins;
    InvokeHandler handler;
    EachHandler each_handler;
    std::atomic<bool> ended{false};

    std::mutex state_mutex;
    std::unordered_map<std::type_index, std::shared_ptr<void>> state;

    std::mutex events_mutex;
    std::vector<std::shared_ptr<EventSink>> sinks;
    std::map<std::pair<std::string, std::string>, int> listeners;  // (window, event) -> count
};

}  // namespace wvshell
