// A queue download's output lines end to end (line read, "download-progress"
// emitted, entry rewritten, "queue-updated" emitted, seen by the page's side of
// trelvo-host), with the yt-dlp stand-in printing as fast as it can and 10, 100 or
// 1,000 other entries in queue.json; side by side with the floor: the bare
// progress-line change of the same queue.
#include <benchmark/benchmark.h>

#include "host_client.hpp"
#include "library/downloads.hpp"
#include "library/queue.hpp"
#include "library/settings.hpp"
#include "test_ytdlp_support.hpp"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace trelvo_lib;
using nlohmann::json;

const std::string kWatch = "https://www.youtube.com/watch?v=";

// The trelvo-host the round benchmarks run: TRELVO_BENCH_HOST (an older build, for the
// figure before a change), else this build's.
fs::path bench_host() {
    const char* program = std::getenv("TRELVO_BENCH_HOST");
    return program ? fs::path(program) : fs::path(TRELVO_HOST_PATH);
}

std::vector<QueueItem> other_entries(std::int64_t count) {
    std::vector<QueueItem> items;
    for (std::int64_t i = 0; i < count; ++i)
        items.push_back({"old" + std::to_string(i), kWatch + "old" + std::to_string(i),
                         "A fairly long finished video title number " + std::to_string(i), "UC1", "Some Channel",
                         QueueItemStatus::Completed, "Completed", std::nullopt, std::nullopt});
    return items;
}

void BM_QueueDownloadLines(benchmark::State& state) {
    const std::int64_t others = state.range(0), lines = state.range(1);
    for (auto _ : state) {
        trelvo_test::TempDir home;
        const fs::path data = home.path() / TRELVO_IDENTIFIER;
        fs::create_directories(home.path() / "Videos");
        trelvo_test::FakeYtDlp fake(data / "yt-dlp");
        trelvo_test::write_text(data / "ffmpeg", "");
        fake.respond(json::array({{{"operand", kWatch + "bench"},
                                   {"steps", json::array({{{"progress", lines}}, {{"write", "mp4"}}})}}}));
        auto items = other_entries(others);
        items.push_back({"bench", kWatch + "bench", "Bench", "UC1", "Chan", QueueItemStatus::Queued, "Queued",
                         std::nullopt, std::nullopt});
        // Both in place before the host starts: its worker serves the entry at once.
        if (!QueueStore::create_in(data).value()->save_queue(items) ||
            !SettingsStore::create_in(data).value()->set_download_directory((home.path() / "Videos").string()))
            state.SkipWithError("set-up");
        trelvo_test::HostProcess host(home.path());
        // The worker's "queue-updated" at the start, then per line "download-progress"
        // and "queue-updated". The waits look at the count only: they run on every event.
        const std::size_t first_line = 2, last_line = 1 + 2 * static_cast<std::size_t>(lines);
        host.wait_events([&](const auto& e) { return e.size() >= first_line; }, std::chrono::minutes(5));
        const auto start = std::chrono::steady_clock::now();
        host.wait_events([&](const auto& e) { return e.size() >= last_line; }, std::chrono::minutes(30));
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(seconds);
        state.counters["lines_per_second"] = static_cast<double>(lines - 1) / seconds;
    }
}

void BM_FloorQueueLineChange(benchmark::State& state) {
    trelvo_test::TempDir home;
    auto store = QueueStore::create_in(home.path()).value();
    auto items = other_entries(state.range(0));
    items.push_back({"bench", kWatch + "bench", "Bench", "UC1", "Chan", QueueItemStatus::Downloading, "",
                     std::nullopt, std::nullopt});
    if (!store->save_queue(items)) state.SkipWithError("queue");
    std::int64_t i = 0;
    for (auto _ : state) {
        const std::string line = "[download]  " + std::to_string(i++ % 100) + ".0% of 1.00MiB at 1.00MiB/s";
        if (!store->update_queue_item("bench", QueueOutputLine{line})) state.SkipWithError("update");
    }
    state.counters["lines_per_second"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                            benchmark::Counter::kIsRate);
}

BENCHMARK(BM_FloorQueueLineChange)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_QueueDownloadLines)
    ->Args({10, 20000})
    ->Args({100, 20000})
    ->Args({1000, 20000})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Not a time but a count: over 120 downloads that fail, are cancelled, have their
// yt-dlp killed or succeed, each beside a file that another title's conversion or
// the user writes while it runs ("Mr" beside "Mr. Bean.mp3", "Vol" beside
// "Vol. 2.mp3", "Talk" beside "Talk.en.srt", "Lecture" beside
// "Lecture.notes.txt"), how many of those files were removed or taken as the
// download's own. The floor is 0. TRELVO_BENCH_HOST names another trelvo-host to
// run against (an older build, for the figure before a change).
void BM_FilesBesideDownloadsRemovedOrTaken(benchmark::State& state) {
    constexpr int kRounds = 120, kAtOnce = 8;
    const struct {
        const char* title;
        const char* earlier;  // an earlier download in the folder, whose companion appears meanwhile
        const char* theirs;   // the file that appears while the download runs
    } pairs[] = {{"Mr", "Mr. Bean", "Mr. Bean.mp3"},
                 {"Vol", "Vol. 2", "Vol. 2.mp3"},
                 {"Talk", nullptr, "Talk.en.srt"},
                 {"Lecture", nullptr, "Lecture.notes.txt"}};
    enum Mode { fail, cancel, kill, succeed };
    for (auto _ : state) {
        trelvo_test::TempDir home;
        const fs::path data = home.path() / TRELVO_IDENTIFIER, videos = home.path() / "Videos";
        fs::create_directories(videos);
        trelvo_test::FakeYtDlp fake(data / "yt-dlp");
        trelvo_test::write_text(data / "ffmpeg", "");
        auto gate = [&](int r) { return (home.path() / ("gate-" + std::to_string(r))).string(); };
        auto pid_file = [&](int r) { return (home.path() / ("pid-" + std::to_string(r))).string(); };
        json answers = json::array();
        for (int r = 0; r < kRounds; ++r) {
            const Mode mode = static_cast<Mode>(r % 4);
            json script = json::array({{{"pid", pid_file(r)}}});
            if (mode == succeed) script.push_back({{"write", "mp4"}});
            else script.insert(script.end(), {{{"write", "f137.mp4"}}, {{"write", "f140.m4a.part"}}});
            script.push_back({{"out", "written"}});
            if (mode == cancel || mode == kill) script.push_back({{"sleep", 60}});
            else script.push_back({{"wait_for", gate(r)}});
            if (mode == fail) script.push_back({{"err", "ERROR: unable to download video data: HTTP Error 403"}});
            answers.push_back({{"operand", kWatch + "v" + std::to_string(r)},
                               {"steps", script},
                               {"exit", mode == fail ? 1 : 0}});
        }
        fake.respond(answers);
        if (!SettingsStore::create_in(data).value()->set_download_directory(videos.string()))
            state.SkipWithError("set-up");
        trelvo_test::HostProcess host(home.path(), {}, bench_host());
        auto downloads = DownloadsStore::create_in(data).value();
        std::int64_t lost = 0, taken = 0, watched = 0, earlier_lost = 0;
        for (int from = 0; from < kRounds; from += kAtOnce) {
            std::vector<int> calls;
            for (int r = from; r < from + kAtOnce; ++r) {
                const auto& pair = pairs[(r / 4) % 4];
                const fs::path chan = videos / ("Run " + std::to_string(r));
                fs::create_directories(chan);
                if (pair.earlier) {
                    const fs::path earlier = chan / (std::string(pair.earlier) + ".mp4");
                    trelvo_test::write_text(earlier, "an earlier download");
                    (void)downloads->add_download({"e" + std::to_string(r), "UC1", earlier.string(),
                                                   "2024-01-01T00:00:00+00:00"});
                }
                const std::string id = "v" + std::to_string(r);
                calls.push_back(host.send("download_video", {{"videoUrl", kWatch + id}, {"formatId", ""},
                                                             {"videoId", id}, {"channelId", "UC1"},
                                                             {"channelName", "Run " + std::to_string(r)},
                                                             {"videoTitle", pair.title}}));
            }
            // Each has written its pieces; then the other file appears, then the download ends.
            host.wait_events(
                [&](const auto& events) {
                    return std::ranges::count_if(events, [](const auto& e) {
                               return e["event"] == "download-progress" && e["payload"]["line"] == "written";
                           }) >= from + kAtOnce;
                },
                std::chrono::minutes(2));
            for (int r = from; r < from + kAtOnce; ++r) {
                const fs::path chan = videos / ("Run " + std::to_string(r));
                trelvo_test::write_text(chan / pairs[(r / 4) % 4].theirs, "theirs");
                ++watched;
                switch (static_cast<Mode>(r % 4)) {
                    case cancel: host.call("cancel_download", {{"videoId", "v" + std::to_string(r)}}); break;
                    case kill: {
                        int pid = 0;
                        std::ifstream(pid_file(r)) >> pid;
                        if (pid > 0) ::kill(pid, SIGKILL);
                        break;
                    }
                    default: trelvo_test::write_text(gate(r), "");
                }
            }
            for (int call : calls) host.wait_reply(call, std::chrono::minutes(2));
            auto records = downloads->get_downloads().value_or(DownloadMap{});
            for (int r = from; r < from + kAtOnce; ++r) {
                const auto& pair = pairs[(r / 4) % 4];
                const fs::path chan = videos / ("Run " + std::to_string(r));
                const fs::path theirs = chan / pair.theirs;
                if (trelvo_test::read_text(theirs) != "theirs") ++lost;
                // Recorded wrongly: a download that wrote no whole file recorded, or one
                // recorded under another name than its own.
                auto own = records.find("v" + std::to_string(r));
                if (own != records.end() && (static_cast<Mode>(r % 4) != succeed ||
                                             own->second.file_path != (chan / (std::string(pair.title) + ".mp4")).string()))
                    ++taken;
                if (pair.earlier && trelvo_test::read_text(chan / (std::string(pair.earlier) + ".mp4")) !=
                                        "an earlier download")
                    ++earlier_lost;
            }
        }
        state.counters["rounds"] = kRounds;
        state.counters["files_beside"] = static_cast<double>(watched);
        state.counters["removed_or_taken"] = static_cast<double>(lost);
        state.counters["recorded_wrongly"] = static_cast<double>(taken);
        state.counters["earlier_videos_lost"] = static_cast<double>(earlier_lost);
    }
}

BENCHMARK(BM_FilesBesideDownloadsRemovedOrTaken)->Iterations(1)->Unit(benchmark::kSecond);

// Not a time but counts: 120 rounds of one queue download and one MP3 conversion each,
// every round in a fresh start of trelvo-host on one data folder, and each round ended
// by a kill: while yt-dlp writes its pieces, after its file is whole but before it is
// recorded (or, every other time, after it is recorded and before its entry is
// changed), while FFmpeg writes, or after both have finished. Beside each download and
// conversion lie files of the user's named like its claim and like the conversion's
// temporary, empty or not. Counted: rounds after which downloads.json holds a member
// with an empty field, hosts that died before the kill, rounds whose download or
// conversion did not get as far as it should in time (the host alive), claims,
// temporaries and conversion listings still there after a last start has settled, and
// user files removed or changed. The floor of each is 0. TRELVO_BENCH_HOST names another
// trelvo-host to run against.
void BM_KillsDuringDownloadsAndConversions(benchmark::State& state) {
    constexpr int kRounds = 120;
    enum Mode { mid_download, file_whole, mid_conversion, finished };
    ::signal(SIGPIPE, SIG_IGN);  // a host that died is counted, not the end of the benchmark
    for (auto _ : state) {
        trelvo_test::TempDir home;
        const fs::path data = home.path() / TRELVO_IDENTIFIER, videos = home.path() / "Videos";
        fs::create_directories(videos);
        trelvo_test::FakeYtDlp fake(data / "yt-dlp");
        const fs::path ytdlp_pid = home.path() / "ytdlp.pid", ffmpeg_pid = home.path() / "ffmpeg.pid";
        // FFmpeg's stand-in writes its output whole and a progress line; for a video
        // named "Kill" it then sleeps on, to be killed with the host.
        trelvo_test::write_text(data / "ffmpeg",
                                "#!/bin/sh\necho $$ > '" + ffmpeg_pid.string() +
                                    "'\nfor out; do :; done\necho audio > \"$out\"\n"
                                    "echo 'size=1 time=00:00:01' >&2\ncase \"$2\" in *Kill*) sleep 60;; esac\nexit 0\n");
        fs::permissions(data / "ffmpeg", fs::perms::owner_all);
        if (!SettingsStore::create_in(data).value()->set_download_directory(videos.string()))
            state.SkipWithError("set-up");
        std::map<fs::path, std::string> users;  // the user's files and what they hold
        std::int64_t junk_rounds = 0, crashes = 0, unanswered = 0;
        auto junk_in_records = [&] {
            const std::string text = trelvo_test::read_text(data / "downloads.json");
            const json records = json::parse(text.empty() ? "{}" : text, nullptr, false);
            if (!records.is_object()) return true;
            for (const auto& [id, record] : records.items()) {
                if (id.empty() || !record.is_object()) return true;
                for (const char* field : {"video_id", "channel_id", "file_path", "downloaded_at"})
                    if (!record.contains(field) || !record[field].is_string() || record[field].get<std::string>().empty())
                        return true;
            }
            return false;
        };
        auto kill_pid_in = [](const fs::path& file) {
            int pid = 0;
            std::ifstream(file) >> pid;
            if (pid > 0) ::kill(pid, SIGKILL);
            fs::remove(file);
        };
        auto downloads = DownloadsStore::create_in(data).value();
        for (int r = 0; r < kRounds; ++r) {
            const auto mode = static_cast<Mode>(r % 4);
            const std::string id = "v" + std::to_string(r), channel = "Run " + std::to_string(r);
            const std::string video = mode == mid_conversion ? "Kill" : "Song";
            const fs::path chan = videos / channel;
            fs::create_directories(chan);
            trelvo_test::write_text(chan / (video + ".mp4"), "a video");
            (void)downloads->add_download({"s" + std::to_string(r), "UC1", (chan / (video + ".mp4")).string(),
                                           "2024-01-01T00:00:00+00:00"});
            const std::string theirs = r % 2 ? "my notes" : "";
            for (const auto& name : {std::string("Title.trelvo-claim"), "." + video + ".mp3.trelvo-converting"}) {
                trelvo_test::write_text(chan / name, theirs);
                users[chan / name] = theirs;
            }
            // Downloads of earlier rounds that the start serves again end at once.
            json answers = json::array();
            for (int e = 0; e < r; ++e) answers.push_back({{"operand", kWatch + "v" + std::to_string(e)},
                                                           {"steps", json::array({{{"write", "mp4"}}})}});
            json steps = json::array({{{"pid", ytdlp_pid.string()}}});
            if (mode == mid_download) steps.insert(steps.end(), {{{"write", "f137.mp4"}}, {{"write", "f140.m4a.part"}}});
            else steps.push_back({{"write", "mp4"}});
            steps.push_back({{"out", "written " + id}});
            if (mode == mid_download || mode == file_whole) steps.push_back({{"sleep", 60}});
            answers.push_back({{"operand", kWatch + id}, {"steps", steps}});
            fake.respond(answers);

            trelvo_test::HostProcess host(home.path(), {}, bench_host());
            bool answered = true;
            try {
                host.call("add_to_queue", {{"videoId", id}, {"videoUrl", kWatch + id}, {"videoTitle", "Title"},
                                           {"channelId", "UC1"}, {"channelName", channel}});
                const int conversion = host.send("convert_video_to_mp3",
                                                 {{"videoId", "s"}, {"videoPath", (chan / (video + ".mp4")).string()}});
                if (mode == mid_conversion)
                    answered = host.wait_events([](const auto& events) {
                        return std::ranges::any_of(events, [](const auto& e) { return e["event"] == "conversion-progress"; });
                    });
                else host.wait_reply(conversion);
                // A line printed just before yt-dlp exits may go unread: a download that
                // ends on its own is waited for in the queue instead.
                if (mode == mid_download || mode == file_whole)
                    answered = answered && host.wait_events([&](const auto& events) {
                        return std::ranges::any_of(events, [&](const auto& e) {
                            return e["event"] == "download-progress" && e["payload"]["line"] == "written " + id;
                        });
                    });
                auto completed = [&] {
                    const json queue = host.call("get_queue")["result"];
                    return std::ranges::any_of(queue, [&](const json& item) {
                        return item["video_id"] == id && item["status"] == "Completed";
                    });
                };
                const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
                if (mode == finished || mode == mid_conversion) {
                    while (!completed() && std::chrono::steady_clock::now() < until)
                        std::this_thread::sleep_for(std::chrono::milliseconds(50));
                    answered = answered && completed();
                }
            } catch (const std::exception&) {
                answered = false;
            }
            if (trelvo_test::process_ended(host.pid())) ++crashes;
            else if (!answered) ++unanswered;
            ::kill(host.pid(), SIGKILL);
            kill_pid_in(ytdlp_pid);
            kill_pid_in(ffmpeg_pid);
            host.finish();
            // Every other kill after the file was whole comes after its record too, before
            // the entry's change: the record is written here as that run would have.
            if (mode == file_whole && r % 8 == 1)
                for (const auto& e : fs::directory_iterator(chan))
                    if (const auto name = e.path().filename().string(); name.starts_with("Title") && name.ends_with(".mp4"))
                        (void)downloads->add_download({id, "UC1", e.path().string(), "2024-01-01T00:00:00+00:00"});
            if (junk_in_records()) ++junk_rounds;
        }

        // A last start, left to serve what the kills left and to clear up.
        fake.respond([&] {
            json answers = json::array();
            for (int e = 0; e < kRounds; ++e) answers.push_back({{"operand", kWatch + "v" + std::to_string(e)},
                                                                 {"steps", json::array({{{"write", "mp4"}}})}});
            return answers;
        }());
        trelvo_test::HostProcess host(home.path(), {}, bench_host());
        auto leftovers = [&] {
            std::int64_t left = 0;
            for (const auto& e : fs::recursive_directory_iterator(videos)) {
                const std::string name = e.path().filename().string();
                if ((name.ends_with(".trelvo-claim") || name.ends_with(".trelvo-converting")) && !users.contains(e.path()))
                    ++left;
            }
            std::error_code ec;
            for (const auto& e : fs::directory_iterator(data / "conversions", ec)) (void)e, ++left;
            return left;
        };
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        auto settled = [&] {
            const json queue = host.call("get_queue")["result"];
            return std::ranges::none_of(queue, [](const json& item) {
                return item["status"] == "Queued" || item["status"] == "Downloading";
            });
        };
        try {
            while (std::chrono::steady_clock::now() < until && !(settled() && leftovers() == 0))
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
        } catch (const std::exception&) {
            ++crashes;  // it answers no more
        }
        std::int64_t removed = 0;
        for (const auto& [path, text] : users)
            if (!fs::exists(path) || trelvo_test::read_text(path) != text) ++removed;
        if (junk_in_records()) ++junk_rounds;
        state.counters["rounds"] = kRounds;
        state.counters["junk_record_rounds"] = static_cast<double>(junk_rounds);
        state.counters["crashes"] = static_cast<double>(crashes);
        state.counters["rounds_unanswered"] = static_cast<double>(unanswered);
        state.counters["leftover_claims_or_temporaries"] = static_cast<double>(leftovers());
        state.counters["user_files"] = static_cast<double>(users.size());
        state.counters["user_files_removed"] = static_cast<double>(removed);
        host.finish();
    }
}

BENCHMARK(BM_KillsDuringDownloadsAndConversions)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
