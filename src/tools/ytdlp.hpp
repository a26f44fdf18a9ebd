#pragma once
// yt-dlp: where its binary lives, fetching and verifying it, and the two read-only
// runs other modules share (a video's formats, a playlist's flat listing).
#include "base/app_error.hpp"
#include "tools/child_process.hpp"
#include "tools/http_client.hpp"

#include <wvshell/app.hpp>

#include <boost/asio/awaitable.hpp>

#include <deque>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace trelvo_lib {

// Serialises one tool's installations. Waiters are suspended coroutines, never
// blocked threads, so a long download behind the gate holds no worker.
class InstallGate {
public:
    class Held {
    public:
        explicit Held(InstallGate* gate) : gate_(gate) {}
        Held(Held&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)) {}
        Held& operator=(Held&&) = delete;
        ~Held() {
            if (gate_) gate_->release();
        }

    private:
        InstallGate* gate_;
    };

    boost::asio::awaitable<Held> acquire();

private:
    void release();

    std::mutex mutex_;
    bool held_ = false;
    std::deque<std::move_only_function<void()>> waiters_;
};

// Emits one installation message to the page; empty when nobody listens.
using ProgressSink = std::function<void(const std::string& message)>;

struct YtDlpSource {
    std::string release_location;  // the release's download folder, without a final "/"
    std::string asset_name;        // the build for this platform

    std::string asset_url() const { return release_location + "/" + asset_name; }
    // The checksum file the project publishes beside every release's assets.
    std::string checksums_url() const { return release_location + "/SHA2-256SUMS"; }

    static YtDlpSource defaults();
};

// Lower-case hexadecimal SHA-256.
std::string sha256_hex(std::string_view bytes);
Result<std::string> sha256_file(const std::filesystem::path& path);
// The digest that a "<hex>  <name>" checksum list gives for `name`.
Result<std::string> checksum_for(std::string_view list, std::string_view name, std::string_view list_name);

class YtDlpManager {
public:
    // The manager of the application: its binary is "yt-dlp" in the data directory,
    // which is created when missing.
    static Result<std::shared_ptr<YtDlpManager>> create(const wvshell::AppHandle& app);

    YtDlpManager(wvshell::Runtime& runtime, std::filesystem::path binary_path, ProgressSink progress,
                 YtDlpSource source = YtDlpSource::defaults(), HttpClientOptions http = {});

    std::filesystem::path binary_path() const { return binary_path_; }
    wvshell::Runtime& runtime() const { return runtime_; }

    // Installs yt-dlp unless something exists at the binary path.
    boost::asio::awaitable<Result<void>> ensure_available();
    // Fetches and verifies the release build under a temporary name, then puts it in
    // place of whatever is at the binary path; a failure leaves that as it was.
    boost::asio::awaitable<Result<void>> download_binary();
    // Replaces an installed binary with the latest release (the update command).
    boost::asio::awaitable<Result<void>> update();

    // yt-dlp's JSON document for one video, as text.
    boost::asio::awaitable<Result<std::string>> get_formats(std::string url);
    // The flat listing of a playlist (at most its first 200 entries), as text.
    boost::asio::awaitable<Result<std::string>> get_playlist_info(std::string url);

    // Runs the binary with these arguments on the blocking pool and collects its
    // output. The error is the operating system's message when it cannot start.
    boost::asio::awaitable<Result<ProcessOutput>> run(std::vector<std::string> args);

private:
    boost::asio::awaitable<Result<void>> install();
    void emit(const std::string& message) const;
    boost::asio::awaitable<Result<std::string>> run_for_text(std::vector<std::string> args,
                                                             std::string failure_prefix);

    wvshell::Runtime& runtime_;
    std::filesystem::path binary_path_;
    ProgressSink progress_;
    YtDlpSource source_;
    HttpClientOptions http_;
};

// yt-dlp's arguments: the options, the end-of-options marker and the operand.
std::vector<std::string> ytdlp_args(std::initializer_list<const char*> options, std::string operand);
// The arguments for one video's information document (-J), without its playlist.
std::vector<std::string> video_info_args(std::string url);

// The start-up check: installs yt-dlp in the background when it is missing.
boost::asio::awaitable<void> init_ytdlp_task(wvshell::AppHandle app);

}  // namespace trelvo_lib
