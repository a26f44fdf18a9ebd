// A video path's last component, stem and MP3 companion.
#include "commands/file_paths.hpp"

#include <gtest/gtest.h>

using namespace trelvo_lib;

TEST(FilePaths, Mp3CompanionBesideTheVideo) {
    struct Case {
        const char* video;
        std::optional<std::string> mp3;
    } cases[] = {
        {"/m/Show/Title.mp4", "/m/Show/Title.mp3"},
        {"/m/Show/Title.f137.mp4", "/m/Show/Title.f137.mp3"},
        {"/m/Show/Title.f137.webm", "/m/Show/Title.f137.mp3"},
        {"/m/Show/.clip", "/m/Show/.clip.mp3"},
        {"/m/Show/Title", "/m/Show/Title.mp3"},
        {"/m/Show/Title.", "/m/Show/Title.mp3"},
        {"/m/Show/", "/m/Show.mp3"},
        {"/m/Show/.", "/m/Show.mp3"},
        {"/Title.mp4", "/Title.mp3"},
        {"Title.mp4", "Title.mp3"},
        {"/", std::nullopt},
        {"", std::nullopt},
        {"/m/..", std::nullopt},
        {"..", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(mp3_companion(c.video), c.mp3) << c.video;
}

TEST(FilePaths, StemKeepsAllButTheLastExtension) {
    struct Case {
        const char* name;
        const char* stem;
    } cases[] = {{"a.b.c", "a.b"}, {".hidden", ".hidden"}, {".a.b", ".a"}, {"plain", "plain"}, {"end.", "end"}};
    for (const auto& c : cases) EXPECT_EQ(file_stem(c.name), c.stem) << c.name;
}

// A conversion's temporary: beside the companion, hidden, and never a name that a
// companion, a partial download or a yt-dlp stem of the folder can have.
TEST(FilePaths, ConversionTemporaryBesideTheCompanion) {
    struct Case {
        const char* companion;
        int choice;  // the name that is tried first, or one after it
        std::optional<std::string> temp;
    } cases[] = {
        {"/m/Show/Title.mp3", 1, "/m/Show/.Title.mp3.trelvo-converting"},
        {"/m/Show/.clip.mp3", 1, "/m/Show/..clip.mp3.trelvo-converting"},
        {"Title.mp3", 1, ".Title.mp3.trelvo-converting"},
        {"/Title.mp3", 1, "/.Title.mp3.trelvo-converting"},
        {"/", 1, std::nullopt},
        {"/m/Show/Title.mp3", 2, "/m/Show/.Title.mp3.2.trelvo-converting"},
        {"Title.mp3", 12, ".Title.mp3.12.trelvo-converting"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(conversion_temp_path(c.companion, c.choice), c.temp) << c.companion << " " << c.choice;
}
