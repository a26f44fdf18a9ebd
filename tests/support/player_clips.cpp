/*
 * Holds the ffmpeg recipes for test clips and builds each clip in the clip cache the first time it
 * is asked for. made_clip names the file after the recipe's stem, a hash of its ffmpeg arguments
 * and its extension, and returns that file at once when it exists. Otherwise it runs ffmpeg into a
 * file named by process id, checks that the output reached the recipe's minimum size, and renames
 * it into place.
 */
#include "player_clips.hpp"

#include "host_client.hpp"

#include <unistd.h>

#include <functional>

namespace fs = std::filesystem;

namespace trelvo_test {

const ClipRecipe kDownloadMp4{
    "Test pattern in 1080p.mp4",
    "-f lavfi -i testsrc2=size=1920x1080:rate=30 -f lavfi -i sine=frequency=440:sample_rate=48000 -t 45 "
    "-c:v libx264 -preset ultrafast -b:v 10M -maxrate 10M -bufsize 20M -pix_fmt yuv420p -c:a aac -b:a 128k -threads 3",
    50'000'000};
const ClipRecipe kDownloadWebm{
    "Test pattern in 720p.webm",
    "-f lavfi -i testsrc2=size=1280x720:rate=30 -f lavfi -i sine=frequency=330:sample_rate=48000 -t 25 "
    "-c:v libvpx-vp9 -deadline realtime -cpu-used 8 -b:v 8M -minrate 8M -maxrate 8M -row-mt 1 "
    "-c:a libopus -b:a 96k -threads 3",
    20'000'000};
const ClipRecipe kHalfHourMp3{
    "Half an hour.mp3",
    "-f lavfi -i sine=frequency=220:sample_rate=44100 -t 1830 -ac 2 -acodec libmp3lame -ab 192k -ar 44100",
    30'000'000};
const ClipRecipe kSmallMp4{
    "Half an hour.mp4",
    "-f lavfi -i testsrc=size=320x180:rate=10 -t 2 -c:v libx264 -preset ultrafast -pix_fmt yuv420p", 1'000};
const ClipRecipe kJustUnder4MiBMp4{
    "Just under 4 MiB.mp4",
    "-f lavfi -i testsrc2=size=640x360:rate=30 -t 20 -c:v libx264 -preset ultrafast -b:v 1640k -minrate 1640k "
    "-maxrate 1640k -bufsize 820k -x264-params nal-hrd=cbr -pix_fmt yuv420p -movflags +faststart",
    3'900'000};

const ClipRecipe kLongLecture{
    "Lecture.mkv", "-f lavfi -i sine=frequency=300:sample_rate=8000 -t 1200 -ac 1 -c:a pcm_s16le", 15'000'000};

fs::path made_clip(const ClipRecipe& recipe, std::string& error) {
    const fs::path dir = TRELVO_CLIP_CACHE;
    fs::create_directories(dir);
    const std::string args = recipe.ffmpeg_args;
    const fs::path name(recipe.name);
    // Example: "Lecture.mkv" whose arguments hash to h becomes Lecture-h.mkv, so editing a
    // recipe's arguments makes a new clip and leaves the old one unused.
    const fs::path clip = dir / (name.stem().string() + "-" + std::to_string(std::hash<std::string>{}(args)) +
                                 name.extension().string());
    if (fs::exists(clip)) return clip;
    // Programs that run side by side may make it at once: each writes its own file, and
    // the rename puts a whole one in place.
    const fs::path part = dir / (clip.stem().string() + "." + std::to_string(getpid()) + name.extension().string());
    // The output path is quoted for the shell, and ffmpeg's error output is merged into the
    // captured log that goes into the error message.
    const std::string log =
        run_capture("ffmpeg -nostdin -hide_banner -loglevel error -y " + args + " '" + part.string() + "' 2>&1");
    std::error_code ec;
    // An output below min_bytes counts as a failed run; the partial file is removed and an empty
    // path returned.
    if (fs::file_size(part, ec) < recipe.min_bytes) {
        error = "ffmpeg made no clip of " + std::to_string(recipe.min_bytes) + " bytes for " + recipe.name + ": " + log;
        fs::remove(part, ec);
        return {};
    }
    // The rename replaces any clip another process has already put in place.
    fs::rename(part, clip);
    return clip;
}

}  // namespace trelvo_test
