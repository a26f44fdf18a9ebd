#pragma once
// The application in its real window with a watcher in its page (tests/programs/
// player_window): the page's reports are read in order, and the page is asked where
// its controls are, so that a test clicks a control once it shows and waits for what
// the page does, however slow the build.
#include "host_client.hpp"

#include <functional>
#include <string>
#include <vector>

namespace trelvo_test {

class WatchedWindow {
public:
    // `program`: the watched window's executable; `env` adds to the isolated environment.
    WatchedWindow(const TempDir& home, const VirtualDisplay& display, const std::filesystem::path& program,
                  std::vector<std::pair<std::string, std::string>> env = {})
        : display_(display), app_(home.path(), with(isolated_env(home, display), std::move(env)), program) {}

    HostProcess& app() { return app_; }

    // The next report that `pred` accepts, skipping the others; null when none came in time.
    Json next(const std::function<bool(const Json&)>& pred, std::chrono::milliseconds timeout) {
        Json found;
        app_.wait_lines(
            [&](const std::vector<std::string>& lines) {
                for (; seen_ < lines.size() && found.is_null(); ++seen_) {
                    if (!lines[seen_].starts_with("{\"probe\"")) continue;
                    Json report = Json::parse(lines[seen_], nullptr, false);
                    if (!report.is_discarded() && pred(report)) found = std::move(report);
                }
                return !found.is_null();
            },
            timeout);
        return found;
    }
    Json next(const std::string& probe, std::chrono::milliseconds timeout) {
        return next([&](const Json& r) { return r["probe"] == probe; }, timeout);
    }

    void order(const Json& order) { app_.send_raw(order.dump()); }

    // The page's last reports and the application's standard error, for a failure's message.
    std::string story() const {
        std::vector<std::string> reports, others;
        for (const auto& line : app_.lines()) (line.starts_with("{\"probe\"") ? reports : others).push_back(line);
        const auto last = [](const std::vector<std::string>& lines, size_t n) {
            std::string text;
            for (size_t i = lines.size() > n ? lines.size() - n : 0; i < lines.size(); ++i) text += lines[i] + "\n";
            return text;
        };
        return "last reports:\n" + last(reports, 8) + "last lines of the application and the page's console:\n" +
               last(others, 20) + "stderr:\n" + app_.stderr_text();
    }

    // The centre of the first element matching `selector` (and, when `text` is given,
    // whose text is `text`) once the page shows it, or null.
    Json shown(const std::string& selector, const std::string& text = {}) {
        Json ask = {{"rect", selector}};
        if (!text.empty()) ask["text"] = text;
        order(ask);
        const Json answer = next("rect", std::chrono::seconds(60));
        return answer.is_null() ? answer : answer["rect"];
    }

    // Clicks the centre of that element once the page shows it.
    bool click(const std::string& selector, const std::string& text = {}) {
        const Json rect = shown(selector, text);
        if (rect.is_null()) return false;
        const auto x = std::to_string(rect["x"].get<int>()), y = std::to_string(rect["y"].get<int>());
        run_capture("DISPLAY=" + display_.name() +
                    " xdotool search --onlyvisible --name '^Trelvo$' mousemove --window %1 " + x + " " + y + " click 1");
        return true;
    }

    // The video server's port, from its start-up line.
    int server_port() {
        int port = 0;
        app_.wait_lines(
            [&](const std::vector<std::string>& lines) {
                for (const auto& line : lines)
                    if (line.starts_with("Video server started on port ")) port = std::stoi(line.substr(29));
                return port != 0;
            },
            std::chrono::seconds(30));
        return port;
    }

private:
    static std::vector<std::pair<std::string, std::string>> with(std::vector<std::pair<std::string, std::string>> env,
                                                                 std::vector<std::pair<std::string, std::string>> more) {
        env.insert(env.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
        return env;
    }

    const VirtualDisplay& display_;
    HostProcess app_;
    size_t seen_ = 0;
};

// A media element's report that says it is playing: not paused, no error, a frame to show.
inline bool media_playing(const Json& r) {
    return r["paused"] == false && r["error"].is_null() && r["readyState"].get<int>() >= 2;
}

}  // namespace trelvo_test
