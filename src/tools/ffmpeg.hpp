#pragma once
// FFmpeg: where its binary lives and fetching it as a zip archive when it is missing.
#include "base/app_error.hpp"
#include "tools/http_client.hpp"
#include "tools/ytdlp.hpp"

#include <wvshell/app.hpp>

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <memory>
#include <string>

namespace trelvo_lib {

struct FFmpegSource {
    std::string archive_url;   // a zip archive that holds a file named "ffmpeg"
    std::string checksum_url;  // the publisher's SHA-256 of that archive; empty: never install

    static FFmpegSource defaults();
};

class FFmpegManager {
public:
    static Result<std::shared_ptr<FFmpegManager>> create(const wvshell::AppHandle& app);

    // `temp_dir` holds the fixed archive and unpacking paths of every installation;
    // without one, each installation takes this user's folder in the system's
    // temporary directory when it starts, so a bad temporary directory fails only
    // the installations, never the manager.
    FFmpegManager(wvshell::Runtime& runtime, std::filesystem::path binary_path, ProgressSink progress,
                  FFmpegSource source = FFmpegSource::defaults(), HttpClientOptions http = {},
                  std::filesystem::path temp_dir = {});

    std::filesystem::path binary_path() const { return binary_path_; }
    // The fixed paths in a given `temp_dir`.
    std::filesystem::path archive_path() const { return archive_in(temp_dir_); }
    std::filesystem::path extract_dir() const { return extract_dir_in(temp_dir_); }

    // Installs FFmpeg unless something exists at the binary path.
    boost::asio::awaitable<Result<void>> ensure_available();

    // Depth-first search in directory order: the first file (not directory) so named.
    static Result<std::filesystem::path> find_file(const std::filesystem::path& dir, const std::string& name);

private:
    static std::filesystem::path archive_in(const std::filesystem::path& dir) { return dir / "ffmpeg_dl.zip"; }
    static std::filesystem::path extract_dir_in(const std::filesystem::path& dir) { return dir / "ffmpeg_extract"; }
    Result<std::filesystem::path> installation_folder() const;
    boost::asio::awaitable<Result<void>> download_ffmpeg();
    void emit(const std::string& message) const;

    wvshell::Runtime& runtime_;
    std::filesystem::path binary_path_;
    ProgressSink progress_;
    FFmpegSource source_;
    HttpClientOptions http_;
    std::filesystem::path temp_dir_;
};

// The start-up check: installs FFmpeg in the background when it is missing.
boost::asio::awaitable<void> init_ffmpeg_task(wvshell::AppHandle app);

}  // namespace trelvo_lib
