// The rules of a download that need no process: names and their budget, the clash
// counter, finding the written file, the failure texts and the URL forms.
#include "commands/downloads.hpp"
#include "library/download_names.hpp"
#include "library/file_mapping.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>

namespace trelvo_lib {
namespace {

namespace fs = std::filesystem;
using namespace commands;

class Folder {
public:
    Folder() {
        std::random_device rd;
        path_ = fs::temp_directory_path() / ("trelvo-rules-" + std::to_string(rd()));
        fs::create_directories(path_);
    }
    ~Folder() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    // A file `age` old.
    fs::path file(const std::string& name, std::chrono::seconds age = std::chrono::seconds(0)) const {
        const fs::path p = path_ / name;
        std::ofstream(p) << "x";
        fs::last_write_time(p, fs::file_time_type::clock::now() - age);
        return p;
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

TEST(DownloadNames, StemsStayWithinTheBudgetAtCharacterBoundaries) {
    std::string title;
    for (int i = 0; i < 100; ++i) title += "\xE6\xBC\xA2";  // 100 CJK characters: 300 bytes
    const std::string base = download_base_name(title, "vid");
    EXPECT_LE(base.size(), kDownloadStemBudget);
    EXPECT_EQ(base.size() % 3, 0u);  // whole characters only
    EXPECT_EQ(base, title.substr(0, base.size()));
    // The longest name that the pipeline and yt-dlp form from it can be created.
    Folder folder;
    const std::string longest = base + " (99).f251-drc.webm.part-Frag123";
    EXPECT_LE(longest.size(), 255u);
    std::ofstream(folder.path() / longest) << "x";
    EXPECT_TRUE(fs::exists(folder.path() / longest));

    const struct {
        std::string title, video_id, base;
    } cases[] = {
        {"A: title!", "id1", "A_ title_"},
        {"", "dQw4w9WgXcQ", "dQw4w9WgXcQ"},
        {"   ", "dQw4w9WgXcQ", "dQw4w9WgXcQ"},
        {"", "../../x", ".._.._x"},
        {"", "", "_"},
        {"..", "id", "_"},
    };
    for (const auto& c : cases) EXPECT_EQ(download_base_name(c.title, c.video_id), c.base) << c.title;
    EXPECT_EQ(cut_at_character(std::string(199, 'a') + " b"), std::string(199, 'a'));  // no space left at the end
    EXPECT_EQ(download_folder_name(".."), "_");
    EXPECT_EQ(download_folder_name("."), "_");
    EXPECT_EQ(download_folder_name("??"), "_");
    EXPECT_EQ(download_folder_name(" "), "");  // the download directory itself
    EXPECT_LE(download_folder_name(title).size(), kDownloadStemBudget);
}

TEST(ClashCounter, EveryEntryOfTheFolderBlocksItsStem) {
    const struct {
        std::vector<std::string> files, folders;
        int clash;
    } cases[] = {
        {{}, {}, 1},
        {{"B.mp4"}, {}, 2},
        {{"B.mp4", "B (2).mp4"}, {}, 3},
        {{"B.mp3"}, {}, 2},
        {{}, {"B"}, 2},
        {{"B.f137.mp4"}, {}, 1},
        {{"B"}, {}, 2},
        {{"B (2).mp4"}, {}, 1},
    };
    for (const auto& c : cases) {
        Folder folder;
        for (const auto& f : c.files) folder.file(f);
        for (const auto& d : c.folders) fs::create_directory(folder.path() / d);
        EXPECT_EQ(clash_number(folder.path(), "B"), c.clash) << ::testing::PrintToString(c.files);
    }
    EXPECT_EQ(clash_number("/nonexistent/folder", "B"), 1);
    EXPECT_EQ(name_stem(".hidden"), ".hidden");
    EXPECT_EQ(name_stem("a.b.c"), "a.b");
    EXPECT_EQ(name_stem("plain"), "plain");
    EXPECT_EQ(clash_stem("B", 3), "B (3)");
}

// What a download that left no file removes: the files new since its listing under
// its own stem, never one that was there before (a resumed ".part" included), one
// another download's check spares, a folder or a link.
TEST(Leftovers, OnlyTheFilesThisDownloadMadeUnderItsStem) {
    const struct {
        std::string name;
        bool before;   // in the folder before yt-dlp started
        bool removed;
    } files[] = {
        {"B.f137.mp4", false, true},       {"B.f140.m4a", false, true},   {"B.temp.mp4", false, true},
        {"B.f140.m4a.part", false, true},  {"B.f140.m4a.ytdl", false, true}, {"B.mp4.part-Frag2", false, true},
        {"B.f251.webm.part", true, false}, {"B.mp3", true, false},         {"B (2).f137.mp4", false, false},
        {"B0.f137.mp4", false, false},     {"C.mp4", false, false},        {"B.5.f137.mp4", false, false},
        {"B.part", false, true},           {"B.ytdl", false, true},        {"B.mp4.part", false, true},
        {"B.f251-drc.webm", false, true},  {"B.f299.mp4", false, false},   {"B.trelvo-claim", false, false},
        // Made while it ran, by the user or a conversion: never its own, whatever the name.
        {"B.mp3", false, false},           {"B.mp4", false, false},        {"B. Two.mp3", false, false},
        {"B.en.srt", false, false},        {"B.notes.txt", false, false},  {"B.f137", false, false},
    };
    Folder folder;
    for (const auto& f : files)
        if (f.before) folder.file(f.name);
    const FolderListing before = FolderListing::take(folder.path());
    for (const auto& f : files)
        if (!f.before && !fs::exists(folder.path() / f.name)) folder.file(f.name);
    std::ofstream(folder.path() / "B.f251.webm.part", std::ios::app) << "resumed";
    fs::create_directory(folder.path() / "B.d");
    fs::create_directory(folder.path() / "B.f141.m4a.part");
    fs::create_symlink(folder.path() / "C.mp4", folder.path() / "B.link.mp4");
    fs::create_symlink(folder.path() / "C.mp4", folder.path() / "B.f138.mp4");
    auto spared = [&](const fs::path& p) { return p.filename() == "B.f299.mp4"; };

    auto removed = remove_leftovers(folder.path(), "B", before, spared);
    std::ranges::sort(removed);
    std::vector<std::string> expected;
    for (const auto& f : files) {
        if (f.removed) expected.push_back(f.name);
        EXPECT_EQ(fs::exists(folder.path() / f.name), !f.removed) << f.name;
    }
    std::ranges::sort(expected);
    EXPECT_EQ(removed, expected);
    EXPECT_TRUE(fs::is_directory(folder.path() / "B.d"));
    EXPECT_TRUE(fs::is_directory(folder.path() / "B.f141.m4a.part"));
    EXPECT_TRUE(fs::is_symlink(folder.path() / "B.link.mp4"));
    EXPECT_TRUE(fs::is_symlink(folder.path() / "B.f138.mp4"));
}

TEST(YtDlpNames, OnlyWhatYtDlpWritesUnderTheStem) {
    const struct {
        std::string name;
        YtDlpName kind;
    } cases[] = {
        {"Mr", YtDlpName::output},
        {"Mr.mp4", YtDlpName::output},
        {"Mr.MKV", YtDlpName::output},
        {"Mr.unknown_video", YtDlpName::output},
        {"Mr.f137.mp4", YtDlpName::stream},
        {"Mr.f251-drc.webm", YtDlpName::stream},
        {"Mr.part", YtDlpName::piece},
        {"Mr.ytdl", YtDlpName::piece},
        {"Mr.part-Frag12", YtDlpName::piece},
        {"Mr.mp4.part", YtDlpName::piece},
        {"Mr.mp4.ytdl", YtDlpName::piece},
        {"Mr.f137.mp4.part", YtDlpName::piece},
        {"Mr.f137.mp4.part-Frag3", YtDlpName::piece},
        {"Mr.temp.mp4", YtDlpName::piece},
        {"Mr.f140.temp.m4a", YtDlpName::piece},
        {"Mr. Bean.mp4", YtDlpName::none},
        {"Mr. Bean.mp3", YtDlpName::none},
        {"Mr.en.srt", YtDlpName::none},
        {"Mr.notes.txt", YtDlpName::none},
        {"Mr.fun.mp4", YtDlpName::none},
        {"Mr.f137", YtDlpName::none},
        {"Mr.temp", YtDlpName::none},
        {"Mr.part-Frag", YtDlpName::none},
        {"Mr.mp4.part.mp4", YtDlpName::none},
        {"Mr.", YtDlpName::none},
        {"Mr.trelvo-claim", YtDlpName::none},
        {"Mr (2).mp4", YtDlpName::none},
        {"Mrs.mp4", YtDlpName::none},
        {"M.mp4", YtDlpName::none},
    };
    for (const auto& c : cases) EXPECT_EQ(ytdlp_name("Mr", c.name), c.kind) << c.name;
}

TEST(FindDownloadedFile, FilesOfThisRunByStemOrVideoExtension) {
    using std::chrono::hours;
    using std::chrono::seconds;
    struct File {
        std::string name;
        seconds age{0};  // as the server's Last-Modified may set it
        bool before = false;  // in the folder before yt-dlp started
        std::string bytes = "x";
    };
    const FindRules ok{}, failed{nullptr, true, false}, merged{nullptr, false, true};
    const struct {
        std::vector<File> files;
        FindRules rules;
        std::optional<std::string> found;
    } cases[] = {
        {{{"B.mp4.part"}, {"B.ytdl"}, {"B.mp4.part-Frag3"}}, ok, std::nullopt},
        {{{"B.mp4"}}, ok, "B.mp4"},
        {{{"B.f137.mp4"}}, ok, "B.f137.mp4"},
        {{{"C.webm"}}, ok, "C.webm"},
        {{{"C.txt"}}, ok, std::nullopt},
        {{{"B.MP4", seconds(299)}}, ok, "B.MP4"},
        {{{"C.MKV", seconds(10)}}, ok, "C.MKV"},
        {{{"B.old.mp4", seconds(100)}, {"B.mp4", seconds(5)}}, ok, "B.mp4"},
        // Names that only begin with the stem are another title's or the user's, made
        // while the download ran: a companion MP3, subtitles, notes, another video.
        {{{"B. Two.mp3"}, {"B.en.srt"}, {"B.notes.txt"}, {"B. Two.mp4"}, {"Bx.mkv"}}, ok, std::nullopt},
        {{{"B.mp4", seconds(10)}, {"B. Two.mp3"}, {"B.en.srt"}}, ok, "B.mp4"},
        {{{"B.mp3"}}, ok, std::nullopt},
        // The user's subtitles or notes named after the video, while it downloads.
        {{{"B.mp4", seconds(10)}, {"B.srt"}, {"B.txt"}}, ok, "B.mp4"},
        {{{"B.srt"}, {"B.jpg"}}, failed, std::nullopt},
        {{{"B.unknown_video"}}, failed, "B.unknown_video"},
        {{{"B.trelvo-claim"}}, ok, std::nullopt},
        // The stem's own name outranks its streams and any other video, newer or not.
        {{{"B.mp4", seconds(10)}, {"B.f137.mp4"}, {"C.webm"}}, ok, "B.mp4"},
        {{{"B.f137.mp4", seconds(10)}, {"C.webm"}}, ok, "B.f137.mp4"},
        {{{"B.mp4", seconds(10)}, {"B.webm", seconds(5)}}, failed, "B.webm"},
        // A finished file dated by the server is new all the same.
        {{{"B.mp4", hours(24 * 400)}}, ok, "B.mp4"},
        // What was there before is never this run's, old or recent.
        {{{"B.mp4", seconds(0), true}}, ok, std::nullopt},
        {{{"B.mp4", seconds(0), true}, {"C.mkv", seconds(0), true}}, ok, std::nullopt},
        // Another title that begins with this one, and its MP3.
        {{{"B0.mp4", seconds(0), true}, {"B0.mp3"}}, ok, std::nullopt},
        // A post-processor's output before its rename, and an empty file.
        {{{"B.temp.mp4"}}, ok, std::nullopt},
        {{{"B.mp4", seconds(0), false, ""}}, ok, std::nullopt},
        {{{"B.mp4", seconds(0), false, ""}, {"B.webm"}}, failed, "B.webm"},
        // Streams that a merge was to join are no download.
        {{{"B.f137.mp4"}, {"B.f140.m4a"}}, merged, std::nullopt},
        {{{"B.f251-drc.webm"}}, failed, std::nullopt},
        // After a failure only this download's own name counts.
        {{{"C.webm"}}, failed, std::nullopt},
        {{{"B.webm"}}, failed, "B.webm"},
        {{{"B.webm.part"}, {"B.temp.mp4"}}, failed, std::nullopt},
    };
    for (const auto& c : cases) {
        Folder folder;
        auto make = [&](const File& f) {
            const fs::path p = folder.path() / f.name;
            std::ofstream(p) << f.bytes;
            fs::last_write_time(p, fs::file_time_type::clock::now() - f.age);
        };
        for (const auto& f : c.files)
            if (f.before) make(f);
        const FolderListing before = FolderListing::take(folder.path());
        for (const auto& f : c.files)
            if (!f.before) make(f);
        FindRules rules = c.rules;
        rules.before = &before;
        auto found = find_downloaded_file(folder.path(), "B", rules);
        EXPECT_EQ(found ? std::optional(found->filename().string()) : std::nullopt, c.found)
            << ::testing::PrintToString(c.files.front().name);
    }
    // A file replaced under its old name (yt-dlp renames a finished download into
    // place) is this run's; one merely read is not.
    Folder folder;
    const fs::path file = folder.file("B.mp4");
    const FolderListing before = FolderListing::take(folder.path());
    const FindRules rules{&before, false, false};
    EXPECT_EQ(find_downloaded_file(folder.path(), "B", rules), std::nullopt);
    std::ofstream(folder.path() / "B.mp4.part") << "new";
    fs::rename(folder.path() / "B.mp4.part", file);
    EXPECT_EQ(find_downloaded_file(folder.path(), "B", rules), file);

    // Another video's file is skipped, whatever else matches.
    Folder other_folder;
    const fs::path other = other_folder.file("C.mp4");
    auto taken = [&](const fs::path& p) { return p == other; };
    EXPECT_EQ(find_downloaded_file(other_folder.path(), "B", {}, taken), std::nullopt);
    // A sub-folder is not a file.
    fs::create_directory(other_folder.path() / "B.mp4");
    EXPECT_EQ(find_downloaded_file(other_folder.path(), "B", {}, taken), std::nullopt);
}

// What a run that ended before its recording left: the finished file under the base
// name or a clash stem, never an intermediate, an empty file, another title, an MP3
// or another video's recorded file.
TEST(FindLeftDownload, OnlyAFinishedVideoUnderTheNameOrAClashStem) {
    const struct {
        std::vector<std::string> files;
        std::optional<std::string> found;
    } cases[] = {
        {{"B.mp4"}, "B.mp4"},
        {{"B (2).webm"}, "B (2).webm"},
        {{"B.f137.mp4", "B.f140.m4a", "B.temp.mp4", "B.mp4.part"}, std::nullopt},
        {{"B.mp3", "B0.mp4", "B (x).mp4", "B ().mp4"}, std::nullopt},
        {{"empty:B.mp4"}, std::nullopt},
        {{"C.mp4"}, std::nullopt},
    };
    for (const auto& c : cases) {
        Folder folder;
        for (const auto& name : c.files) {
            if (name.starts_with("empty:")) std::ofstream(folder.path() / name.substr(6));
            else folder.file(name);
        }
        auto found = find_left_download(folder.path(), "B");
        EXPECT_EQ(found ? std::optional(found->filename().string()) : std::nullopt, c.found) << c.files.front();
    }
    Folder folder;
    const fs::path other = folder.file("B.mp4");
    EXPECT_EQ(find_left_download(folder.path(), "B", [&](const fs::path& p) { return p == other; }), std::nullopt);
}

// A title that ends like a piece ("Notes.temp", "Episode.f137", "Clip.part"): what
// follows the stem tells what a file is, to this run's search and to a left run's.
TEST(PieceRules, OnlyWhatFollowsTheStemTellsAPiece) {
    const FindRules ok{}, failed{nullptr, true, false}, merged{nullptr, false, true};
    const struct {
        std::string stem;
        std::vector<std::string> files;
        FindRules rules;
        std::optional<std::string> found, left;  // by this run's search, by a left run's
    } cases[] = {
        {"Notes.temp", {"Notes.temp.mp4"}, ok, "Notes.temp.mp4", "Notes.temp.mp4"},
        {"Notes.temp", {"Notes.temp.mp4"}, failed, "Notes.temp.mp4", "Notes.temp.mp4"},
        {"Notes.temp", {"Notes.temp.temp.mp4", "Notes.temp.mp4.part", "Notes.temp.f137.mp4"}, failed, std::nullopt,
         std::nullopt},
        {"Episode.f137", {"Episode.f137.mp4"}, merged, "Episode.f137.mp4", "Episode.f137.mp4"},
        {"Episode.f137", {"Episode.f137.f137.mp4", "Episode.f137.f140.m4a"}, merged, std::nullopt, std::nullopt},
        {"Episode.f137", {"Episode.f137.f137.mp4"}, ok, "Episode.f137.f137.mp4", std::nullopt},
        {"Clip.part", {"Clip.part.mp4"}, ok, "Clip.part.mp4", "Clip.part.mp4"},
        {"Clip.part", {"Clip.part.mp4.part", "Clip.part.part", "Clip.part.ytdl"}, ok, std::nullopt, std::nullopt},
        // A title's own piece is still a piece to the shorter title.
        {"Notes", {"Notes.temp.mp4"}, ok, std::nullopt, std::nullopt},
        {"Clip", {"Clip.part"}, ok, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        Folder folder;
        for (const auto& name : c.files) folder.file(name);
        const auto name_of = [](const std::optional<fs::path>& p) {
            return p ? std::optional(p->filename().string()) : std::nullopt;
        };
        EXPECT_EQ(name_of(find_downloaded_file(folder.path(), c.stem, c.rules)), c.found) << c.stem << " " << c.files[0];
        EXPECT_EQ(name_of(find_left_download(folder.path(), c.stem)), c.left) << c.stem << " " << c.files[0];
    }
}

TEST(FailureTexts, BothSetsByErrorLinesAndExitStatus) {
    using Lines = std::vector<std::string>;
    const std::string warning = "WARNING: slow";
    const std::string error = "ERROR: Video unavailable";
    const struct {
        Lines lines;
        std::optional<int> exit;
        std::string first, second;
    } cases[] = {
        {{warning, error}, 1, "Download failed: " + error, "Download failed: " + error},
        {{error, "ERROR: second"}, 0, "Download failed: " + error + "; ERROR: second",
         "Download failed: " + error + "; ERROR: second"},
        {{}, 1, "Download failed: General error occurred. The video may be unavailable or restricted.",
         "Download failed: The video may be unavailable or restricted."},
        {{}, 120,
         "Download failed: Network error or connection timeout. Please check your internet connection and try again.",
         "Download failed: Network error or connection timeout."},
        {{}, 2, "Download failed with exit code: 2. File not found.", "Download failed with exit code: 2"},
        {{}, -5, "Download failed with exit code: -5. File not found.", "Download failed with exit code: -5"},
        {{}, std::nullopt, "Download failed with exit code: -1. File not found.", "Download failed with exit code: -1"},
        {{}, 0, "Download failed: File not found. ", "Download failed: File not found. "},
        {{warning}, 1, "Download failed: File not found. " + warning, "Download failed: File not found. " + warning},
        {{"ERROR and WARNING"}, 1, "Download failed: File not found. ERROR and WARNING",
         "Download failed: File not found. ERROR and WARNING"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(no_file_failure(FailureTexts::first, c.lines, c.exit), c.first);
        EXPECT_EQ(no_file_failure(FailureTexts::second, c.lines, c.exit), c.second);
    }
}

TEST(ErrorLines, CollectedByWordUnlessADownloadLine) {
    const struct {
        std::string line;
        bool collected;
    } cases[] = {
        {"ERROR: x", true},           {"some error here", true}, {"Error: y", true},
        {"WARNING: z", true},         {"Failed to merge", true}, {"[download] Error 5%", false},
        {"[download]  50.0%", false}, {"all fine", false},       {"FAILED", false},
        // yt-dlp's reason of a failure, read through the terminal's redraw.
        {"ERROR: [download] Got error: <urlopen error [Errno 111] Connection refused>. Giving up after 3 retries", true},
        {"ERROR:[download] x", true}, {" ERROR: [download] x", false}, {"[download] ERROR: x", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_error_line(c.line), c.collected) << c.line;
}

TEST(VideoUrls, WatchAndShortLinksBecomeTheWatchAddress) {
    const std::string watch = "https://www.youtube.com/watch?v=";
    const struct {
        std::string url, normalized;
    } cases[] = {
        {watch + "dQw4w9WgXcQ&list=PL1&t=3", watch + "dQw4w9WgXcQ"},
        {watch + "dQw4w9WgXcQ?feature=x", watch + "dQw4w9WgXcQ"},
        {watch + "abc&x?y", watch + "abc"},
        {watch + "123456789012345", watch + "12345678901"},
        {watch + "12345678", watch + "12345678"},
        {"https://youtu.be/dQw4w9WgXcQ?si=abc", watch + "dQw4w9WgXcQ"},
        {"https://youtu.be/dQw4w9WgXcQ&x=1?y", watch + "dQw4w9WgXcQ&x=1"},
        {"https://youtu.be/123456789012345", watch + "12345678901"},
        {"https://www.youtube.com/@someone/videos", "https://www.youtube.com/@someone/videos"},
        {"-not-a-url", "-not-a-url"},
    };
    for (const auto& c : cases) EXPECT_EQ(normalize_video_url(c.url), c.normalized) << c.url;
}

TEST(VideoInfoFailures, ClassifiedByStandardErrorFirst) {
    const struct {
        std::string err, out;
        std::optional<int> exit;
        std::string text;
    } cases[] = {
        {"ERROR: Private video 403", "", 1, "This video is private and cannot be downloaded."},
        {"ERROR: Video unavailable", "", 1, "This video is unavailable. It may have been removed or is restricted."},
        {"ERROR: Sign in to confirm your age", "", 1, "This video requires age verification and cannot be downloaded."},
        {"ERROR: HTTP Error 403: Forbidden", "", 1, "Access denied. The video may be restricted in your region."},
        {"ERROR: id 14030", "", 1, "Access denied. The video may be restricted in your region."},
        {"ERROR: HTTP Error 404", "", 1, "Video not found. The URL may be invalid or the video may have been removed."},
        {"ERROR: other\n", "", 1, "Failed to get video info: ERROR: other\n"},
        {"warning only", "partial", 1, "Failed to get video info: partial"},
        {"warning only", "", 3, "Failed to get video info. Exit code: 3"},
        {"", "", std::nullopt, "Failed to get video info. Exit code: -1"},
        {"error: 403", "", 1, "Failed to get video info. Exit code: 1"},
    };
    for (const auto& c : cases) EXPECT_EQ(classify_info_failure(c.err, c.out, c.exit), c.text) << c.err;
}

}  // namespace
}  // namespace trelvo_lib
