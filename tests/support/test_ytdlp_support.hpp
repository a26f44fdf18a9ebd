#pragma once
// Helpers shared by the yt-dlp, FFmpeg and YouTube tests: running a coroutine to its
// end, and installing the scripted yt-dlp stand-in with its answers.
#include <wvshell/runtime.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace trelvo_test {

template <class T>
T run_sync(wvshell::Runtime& runtime, boost::asio::awaitable<T> task) {
    return boost::asio::co_spawn(runtime.executor(), std::move(task), boost::asio::use_future).get();
}

inline std::string fixture_path(const std::string& name) {
    return std::string(TRELVO_SOURCE_DIR) + "/tests/fixtures/" + name;
}

inline std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Whether the process is gone, or a zombie that its new parent has not reaped yet.
inline bool process_ended(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return true;
    const auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

inline void write_text(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// The yt-dlp stand-in at `binary`, answering from `responses` (see the script).
class FakeYtDlp {
public:
    explicit FakeYtDlp(std::filesystem::path binary) : binary_(std::move(binary)) {
        std::filesystem::create_directories(binary_.parent_path());
        std::filesystem::copy_file(fixture_path("fake-ytdlp"), binary_,
                                   std::filesystem::copy_options::overwrite_existing);
        std::filesystem::permissions(binary_, std::filesystem::perms(0755));
        respond(nlohmann::json::array());
    }

    void respond(const nlohmann::json& responses) const {
        write_text(binary_.parent_path() / "fake-ytdlp-responses.json", responses.dump());
    }

    // One answer: the exact arguments, then what to print and the exit code.
    static nlohmann::json answer(std::vector<std::string> args, const std::string& stdout_file, int exit = 0,
                                 const std::string& stderr_text = "") {
        nlohmann::json r = {{"args", args}, {"exit", exit}, {"stderr", stderr_text}};
        if (!stdout_file.empty()) r["stdout_file"] = fixture_path("youtube/" + stdout_file);
        return r;
    }
    static nlohmann::json answer_text(std::vector<std::string> args, const std::string& stdout_text, int exit = 0,
                                      const std::string& stderr_text = "") {
        return {{"args", args}, {"exit", exit}, {"stderr", stderr_text}, {"stdout", stdout_text}};
    }

    // Every command line the stand-in was started with, in order.
    std::vector<std::vector<std::string>> calls() const {
        std::vector<std::vector<std::string>> out;
        std::ifstream log(binary_.parent_path() / "fake-ytdlp.log");
        for (std::string line; std::getline(log, line);)
            if (!line.empty()) out.push_back(nlohmann::json::parse(line).get<std::vector<std::string>>());
        return out;
    }

    static std::vector<std::string> listing_args(const std::string& address) {
        return {"--flat-playlist", "-J", "--playlist-end", "200", "--", address};
    }
    static std::vector<std::string> page_args(const std::string& target) {
        return {"-J", "--flat-playlist", "--no-warnings", "--socket-timeout", "30", "--", target};
    }
    static std::vector<std::string> info_args(const std::string& address) {
        return {"-J", "--no-playlist", "--no-warnings", "--socket-timeout", "30", "--", address};
    }

private:
    std::filesystem::path binary_;
};

}  // namespace trelvo_test
