// The application's lifetime: when its owner lets it go, no task runs on, nothing
// it manages stays alive, and a task's failure is reported rather than lost.
#include "app/config.hpp"
#include "app/lib.hpp"
#include "host_client.hpp"
#include "player_clips.hpp"
#include "test_ytdlp_support.hpp"
#include "library/store.hpp"
#include "tools/child_process.hpp"
#include "tools/ffmpeg.hpp"
#include "tools/http_client.hpp"
#include "tools/ytdlp.hpp"

#include <wvshell/app.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <stdexcept>

namespace {

namespace asio = boost::asio;

// Sets its flag when the coroutine frame that holds it is destroyed.
struct FrameGuard {
    // Shared with the test, which reads it after the frame and this guard are gone.
    std::shared_ptr<std::atomic<bool>> gone;
    ~FrameGuard() {
        if (gone) *gone = true;
    }
};

// Keeps an AppHandle and a FrameGuard in its frame for an hour. started is set only after the
// timer exists, just before the task suspends.
asio::awaitable<void> wait_an_hour(wvshell::AppHandle app, FrameGuard /*held by the frame*/,
                                   std::shared_ptr<std::promise<void>> started) {
    asio::steady_timer timer(app.runtime().executor(), std::chrono::hours(1));
    started->set_value();
    co_await timer.async_wait(asio::use_awaitable);
}

// co_return makes this a coroutine. Without it, the exception would be thrown when
// throw_from_task() is called, not when the task first runs.
asio::awaitable<void> throw_from_task() {
    throw std::runtime_error("the disk caught fire");
    co_return;
}

// The inotify descriptors this process holds open: the watch of the store files.
int open_inotify_descriptors() {
    int count = 0;
    std::error_code ec;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        std::error_code link_ec;
        if (std::filesystem::read_symlink(fd.path(), link_ec).string() == "anon_inode:inotify") ++count;
    }
    return count;
}

wvshell::Context test_context(const trelvo_test::TempDir& home) {
    // Set before build_context, because later tests expect the data folder at
    // home/TRELVO_IDENTIFIER_FOR_TESTS and place yt-dlp and ffmpeg there.
    EXPECT_EQ(setenv("XDG_DATA_HOME", home.path().c_str(), 1), 0);
    auto context = trelvo_lib::build_context();
    EXPECT_TRUE(context) << context.error().message;
    return std::move(*context);
}

}  // namespace

TEST(Lifetime, AnAppThatGoesAwayEndsItsTasksAndReleasesWhatItManages) {
    trelvo_test::TempDir home;
    wvshell::Builder builder;
    trelvo_lib::configure(builder);

    // Weak pointers observe the managed objects without keeping them alive. Their expiry after the
    // block shows the app released them.
    std::weak_ptr<trelvo_lib::YtDlpManager> ytdlp;
    std::weak_ptr<trelvo_lib::FFmpegManager> ffmpeg;
    std::weak_ptr<trelvo_lib::Store> store;
    wvshell::WeakAppHandle weak;
    auto frame_gone = std::make_shared<std::atomic<bool>>(false);
    {
        auto app = builder.build(test_context(home));
        ytdlp = app.state<trelvo_lib::YtDlpManager>();
        ffmpeg = app.state<trelvo_lib::FFmpegManager>();
        store = app.state<trelvo_lib::Store>();
        ASSERT_FALSE(ytdlp.expired());
        ASSERT_FALSE(ffmpeg.expired());
        weak = app.weak();
        // While the app lives there must be exactly one inotify descriptor, the store's watch. The
        // end of the block must close it.
        EXPECT_EQ(open_inotify_descriptors(), 1) << "the store files are not watched";
        auto started = std::make_shared<std::promise<void>>();
        auto running = started->get_future();
        // The frame holds an AppHandle copy. The test still expects the app, and this suspended
        // frame with it, to end when the block closes.
        app.runtime().spawn(wait_an_hour(app, FrameGuard{frame_gone}, started));
        // Waiting here makes sure the task has started and holds its handle before the app is let
        // go.
        running.wait();
        EXPECT_TRUE(weak.lock());
    }
    EXPECT_TRUE(*frame_gone) << "a suspended task outlived its application";
    EXPECT_EQ(open_inotify_descriptors(), 0) << "the watch of the store files outlived its application";
    EXPECT_TRUE(ytdlp.expired()) << "the yt-dlp manager keeps the application alive";
    EXPECT_TRUE(ffmpeg.expired()) << "the FFmpeg manager keeps the application alive";
    EXPECT_TRUE(store.expired());
    EXPECT_FALSE(weak.lock()) << "the application outlived its owner";
}

// A second shutdown must not fail. A call made afterwards must still get its reply, with ok false
// and this exact error text, and the 5-second wait catches a reply that never comes.
TEST(Lifetime, CallsAfterShutdownAreRejectedAndShutdownIsIdempotent) {
    trelvo_test::TempDir home;
    wvshell::Builder builder;
    trelvo_lib::configure(builder);
    auto app = builder.build(test_context(home));
    app.shutdown();
    app.shutdown();
    std::promise<std::pair<bool, std::string>> answered;
    auto answer = answered.get_future();
    app.invoke({"get_settings", wvshell::Json::object(), {true, "main"},
                wvshell::Reply([&answered](bool ok, std::string body) { answered.set_value({ok, std::move(body)}); })});
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    const auto [ok, error] = answer.get();
    EXPECT_FALSE(ok);
    EXPECT_EQ(error, "the application has ended");
}

TEST(Lifetime, AnExceptionThatEndsATaskIsLogged) {
    // Thrown before the task's first wait: on a worker when spawned, on this thread
    // when started here.
    for (const bool here : {false, true}) {
        SCOPED_TRACE(here ? "started here" : "spawned");
        trelvo_test::TempDir dir;
        const auto log = dir.path() / "stderr";
        // Standard error into a file for the duration, as the runtime writes it from its own thread.
        const int saved = ::dup(STDERR_FILENO);
        const int file = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(file, 0);
        ::dup2(file, STDERR_FILENO);
        ::close(file);

        wvshell::Context context;
        context.identifier = "org.example.lifetime-test";
        auto app = wvshell::Builder().build(std::move(context));
        if (here) app.runtime().start_here(throw_from_task());
        else app.runtime().spawn(throw_from_task());
        std::string logged;
        // Polls every 10 ms, up to 1000 times or about 10 seconds, until a whole line is in the
        // file.
        for (int i = 0; i < 1000 && logged.find('\n') == std::string::npos; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            std::ifstream in(log);
            logged.assign(std::istreambuf_iterator<char>(in), {});
        }
        ::dup2(saved, STDERR_FILENO);
        ::close(saved);
        // The expected log line is the fixed prefix followed by the exception's what() text.
        EXPECT_EQ(logged, "a background task ended with an exception: the disk caught fire\n");
    }
}

// The result is discarded; only whether the runtime can stop while the request is pending matters.
asio::awaitable<void> fetch(wvshell::Runtime& runtime, const trelvo_lib::HttpClient& client, std::string url) {
    (void)co_await trelvo_lib::async_get(runtime, client, std::move(url));
}

TEST(Lifetime, StoppingTheRuntimeAbandonsATransferThatNeverAnswers) {
    asio::io_context io;
    // Port 0 takes a free port. Accepting without reading or writing leaves the request
    // unanswered.
    asio::ip::tcp::acceptor silent(io, {asio::ip::address_v4::loopback(), 0});  // takes a request, never answers
    auto client = trelvo_lib::HttpClient::create({});
    ASSERT_TRUE(client);
    auto runtime = std::make_unique<wvshell::Runtime>(2, 2);
    runtime->spawn(fetch(*runtime, *client, "http://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/"));
    asio::ip::tcp::socket connection(io);
    silent.accept(connection);  // the transfer is under way
    // The runtime is destroyed on another thread, so a hang shows up as a 30-second timeout
    // instead of a stuck test.
    auto stopped = std::async(std::launch::async, [&runtime] { runtime.reset(); });
    EXPECT_EQ(stopped.wait_for(std::chrono::seconds(30)), std::future_status::ready)
        << "stopping waits for a server that never answers";
}

// The window closes while a command waits for yt-dlp: the exit does not wait for it,
// and the program does not outlive the application.
TEST(Lifetime, ShutdownEndsAYtDlpRunInsteadOfWaitingForIt) {
    trelvo_test::TempDir home;
    const auto data = home.path() / TRELVO_IDENTIFIER_FOR_TESTS;
    trelvo_test::FakeYtDlp fake(data / "yt-dlp");
    const auto pid_file = home.path() / "yt-dlp.pid";
    const std::string video = "https://www.youtube.com/watch?v=abcdefghijk";
    // For this video's info arguments, the program writes its process id to pid_file and then
    // sleeps for 30 seconds.
    fake.respond({{{"args", trelvo_test::FakeYtDlp::info_args(video)},
                   {"steps", {{{"pid", pid_file.string()}}, {{"sleep", 30}}}}}});

    wvshell::Builder builder;
    trelvo_lib::configure(builder);
    auto app = builder.build(test_context(home));
    app.invoke({"get_channel_url_from_video", {{"videoUrl", video}}, {true, "main"},
                wvshell::Reply([](bool, std::string) {})});
    // Under way once the stand-in has written its process id.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (trelvo_test::read_text(pid_file).empty() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // stoi throws if the file is still empty after 20 seconds, which ends the test.
    const pid_t pid = std::stoi(trelvo_test::read_text(pid_file));

    auto stopped = std::async(std::launch::async, [&app] { app.shutdown(); });
    // Ten seconds is well under the program's 30-second sleep, so shutdown must end the program
    // rather than wait for it.
    EXPECT_EQ(stopped.wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "shutdown waits for yt-dlp to end";
    stopped.wait();
    // kill with signal 0 only checks whether the process exists. A nonzero result means it is
    // gone.
    EXPECT_NE(::kill(pid, 0), 0) << "yt-dlp outlived the application";
}

// The window closes during a conversion: FFmpeg is ended with it, and neither a
// companion cut short nor the conversion's temporary stays behind.
TEST(Lifetime, ShutdownDuringAConversionLeavesNoCompanionAndNoTemporary) {
    trelvo_test::TempDir home;
    const auto data = home.path() / TRELVO_IDENTIFIER_FOR_TESTS;
    const auto ffmpeg = trelvo_lib::find_program("ffmpeg");
    ASSERT_TRUE(ffmpeg) << "ffmpeg is a test dependency";
    std::filesystem::create_directories(data);
    // The application finds ffmpeg through this link in its data folder.
    std::filesystem::create_symlink(*ffmpeg, data / "ffmpeg");
    std::string error;
    const auto clip = trelvo_test::made_clip(trelvo_test::kLongLecture, error);
    ASSERT_FALSE(clip.empty()) << error;
    const auto video = home.path() / "Lecture.mkv";
    std::filesystem::copy_file(clip, video);
    const auto mp3 = home.path() / "Lecture.mp3";
    const auto temp = home.path() / ".Lecture.mp3.trelvo-converting";

    wvshell::Builder builder;
    trelvo_lib::configure(builder);
    auto app = builder.build(test_context(home));
    app.invoke({"convert_video_to_mp3", {{"videoId", "v"}, {"videoPath", video.string()}}, {true, "main"},
                wvshell::Reply([](bool, std::string) {})});
    // Under way once FFmpeg has written some of its output, wherever it writes.
    auto writing = [](const std::filesystem::path& p) {
        std::error_code ec;
        return std::filesystem::file_size(p, ec) > 0 && !ec;
    };
    // Polls up to 6000 times at 10 ms, about a minute, for either file to hold data. Output going
    // to the temporary or straight to the mp3 both count.
    for (int i = 0; i < 6000 && !writing(temp) && !writing(mp3); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(writing(temp) || writing(mp3)) << "FFmpeg wrote nothing";

    // Shutdown ends ffmpeg. Afterwards neither the partial mp3 nor the temporary may exist.
    app.shutdown();
    EXPECT_FALSE(std::filesystem::exists(mp3)) << "a companion cut short";
    EXPECT_FALSE(std::filesystem::exists(temp)) << "the temporary stayed";
}
