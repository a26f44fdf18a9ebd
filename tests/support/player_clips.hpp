#pragma once
// Clips shaped like real downloads, made by ffmpeg the first time they are asked for and
// kept in the build tree, so that every later test, benchmark and run reuses them.
#include <cstdint>
#include <filesystem>
#include <string>

namespace trelvo_test {

struct ClipRecipe {
    const char* name;  // the file name a download would have
    const char* ffmpeg_args;
    std::uintmax_t min_bytes;
};

// 45 s of 1080p H.264/AAC at 10 Mbit/s (over 50 MB), as a merged download leaves it.
extern const ClipRecipe kDownloadMp4;
// 25 s of 720p VP9/Opus at 8 Mbit/s (over 20 MB).
extern const ClipRecipe kDownloadWebm;
// Half an hour of sound, as the application's MP3 conversion writes it.
extern const ClipRecipe kHalfHourMp3;
// A small video, for a card whose MP3 companion is the file played.
extern const ClipRecipe kSmallMp4;
// 20 s of 360p H.264 at a constant bit rate, just under 4 MiB (about 3.9 MiB): the
// largest kind of download the player still plays read into the page.
extern const ClipRecipe kJustUnder4MiBMp4;
// Twenty minutes of sound that is quick to make (plain PCM) and takes FFmpeg a while
// to convert: a conversion that a test cuts short.
extern const ClipRecipe kLongLecture;

// The clip's path, made first if it is not there; empty with `error` set when ffmpeg
// made no file of the recipe's size. The name holds a hash of the recipe: a changed
// recipe makes a new clip.
std::filesystem::path made_clip(const ClipRecipe& recipe, std::string& error);

}  // namespace trelvo_test
