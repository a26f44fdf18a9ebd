// Downloaded files of the sizes real downloads have, played in the application's real
// window on a private Xvfb: a 1080p H.264/AAC MP4, a VP9/Opus WebM and a half-hour
// MP3 companion, each opened from its card with a click through the X server. The
// page's media element is watched from inside the page (tests/programs/player_window).
// WebKit's media element fails on some of these now and then, so each file is played
// over several rounds.
#include "host_client.hpp"
#include "library/downloads.hpp"
#include "library/file_mapping.hpp"
#include "player_clips.hpp"
#include "test_ytdlp_support.hpp"
#include "watched_window.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

using namespace trelvo_test;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr int kRounds = 3;

// What the player shows for a download the server did not stream and the page cannot
// play from memory (web/src/components/Player.tsx).
constexpr const char* kNotStreamed = "The file could not be streamed: the video server did not answer.";

// Established TCP connections whose local end is `port` on the loopback interface.
int connections_served_on(int port) {
    int n = 0;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // the heading
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            fields >> slot >> local >> remote >> state;
            const auto colon = local.rfind(':');
            if (colon != std::string::npos && std::stoi(local.substr(colon + 1), nullptr, 16) == port && state == "01")
                ++n;
        }
    }
    return n;
}

// The server's side of each connection to `port` (queued bytes, windows, timers), for
// a failure's message: whether a stalled element still has bytes coming.
std::string served_sockets(int port) {
    return run_capture("ss -tnoi state established '( sport = :" + std::to_string(port) + " )' 2>&1");
}

// Grows an MP4 to `size` bytes with a last top-level "free" box, which demuxers pass
// over; its zeros are never written, so the file takes no room.
void grow_with_free_box(const fs::path& file, std::uintmax_t size) {
    const std::uintmax_t from = fs::file_size(file);
    const std::uint32_t box = static_cast<std::uint32_t>(size - from);
    const char header[8] = {static_cast<char>(box >> 24), static_cast<char>(box >> 16), static_cast<char>(box >> 8),
                            static_cast<char>(box), 'f', 'r', 'e', 'e'};
    std::ofstream(file, std::ios::binary | std::ios::app).write(header, sizeof header);
    fs::resize_file(file, size);
}

struct Case {
    const char* name;
    const ClipRecipe* played;
    const ClipRecipe* downloaded;  // the video file on record; the played file is its companion when they differ
    const char* button;
    bool picture;
};

const Case kMp4{"Mp4", &kDownloadMp4, &kDownloadMp4, "Play Video", true};
const Case kWebm{"Webm", &kDownloadWebm, &kDownloadWebm, "Play Video", true};
const Case kMp3{"Mp3", &kHalfHourMp3, &kSmallMp4, "Play MP3 Audio", false};

std::string case_name(const ::testing::TestParamInfo<Case>& info) { return info.param.name; }

// A home whose one followed channel lists a card for each download added, each on
// record (and, when asked, in the file map) under a folder of videos.
class Library {
public:
    Library() {
        fs::create_directories(data());
        fs::create_directories(folder());
        write_text(data() / "ffmpeg", "");  // keeps the start-up check off the network
    }
    const TempDir& home() const { return home_; }
    fs::path data() const { return home_.path() / TRELVO_IDENTIFIER; }
    fs::path folder() const { return home_.path() / "Videos" / "Clips"; }

    // A card for the case's download; its video id, or empty with `error` set.
    // `mapped`: the file the file map names for it, where the record names the case's.
    std::string add(const Case& c, std::string& error, const ClipRecipe* mapped = nullptr) {
        const fs::path played = made_clip(*c.played, error);
        const fs::path downloaded = c.downloaded == c.played ? played : made_clip(*c.downloaded, error);
        if (played.empty() || downloaded.empty()) return {};
        const fs::path video = copied(downloaded, c.downloaded->name);
        if (c.played != c.downloaded) copied(played, c.played->name);
        const std::string video_id = "clip000000" + std::to_string(entries_.size());
        auto downloads = trelvo_lib::DownloadsStore::create_in(data());
        if (!downloads || !(*downloads)->add_download({video_id, kChannelUrl, video.string(), "2024-05-01T10:00:00+00:00"})) {
            error = "the download was not recorded";
            return {};
        }
        if (mapped) {
            const fs::path file = made_clip(*mapped, error);
            if (file.empty()) return {};
            auto map = trelvo_lib::FileMapping::create_in(data());
            if (!map || !(*map)->add_mapping(video_id, "n", "o", copied(file, mapped->name).string())) {
                error = "the file was not mapped";
                return {};
            }
        }
        entries_.push_back({{"id", video_id},
                            {"title", fs::path(c.played->name).stem().string()},
                            {"url", "https://www.youtube.com/watch?v=" + video_id}});
        return video_id;
    }

    // The channel and its listing, once every card is added.
    void list() {
        write_text(data() / "channels.json", Json::array({{{"id", kChannelUrl},
                                                           {"title", "Clips"},
                                                           {"url", kChannelUrl},
                                                           {"description", nullptr},
                                                           {"image", nullptr}}})
                                                 .dump());
        write_text(home_.path() / "listing.json", Json{{"_type", "playlist"},
                                                       {"channel", "Clips"},
                                                       {"thumbnails", {{{"url", "data:,"}}}},
                                                       {"entries", entries_}}
                                                      .dump());
        fake_.respond(nlohmann::json::array(
            {{{"args", FakeYtDlp::listing_args("https://www.youtube.com/playlist?list=UU" + std::string(kChannelId).substr(2))},
              {"stdout_file", (home_.path() / "listing.json").string()}}}));
    }

private:
    static constexpr const char* kChannelId = "UCc1c1c1c1c1c1c1c1c1c1c1";
    static constexpr const char* kChannelUrl = "https://www.youtube.com/channel/UCc1c1c1c1c1c1c1c1c1c1c1";

    fs::path copied(const fs::path& from, const std::string& name) {
        const fs::path to = folder() / name;
        if (!fs::exists(to)) fs::copy_file(from, to);
        return to;
    }

    TempDir home_;
    FakeYtDlp fake_{data() / "yt-dlp"};
    Json entries_ = Json::array();
};

// The application's window on a display of its own, its server's port known.
struct App {
    App(const Library& library, std::vector<std::pair<std::string, std::string>> env = {})
        : window(library.home(), display, fs::path(TRELVO_TEST_TOOLS_DIR) / "player_window", std::move(env)) {}
    VirtualDisplay display;
    WatchedWindow window;
};

const auto failure = [](const Json& r) { return r["probe"] == "error"; };

// The page's player opened from the card: the source it gives the element, once the
// card shows the download. Empty after a failed assertion.
std::string open_card(WatchedWindow& window, const std::string& video_id, const Case& c) {
    std::string source;
    [&] {
        // Until the grid knows the file, Play would open the video's page instead.
        ASSERT_FALSE(window.shown("[data-video-id=\"" + video_id + "\"] [data-badge=\"downloaded\"]").is_null())
            << "the card does not show the download\n" << window.story();
        const std::string card = "[data-video-id=\"" + video_id + "\"] button[title=\"" + c.button + "\"]";
        ASSERT_TRUE(window.click(card)) << "no card with " << c.button << "\n" << window.story();
        const Json started = window.next(
            [](const Json& r) { return r["probe"] == "loadstart" && r["src"].is_string(); }, 60s);
        ASSERT_FALSE(started.is_null()) << "the player gave the element no source\n" << window.story();
        source = started["src"];
    }();
    return source;
}

// The element playing: its report once its time has moved past a quarter second.
Json moving(WatchedWindow& window, int port, std::chrono::milliseconds within) {
    const Json moved = window.next(
        [&](const Json& r) { return failure(r) || (media_playing(r) && r["currentTime"].get<double>() > 0.25); }, within);
    EXPECT_FALSE(moved.is_null()) << "nothing played within " << within.count() << " ms of the source\n"
                                  << window.story() << "connections:\n" << served_sockets(port);
    EXPECT_FALSE(!moved.is_null() && failure(moved)) << "the element failed: " << moved.dump() << "\n" << window.story();
    return moved.is_null() || failure(moved) ? Json() : moved;
}

// Closing clears the element's source, and no connection to the video server stays open.
void close_player(WatchedWindow& window, int port) {
    ASSERT_TRUE(window.click("button[aria-label=\"Close\"]"));
    const Json emptied = window.next("emptied", 5s);
    ASSERT_FALSE(emptied.is_null()) << "closing did not empty the element\n" << window.story();
    EXPECT_TRUE(emptied["src"].is_null()) << emptied.dump();
    bool ended = false;
    for (int i = 0; i < 100 && !(ended = connections_served_on(port) == 0); ++i) std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(ended) << connections_served_on(port) << " connections to the video server stayed open\n"
                       << window.story();
}

// Opens the card, checks that it streams from the server on `port` and plays, closes.
void plays_from(WatchedWindow& window, int port, const std::string& video_id, const Case& c) {
    SCOPED_TRACE(c.name);
    const std::string source = open_card(window, video_id, c);
    ASSERT_FALSE(source.empty());
    EXPECT_TRUE(source.starts_with("http://localhost:" + std::to_string(port) + "/video/")) << source;
    ASSERT_FALSE(moving(window, port, 3s).is_null());
    close_player(window, port);
}

// A listener that takes connections and never answers them (nor accepts them: the
// system completes each handshake for it).
class SilentListener {
public:
    SilentListener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) == 0 && ::listen(fd_, 64) == 0 &&
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) == 0)
            port_ = ntohs(address.sin_port);
    }
    ~SilentListener() {
        if (fd_ >= 0) ::close(fd_);
    }
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;
    int port() const { return port_; }

private:
    int fd_;
    int port_ = 0;
};

}  // namespace

class PlayerWindowTest : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        if (!VirtualDisplay().ok()) GTEST_SKIP() << "Xvfb is not installed";
    }
};

// Each round: Play on the card points the element at the video server, and the file
// starts by itself within 3 s of that, and 15 s of it play on; a seek to 80 % lands
// within 2 s and plays on from there; closing the player clears the element's source,
// and no connection to the video server stays open.
TEST_P(PlayerWindowTest, DownloadedFilePlaysSeeksAndStopsInTheWindow) {
    const Case& c = GetParam();
    Library library;
    std::string error;
    const std::string video_id = library.add(c, error);
    ASSERT_FALSE(video_id.empty()) << error;
    library.list();

    App app(library);
    WatchedWindow& window = app.window;
    const int port = window.server_port();
    ASSERT_NE(port, 0) << "the video server did not start; stderr:\n" << window.app().stderr_text();
    ASSERT_FALSE(window.next("ready", 60s).is_null()) << window.app().stderr_text();

    for (int round = 1; round <= kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string source = open_card(window, video_id, c);
        ASSERT_FALSE(source.empty());
        SCOPED_TRACE("source " + source);
        // Read in ranges from the server, never whole into the page.
        EXPECT_TRUE(source.starts_with("http://localhost:" + std::to_string(port) + "/video/"));

        const Json moved = moving(window, port, 3s);
        ASSERT_FALSE(moved.is_null());
        const double from = moved["currentTime"].get<double>();
        const int frames = moved["frames"].get<int>();
        const double duration = moved["duration"].get<double>();

        const Json later = window.next(
            [&](const Json& r) { return failure(r) || r["probe"] == "pause" || r["probe"] == "ended" ||
                                        (media_playing(r) && r["currentTime"].get<double>() >= from + 15); },
            20s);
        ASSERT_FALSE(later.is_null()) << "playback did not go on for 15 s from " << from << "\n"
                                      << window.story() << "connections:\n" << served_sockets(port);
        ASSERT_TRUE(media_playing(later) && !failure(later))
            << "playback stopped: " << later.dump() << "\n" << window.story();
        if (c.picture) {
            EXPECT_GT(later["frames"].get<int>(), frames) << "the picture did not change\n" << window.story();
        }

        const double target = duration * 0.8;
        window.order({{"seek", 0.8}});
        const Json landed = window.next(
            [&](const Json& r) { return failure(r) || r["probe"] == "seeked"; }, 2s);
        ASSERT_FALSE(landed.is_null()) << "the seek to " << target << " s of " << duration
                                       << " s did not end in 2 s\n" << window.story();
        ASSERT_FALSE(failure(landed)) << landed.dump();
        EXPECT_NEAR(landed["currentTime"].get<double>(), target, 1.0);
        const Json after = window.next(
            [&](const Json& r) { return failure(r) || (media_playing(r) && r["currentTime"].get<double>() > target + 0.5); },
            3s);
        ASSERT_FALSE(after.is_null()) << "playback did not go on after the seek\n" << window.story();
        ASSERT_FALSE(failure(after)) << after.dump();

        close_player(window, port);
        if (HasFatalFailure()) return;
    }
}

INSTANTIATE_TEST_SUITE_P(Downloads, PlayerWindowTest, ::testing::Values(kMp4, kWebm, kMp3), case_name);

class PlayerWindowCopiesTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!VirtualDisplay().ok()) GTEST_SKIP() << "Xvfb is not installed";
    }
};

// A second copy started on the same data folder while the first runs cannot have the
// first one's port: it serves on one of its own, and its player streams every kind of
// download from it, while the first copy runs and after it has quit.
TEST_F(PlayerWindowCopiesTest, ASecondCopyOnOneDataFolderPlaysEveryDownload) {
    Library library;
    std::vector<std::pair<std::string, const Case*>> cards;
    for (const Case* c : {&kMp4, &kWebm, &kMp3}) {
        std::string error;
        cards.emplace_back(library.add(*c, error), c);
        ASSERT_FALSE(cards.back().first.empty()) << error;
    }
    library.list();

    auto first = std::make_unique<App>(library);
    const int first_port = first->window.server_port();
    ASSERT_NE(first_port, 0) << first->window.app().stderr_text();
    App second(library, {{"TRELVO_VIDEO_SERVER_PORT", std::to_string(first_port)}});
    const int port = second.window.server_port();
    ASSERT_NE(port, 0) << "the second copy's server did not start; stderr:\n" << second.window.app().stderr_text();
    EXPECT_NE(port, first_port);
    EXPECT_NE(second.window.app().stderr_text().find("Video server port " + std::to_string(first_port) +
                                                     " is not free"),
              std::string::npos)
        << second.window.app().stderr_text();
    ASSERT_FALSE(second.window.next("ready", 60s).is_null()) << second.window.app().stderr_text();

    for (const auto& [video_id, c] : cards) {
        SCOPED_TRACE("while the first copy runs");
        plays_from(second.window, port, video_id, *c);
        if (HasFatalFailure()) return;
    }
    EXPECT_EQ(first->window.app().finish(), 0);
    first.reset();
    for (const auto& [video_id, c] : cards) {
        SCOPED_TRACE("after the first copy quit");
        plays_from(second.window, port, video_id, *c);
        if (HasFatalFailure()) return;
    }
}

// No server of its own (its one port held by a listener that never answers): the
// player's check of the address gives up within its bound and reads the file into the
// page when it can play it from there, or says it could not be streamed, never that
// it is corrupted. A file too large to play from memory is told by its size and never
// read into the page: the web process's peak memory while the player says so stays
// near its memory at rest (reading a 300 MB file whole took it from 190 MB to 931 MB).
TEST_F(PlayerWindowCopiesTest, APortThatNeverAnswersFallsBackWithinTheBound) {
    enum class Outcome {
        plays,           // read into the page and played from there
        read_into_page,  // read into the page, under the bound; WebKit may still fail it there
        told_by_size,    // too large: said to be unstreamed, never read
    };
    struct Fallback {
        const char* name;
        const Case* c;
        std::uintmax_t size;  // the download's size on disk, when grown (sparse) from its clip
        Outcome outcome;
    };
    const Case small{"Small", &kSmallMp4, &kSmallMp4, "Play Video", true};
    const Case near{"Near the bound", &kJustUnder4MiBMp4, &kJustUnder4MiBMp4, "Play Video", true};
    constexpr std::uintmax_t kMiB = 1 << 20;
    for (const Fallback& f : {Fallback{"small", &small, 0, Outcome::plays},
                              Fallback{"3.9 MiB", &near, 0, Outcome::read_into_page},
                              Fallback{"50 MB", &kMp4, 0, Outcome::told_by_size},
                              Fallback{"300 MB", &small, 300 * kMiB, Outcome::told_by_size}}) {
        SCOPED_TRACE(f.name);
        Library library;
        std::string error;
        const std::string video_id = library.add(*f.c, error);
        ASSERT_FALSE(video_id.empty()) << error;
        const fs::path file = library.folder() / f.c->downloaded->name;
        if (f.size != 0) grow_with_free_box(file, f.size);
        if (f.outcome != Outcome::told_by_size) ASSERT_LE(fs::file_size(file), 4 * kMiB) << "over the player's bound";
        library.list();
        SilentListener silent;
        ASSERT_NE(silent.port(), 0);
        App app(library, {{"TRELVO_VIDEO_SERVER_PORT", std::to_string(silent.port())},
                          {"TRELVO_VIDEO_SERVER_PORT_ONLY", "1"}});
        WatchedWindow& window = app.window;
        ASSERT_FALSE(window.next("ready", 60s).is_null()) << window.app().stderr_text();
        ASSERT_NE(window.app().stderr_text().find("Failed to start video server: Address already in use"),
                  std::string::npos)
            << window.app().stderr_text();
        // The card shows the download before the web process's memory at rest is taken.
        ASSERT_FALSE(window.shown("[data-video-id=\"" + video_id + "\"] [data-badge=\"downloaded\"]").is_null());
        window.order({{"memory", true}});
        const Json rest = window.next("memory", 10s);
        ASSERT_FALSE(rest.is_null()) << window.story();

        const std::string source = open_card(window, video_id, *f.c);
        ASSERT_FALSE(source.empty());
        const auto opened = std::chrono::steady_clock::now();
        EXPECT_TRUE(source.starts_with("http://localhost:" + std::to_string(silent.port()) + "/video/")) << source;
        if (f.outcome != Outcome::told_by_size) {
            const Json blob = window.next(
                [](const Json& r) { return r["probe"] == "loadstart" && r["src"].is_string() &&
                                           r["src"].get<std::string>().starts_with("blob:"); },
                30s);
            ASSERT_FALSE(blob.is_null()) << "the player did not turn to the file\n" << window.story();
            if (f.outcome == Outcome::plays) {
                ASSERT_FALSE(moving(window, 0, 5s).is_null());
                continue;
            }
            // This WebKit fails blobs of a few MiB (a decoding or a format error): what it
            // cannot play from memory is said to be unstreamed, never corrupted.
            const Json ended = window.next(
                [](const Json& r) { return failure(r) || (media_playing(r) && r["currentTime"].get<double>() > 0.25); },
                10s);
            ASSERT_FALSE(ended.is_null()) << "the element neither played nor failed\n" << window.story();
            std::printf("%s: read into the page and %s\n", f.name, failure(ended) ? "failed there" : "played");
            if (failure(ended))
                EXPECT_FALSE(window.shown("[role=\"alert\"] p", kNotStreamed).is_null()) << window.story();
            EXPECT_EQ(window.story().find("corrupted"), std::string::npos) << window.story();
            continue;
        }
        EXPECT_FALSE(window.shown("[role=\"alert\"] p", kNotStreamed).is_null())
            << "the player did not say the file could not be streamed\n" << window.story();
        const auto said = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - opened);
        EXPECT_EQ(window.story().find("corrupted"), std::string::npos) << window.story();
        window.order({{"memory", false}});
        const Json during = window.next("memory", 10s);
        ASSERT_FALSE(during.is_null()) << window.story();
        const long rest_kib = rest["rss"].get<long>(), peak_kib = during["peak"].get<long>();
        std::printf("%s: web process at rest %ld MiB, peak while the player said so %ld MiB; said %lld ms after the source\n",
                    f.name, rest_kib / 1024, peak_kib / 1024, static_cast<long long>(said.count()));
        RecordProperty(std::string(f.name) + " web process at rest (KiB)", std::to_string(rest_kib));
        RecordProperty(std::string(f.name) + " web process peak (KiB)", std::to_string(peak_kib));
        // Reading the file whole would add its size twice over (the bytes and the blob).
        EXPECT_LT(peak_kib - rest_kib, 64 * 1024)
            << "the web process grew from " << rest_kib << " KiB to " << peak_kib << " KiB\n" << window.story();
    }
}

// The file map and the record name different files (a record write that failed after
// the row's): the grid hands the player the mapped file, and that is the one it plays.
TEST_F(PlayerWindowCopiesTest, AFileMapAndRecordThatDisagreePlayTheHandedFile) {
    Library library;
    std::string error;
    const Case recorded{"Recorded", &kSmallMp4, &kSmallMp4, "Play Video", true};
    const std::string video_id = library.add(recorded, error, &kDownloadMp4);
    ASSERT_FALSE(video_id.empty()) << error;
    library.list();
    App app(library);
    WatchedWindow& window = app.window;
    const int port = window.server_port();
    ASSERT_NE(port, 0) << window.app().stderr_text();
    ASSERT_FALSE(window.next("ready", 60s).is_null()) << window.app().stderr_text();

    const std::string source = open_card(window, video_id, recorded);
    ASSERT_FALSE(source.empty());
    EXPECT_TRUE(source.starts_with("http://localhost:" + std::to_string(port) + "/video/")) << source;
    const Json moved = moving(window, port, 3s);
    ASSERT_FALSE(moved.is_null());
    // The mapped 45 s clip, not the recorded 2 s one.
    EXPECT_NEAR(moved["duration"].get<double>(), 45, 1) << moved.dump();
    close_player(window, port);
}
