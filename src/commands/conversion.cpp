// MP3 conversion: FFmpeg extracts a downloaded video's audio into its MP3 companion
// while its progress lines go to the page.
#include "commands/file_paths.hpp"
#include "commands/command_bodies.hpp"
#include "commands/progress.hpp"
#include "json/json_record.hpp"
#include "tools/child_process.hpp"
#include "tools/ffmpeg.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/this_coro.hpp>

namespace trelvo_lib::commands {

namespace {

using namespace boost::asio::experimental::awaitable_operators;

// Reads FFmpeg's standard error to its end; only its progress lines are passed on.
// A line that is not UTF-8 (a Latin-1 metadata tag, say) is passed over, and the
// reading goes on: FFmpeg blocks for good once the unread pipe is full.
boost::asio::awaitable<void> read_conversion_output(ChildProcess& child, wvshell::AppHandle app) {
    while (auto line = co_await child.read_stderr_line_feed_line()) {
        if (!is_valid_utf8(*line)) continue;
        if (line->find("time=") != std::string::npos || line->find("Duration:") != std::string::npos)
            emit_conversion_progress(app, std::move(*line));
    }
}

}  // namespace

// `video_id` is part of the page's call; the path alone decides.
CommandTask convert_video_to_mp3(CommandCall& call, std::string /*video_id*/, std::string video_path,
                                 Managed<FFmpegManager> ffmpeg) {
    if (auto ready = co_await ffmpeg->ensure_available(); !ready) co_return std::unexpected(ready.error());
    if (!co_await call.blocking([&] { return path_exists(video_path); }))
        co_return fail("Video file does not exist: " + video_path);
    auto output = mp3_companion(video_path);
    if (!output) co_return fail("Invalid video file path");
    const std::string output_path = decode_lossy(*output);

    // The answer names the companion as the caller named the video; FFmpeg, which
    // starts in another folder, gets both paths whole.
    // The child and both waits live on one strand: Asio's operators for the waits
    // are not safe when one completes on another thread while the pair is starting.
    auto strand = boost::asio::make_strand(co_await boost::asio::this_coro::executor);
    auto child = ChildProcess::spawn(strand, ffmpeg->binary_path(),
                                     {"-i", absolute_path(video_path).string(), "-vn", "-acodec", "libmp3lame", "-ab",
                                      "192k", "-ar", "44100", "-y", absolute_path(output_path).string()});
    if (!child) co_return std::unexpected(child.error());
    // The reader and the wait run side by side; the output is read to its end.
    auto both = [](ChildProcess& child, wvshell::AppHandle app) {
        return child.wait() && read_conversion_output(child, std::move(app));
    };
    auto status = co_await boost::asio::co_spawn(strand, both(**child, call.app()), boost::asio::use_awaitable);
    if (!status) co_return std::unexpected(status.error());
    if (!status->success()) co_return fail("FFmpeg conversion failed");
    if (!co_await call.blocking([&] { return path_exists(output_path); })) co_return fail("MP3 file was not created");
    co_return output_path;
}

}  // namespace trelvo_lib::commands
