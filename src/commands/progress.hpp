#pragma once
// The events through which the core reports long operations and queue changes.
// Emitting never waits for a page; a failed emission changes nothing.
#include <wvshell/app.hpp>

#include <string>

namespace trelvo_lib {

inline constexpr const char* kDownloadProgressEvent = "download-progress";
inline constexpr const char* kQueueUpdatedEvent = "queue-updated";
inline constexpr const char* kConversionProgressEvent = "conversion-progress";

// One output line of a running yt-dlp download, without its line terminator.
struct DownloadProgress {
    std::string line;
};

// One progress line of a running FFmpeg conversion.
struct ConversionProgress {
    std::string line;
};

inline wvshell::Json to_json(const DownloadProgress& p) { return {{"line", p.line}}; }
inline wvshell::Json to_json(const ConversionProgress& p) { return {{"line", p.line}}; }

inline void emit_download_progress(const wvshell::AppHandle& app, std::string line) {
    app.emit(kDownloadProgressEvent, to_json(DownloadProgress{std::move(line)}));
}
inline void emit_conversion_progress(const wvshell::AppHandle& app, std::string line) {
    app.emit(kConversionProgressEvent, to_json(ConversionProgress{std::move(line)}));
}
inline void emit_queue_updated(const wvshell::AppHandle& app) { app.emit(kQueueUpdatedEvent, nullptr); }

}  // namespace trelvo_lib
