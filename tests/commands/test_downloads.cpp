// Downloads as the page drives them, through trelvo-host: the queue worker with
// the scripted yt-dlp stand-in (its command line, events, names, failure texts,
// cancel and removal, which file counts as the download's), the direct commands, a
// kill -9 of the host mid-download and what the next run makes of it, a second copy
// on the same data folder, and Debian's real yt-dlp and ffmpeg downloading clips
// from loopback.
#include "host_client.hpp"
#include "library/downloads.hpp"
#include "library/file_mapping.hpp"
#include "library/queue.hpp"
#include "loopback_server.hpp"
#include "test_ytdlp_support.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <thread>

namespace trelvo_lib {

void PrintTo(const DownloadRecord& record, std::ostream* out) { *out << to_json(record).dump(); }

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using trelvo_test::FakeYtDlp;
using trelvo_test::process_ended;
using namespace std::chrono_literals;

const std::string kWatch = "https://www.youtube.com/watch?v=";

json steps(std::vector<json> list) { return json(list); }

// Polls until `done` holds (the host's event waits must not call the host).
bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = 30s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

int read_pid(const fs::path& file) {
    int pid = 0;
    std::ifstream(file) >> pid;
    return pid;
}

// A download answer for one video address.
json download(const std::string& url, std::vector<json> script, int exit = 0) {
    return {{"operand", url}, {"steps", steps(std::move(script))}, {"exit", exit}};
}

class Downloads : public ::testing::Test {
protected:
    trelvo_test::TempDir home;
    fs::path data = home.path() / TRELVO_IDENTIFIER;
    fs::path videos = home.path() / "Videos";
    FakeYtDlp fake{data / "yt-dlp"};
    std::unique_ptr<trelvo_test::HostProcess> host;

    void SetUp() override {
        trelvo_test::write_text(data / "ffmpeg", "");  // present: no installation
        fs::create_directories(videos);
        start();
    }
    void start() {
        host = std::make_unique<trelvo_test::HostProcess>(home.path());
        ok("set_download_directory", {{"directory", videos.string()}});
    }

    json ok(const std::string& cmd, const json& args = json::object()) {
        json reply = host->call(cmd, args);
        EXPECT_TRUE(reply.value("ok", false)) << cmd << ": " << reply.dump();
        return reply.value("result", json());
    }
    std::string error(const std::string& cmd, const json& args = json::object()) {
        json reply = host->call(cmd, args);
        EXPECT_FALSE(reply.value("ok", true)) << cmd << ": " << reply.dump();
        return reply.value("error", std::string());
    }
    json entry(const std::string& id, const std::string& title, const std::string& channel_name,
               const std::string& channel_id = "UC1") {
        return {{"videoId", id},       {"videoUrl", kWatch + id},        {"videoTitle", title},
                {"channelId", channel_id}, {"channelName", channel_name}};
    }
    json queue_entry(const std::string& id) {
        for (const auto& item : ok("get_queue"))
            if (item["video_id"] == id) return item;
        return json();
    }
    // Waits until the entry is Completed or Failed.
    json finished(const std::string& id, std::chrono::seconds limit = 30s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            json item = queue_entry(id);
            if (item.is_object() && (item["status"] == "Completed" || item["status"] == "Failed")) return item;
            std::this_thread::sleep_for(100ms);
        }
        ADD_FAILURE() << id << " never finished";
        return json();
    }
    // The download command lines the stand-in was started with, by their URL.
    std::vector<std::vector<std::string>> download_calls() const {
        std::vector<std::vector<std::string>> out;
        for (auto& call : fake.calls())
            if (std::ranges::find(call, "--newline") != call.end()) out.push_back(call);
        return out;
    }
    std::string pid_file() const { return (home.path() / "fake.pid").string(); }

    // "download_video" into the channel's folder, answered later.
    int send_download(const std::string& id, const std::string& title, const std::string& channel) {
        return host->send("download_video", {{"videoUrl", kWatch + id}, {"formatId", ""}, {"videoId", id},
                                             {"channelId", "UC1"}, {"channelName", channel}, {"videoTitle", title}});
    }
    // Whether a download's output line `line` has reached the page; waits until it has.
    static bool has_line(const std::vector<trelvo_test::Json>& events, const std::string& line) {
        return std::ranges::any_of(
            events, [&](const auto& e) { return e["event"] == "download-progress" && e["payload"]["line"] == line; });
    }
    bool wait_line(const std::string& line) {
        return host->wait_events([&](const auto& events) { return has_line(events, line); });
    }
    // A file the stand-in waits for ({"wait_for": ...}) until the test opens it.
    std::string gate(const std::string& name) const { return (home.path() / ("gate-" + name)).string(); }
    void open_gate(const std::string& name) const { trelvo_test::write_text(gate(name), ""); }
    // The names a folder holds.
    static std::set<std::string> names_in(const fs::path& folder) {
        std::set<std::string> out;
        for (const auto& e : fs::directory_iterator(folder)) out.insert(e.path().filename().string());
        return out;
    }
};

TEST_F(Downloads, AQueueDownloadLandsUnderItsNormalisedNameWithItsRecordsAndEventsInOrder) {
    // Paced, so the two streams' lines arrive in the order written.
    fake.respond(json::array({download(kWatch + "v1", {{{"out", "[download]  10.0% of 1MiB"}},
                                                       {{"sleep", 0.1}},
                                                       {{"err", "WARNING: \"quoted\" \\ line"}},
                                                       {{"sleep", 0.1}},
                                                       {{"write", "mp4"}},
                                                       {{"out", "[Merger] done"}}})}));
    ok("add_to_queue", entry("v1", "My: Video!", "Some/Channel"));
    json item = finished("v1");
    EXPECT_EQ(item["status"], "Completed");
    EXPECT_EQ(item["progress"], "Completed");
    EXPECT_EQ(item["error"], nullptr);

    const fs::path folder = videos / "Some_Channel";
    const fs::path file = folder / "My_ Video_.mp4";
    EXPECT_TRUE(fs::exists(file));
    auto calls = download_calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], (std::vector<std::string>{
                            "-f", "best[height<=1080]/best[height<=720]/best", "-o", (folder / "My_ Video_").string() + ".%(ext)s",
                            "--newline", "--no-playlist", "--no-warnings", "--socket-timeout", "30", "--retries", "3",
                            "--ffmpeg-location", data.string(), "--remux-video", "mp4", "--", kWatch + "v1"}));

    auto map = FileMapping::create_in(data);
    ASSERT_TRUE(map);
    EXPECT_EQ((*map)->get_file_path("v1").value(), file.string());
    auto records = DownloadsStore::create_in(data).value()->get_downloads().value();
    ASSERT_TRUE(records.contains("v1"));
    EXPECT_EQ(records["v1"].channel_id, "UC1");
    EXPECT_EQ(records["v1"].file_path, file.string());
    EXPECT_TRUE(std::regex_match(records["v1"].downloaded_at,
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)")))
        << records["v1"].downloaded_at;

    // add, start, then per line "download-progress" and "queue-updated", then finish
    // (which may arrive just after the entry was seen Completed).
    ASSERT_TRUE(host->wait_events([](const auto& e) { return e.size() >= 9; }));
    std::vector<std::string> seen;
    for (const auto& e : host->events()) {
        std::string name = e["event"];
        if (name == "download-progress") name += ":" + e["payload"]["line"].get<std::string>();
        else EXPECT_EQ(e["payload"], nullptr);
        seen.push_back(name);
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"queue-updated", "queue-updated",
                                              "download-progress:[download]  10.0% of 1MiB", "queue-updated",
                                              "download-progress:WARNING: \"quoted\" \\ line", "queue-updated",
                                              "download-progress:[Merger] done", "queue-updated", "queue-updated"}));
}

TEST_F(Downloads, FailureTextsAndFormatSelectorsOfTheQueueForm) {
    const struct {
        std::string id;
        std::vector<json> script;
        int exit;
        std::optional<std::string> format;
        std::string error, selector;
    } cases[] = {
        {"f1", {{{"err", "WARNING: a"}}, {{"err", "ERROR: Video unavailable"}}}, 1, std::nullopt,
         "Download failed: ERROR: Video unavailable", "best[height<=1080]/best[height<=720]/best"},
        {"f2", {}, 1, "best", "Download failed: General error occurred. The video may be unavailable or restricted.",
         "best[height<=1080]/best[height<=720]/best"},
        {"f3", {}, 120, "", "Download failed: Network error or connection timeout. Please check your internet "
                            "connection and try again.",
         "best[height<=1080]/best[height<=720]/best"},
        {"f4", {{{"err", "[download] Error 5%"}}}, 7, "137+140", "Download failed with exit code: 7. File not found.",
         "137+140"},
        {"f5", {{{"out", "ERROR: on stdout"}}}, 0, std::nullopt, "Download failed: File not found. ",
         "best[height<=1080]/best[height<=720]/best"},
        {"f6", {{{"err", "WARNING: only"}}}, 1, std::nullopt, "Download failed: File not found. WARNING: only",
         "best[height<=1080]/best[height<=720]/best"},
        // The reason behind a terminal's redraw is kept.
        {"f7", {{{"err", "ERROR: \r[download] Got error: <urlopen error [Errno 111] Connection refused>. Giving up after 3 retries"}}},
         1, std::nullopt,
         "Download failed: ERROR: [download] Got error: <urlopen error [Errno 111] Connection refused>. Giving up after 3 retries",
         "best[height<=1080]/best[height<=720]/best"},
        {"f8", {{{"err", "ERROR: \r[download] Got error: HTTP Error 404: Not Found. Giving up after 3 retries"}},
                {{"err", "ERROR: fragment 1 not found, unable to continue"}}},
         1, std::nullopt,
         "Download failed: ERROR: [download] Got error: HTTP Error 404: Not Found. Giving up after 3 retries; "
         "ERROR: fragment 1 not found, unable to continue",
         "best[height<=1080]/best[height<=720]/best"},
    };
    json answers = json::array();
    for (const auto& c : cases) answers.push_back(download(kWatch + c.id, c.script, c.exit));
    fake.respond(answers);
    for (const auto& c : cases) {
        json args = entry(c.id, "T " + c.id, "Chan");
        if (c.format) args["formatId"] = *c.format;
        ok("add_to_queue", args);
    }
    for (const auto& c : cases) {
        json item = finished(c.id);
        EXPECT_EQ(item["status"], "Failed") << c.id;
        EXPECT_EQ(item["progress"], "Failed") << c.id;
        EXPECT_EQ(item["error"], c.error) << c.id;
    }
    for (const auto& call : download_calls()) {
        const auto& c = *std::ranges::find_if(cases, [&](const auto& k) { return kWatch + k.id == call.back(); });
        EXPECT_EQ(call[1], c.selector) << c.id;
    }
}

TEST_F(Downloads, NewestFirstAndOneEntryPerVideo) {
    fake.respond(json::array({download(kWatch + "first", {{{"sleep", 1.5}}, {{"write", "mp4"}}}),
                              download(kWatch + "A", {{{"write", "mp4"}}}), download(kWatch + "B", {{{"write", "mp4"}}}),
                              download(kWatch + "C", {{{"write", "mp4"}}})}));
    ok("add_to_queue", entry("first", "First", "Chan"));
    ASSERT_TRUE(eventually([&] { return download_calls().size() == 1; }));
    for (const char* id : {"A", "B", "C"}) ok("add_to_queue", entry(id, id, "Chan"));
    const auto before = host->events().size();
    ok("add_to_queue", entry("A", "other title", "Other"));  // a duplicate: nothing changes, still an event
    EXPECT_TRUE(host->wait_events([&](const auto& e) { return e.size() > before; }));
    EXPECT_EQ(finished("A")["status"], "Completed");
    std::vector<std::string> order;
    for (const auto& call : download_calls()) order.push_back(call.back().substr(kWatch.size()));
    EXPECT_EQ(order, (std::vector<std::string>{"first", "C", "B", "A"}));
    EXPECT_EQ(ok("get_queue").size(), 4u);
    EXPECT_TRUE(fs::exists(videos / "Chan" / "A.mp4"));
}

TEST_F(Downloads, QueueEntriesKeepTheirTextsAndDuplicatesChangeNothing) {
    ok("set_download_directory", {{"directory", (videos / "none").string()}});  // each entry fails at once
    json with_format = entry("e1", "T1", "C");
    with_format["formatId"] = "";
    json with_null = entry("e2", "T2", "C");
    with_null["formatId"] = nullptr;
    for (const json& args : {with_format, with_null, entry("e3", "T3", "C")}) ok("add_to_queue", args);
    // Three adds, and the worker's two around each entry (no download starts).
    ASSERT_TRUE(host->wait_events([](const auto& e) { return e.size() >= 9; }));
    EXPECT_EQ(finished("e1")["status"], "Failed");
    const auto events = host->events().size();
    EXPECT_EQ(events, 9u);
    ok("add_to_queue", entry("e1", "changed", "changed"));  // Failed stays Failed: not queued again
    ok("remove_from_queue", {{"videoId", "unknown"}});
    EXPECT_EQ(host->events().size(), events + 2);  // one "queue-updated" each
    json e1 = queue_entry("e1");
    EXPECT_EQ(e1["format_id"], "");
    EXPECT_EQ(e1["video_title"], "T1");
    EXPECT_EQ(e1["error"], "Download directory does not exist: " + (videos / "none").string());
    EXPECT_EQ(queue_entry("e2")["format_id"], nullptr);
    EXPECT_EQ(queue_entry("e3")["format_id"], nullptr);
    EXPECT_EQ(ok("get_queue").size(), 3u);
    EXPECT_EQ(ok("get_queue")[0]["video_id"], "e3");  // newest first
}

TEST_F(Downloads, CancelAndRemovalEndTheDownloadsOwnProcess) {
    const std::vector<json> slow = {{{"pid", pid_file()}}, {{"out", "[download]   1.0%"}}, {{"sleep", 60}}};
    fake.respond(json::array({download(kWatch + "c1", slow), download(kWatch + "c2", slow),
                              download(kWatch + "c3", {{{"write", "mp4"}}})}));
    EXPECT_EQ(error("cancel_download", {{"videoId", "c1"}}), "Download not found");

    auto running_pid = [&](const std::string& id) {
        int pid = 0;
        eventually([&] {
            if (queue_entry(id)["progress"] != "1.0%") return false;
            std::ifstream(pid_file()) >> pid;
            return pid > 0;
        });
        return pid;
    };
    ok("add_to_queue", entry("c1", "One", "Chan"));
    const int first = running_pid("c1");
    ASSERT_GT(first, 0);
    fs::remove(pid_file());
    ok("cancel_download", {{"videoId", "c1"}});
    EXPECT_EQ(error("cancel_download", {{"videoId", "c1"}}), "Download not found");
    json item = finished("c1");
    EXPECT_EQ(item["error"], "Download failed with exit code: -1. File not found.");
    EXPECT_NE(::kill(first, 0), 0);  // gone, and reaped

    ok("add_to_queue", entry("c3", "Three", "Chan"));
    ok("add_to_queue", entry("c2", "Two", "Chan"));  // newest: served first
    const int second = running_pid("c2");
    ASSERT_GT(second, 0);
    ok("remove_from_queue", {{"videoId", "c2"}});
    EXPECT_EQ(queue_entry("c2"), json());
    EXPECT_EQ(finished("c3")["status"], "Completed");  // the worker went on
    EXPECT_EQ(queue_entry("c2"), json());              // the finish change wrote nothing
    EXPECT_NE(::kill(second, 0), 0);
}

// A second download of the same video replaces the first one's handle: the first
// reader stops, the first pipeline's end leaves the second's handle alone, and the
// cancel reaches the second.
TEST_F(Downloads, ASecondDownloadOfOneVideoTakesOverItsHandle) {
    // The first goes on only once its reader has let go of its output: without the
    // takeover it would wait for good, and its reply would never come.
    fake.respond(json::array({download("same-a", {{{"out", "a-1"}}, {{"until_unread", true}}, {{"write", "mp4"}},
                                                  {{"out", "a-after"}}}),
                              download("same-b", {{{"pid", pid_file()}}, {{"out", "b-1"}}, {{"sleep", 60}}})}));
    auto command = [&](const std::string& url, const std::string& title) {
        return host->send("download_video", {{"videoUrl", url}, {"formatId", ""}, {"videoId", "same"},
                                             {"channelId", "c"}, {"channelName", title}, {"videoTitle", title}});
    };
    const int first = command("same-a", "A one");
    ASSERT_TRUE(wait_line("a-1"));
    const int second = command("same-b", "B two");
    ASSERT_TRUE(wait_line("b-1"));
    json first_reply = host->wait_reply(first);
    EXPECT_TRUE(first_reply.value("ok", false)) << first_reply.dump();  // its file was written all the same
    EXPECT_TRUE(fs::exists(videos / "A one" / "A one.mp4"));
    ok("cancel_download", {{"videoId", "same"}});
    EXPECT_EQ(host->wait_reply(second).value("error", std::string()), "Download failed with exit code: -1. File not found.");
    EXPECT_FALSE(has_line(host->events(), "a-after"));  // the replaced download's reader had stopped
    EXPECT_EQ(error("cancel_download", {{"videoId", "same"}}), "Download not found");
}

TEST_F(Downloads, NamesClashesAndFoldersStayInsideTheDownloadDirectory) {
    fs::create_directories(videos / "Chan");
    trelvo_test::write_text(videos / "Chan" / "B.mp4", "old");
    trelvo_test::write_text(videos / "Chan" / "B.mp3", "old");
    std::string long_title;
    for (int i = 0; i < 100; ++i) long_title += "\xE6\xBC\xA2";
    fake.respond(json::array({download(kWatch + "n1", {{{"write", "mp4"}}}),          // B (2).mp4 → B (1).mp4
                              download(kWatch + "n2", {{{"write", "webm"}}}),         // no title: the id
                              download(kWatch + "n3", {{{"write", "f137.mp4"}}}),     // long title, .f137 name
                              download(kWatch + "n4", {{{"write", "mp4"}}}),          // channel ".."
                              download(kWatch + "n5", {{{"write", "mp4"}}}),          // "adhoc"
                              download(kWatch + "n6", {{{"write", "mp4"}}}),          // "ADHOC" is not "adhoc"
                              download(kWatch + "n7", {{{"write", "mp4"}}})}));       // a blank channel name
    ok("add_to_queue", entry("n1", "B", "Chan"));
    EXPECT_EQ(finished("n1")["status"], "Completed");
    ok("add_to_queue", entry("n2", "  ", "Chan"));
    EXPECT_EQ(finished("n2")["status"], "Completed");
    ok("add_to_queue", entry("n3", long_title, "Chan"));
    EXPECT_EQ(finished("n3")["status"], "Completed");
    ok("add_to_queue", entry("n4", "Up", ".."));
    EXPECT_EQ(finished("n4")["status"], "Completed");
    ok("add_to_queue", entry("n5", "Five", "Ignored", "adhoc"));
    EXPECT_EQ(finished("n5")["status"], "Completed");
    ok("add_to_queue", entry("n6", "Six", "Named", "ADHOC"));
    EXPECT_EQ(finished("n6")["status"], "Completed");
    ok("add_to_queue", entry("n7", "Seven", "   "));
    EXPECT_EQ(finished("n7")["status"], "Completed");
    EXPECT_TRUE(fs::exists(videos / "Ad-hoc downloads" / "Five.mp4"));
    EXPECT_TRUE(fs::exists(videos / "Named" / "Six.mp4"));
    EXPECT_TRUE(fs::exists(videos / "Seven.mp4"));  // straight into the download directory

    auto calls = download_calls();
    ASSERT_EQ(calls.size(), 7u);
    EXPECT_EQ(calls[0][3], (videos / "Chan" / "B (2)").string() + ".%(ext)s");
    EXPECT_TRUE(fs::exists(videos / "Chan" / "B (1).mp4"));
    EXPECT_EQ(trelvo_test::read_text(videos / "Chan" / "B.mp4"), "old");
    EXPECT_TRUE(fs::exists(videos / "Chan" / "n2.webm"));
    auto map = FileMapping::create_in(data).value();
    const std::string long_path = map->get_file_path("n3").value().value_or("");
    EXPECT_EQ(fs::path(long_path).extension(), ".mp4");
    EXPECT_LE(fs::path(long_path).filename().string().size(), 255u);
    EXPECT_TRUE(fs::exists(long_path));
    EXPECT_TRUE(fs::exists(videos / "_" / "Up.mp4"));  // ".." never names the parent
    EXPECT_FALSE(fs::exists(home.path() / "Up.mp4"));
}

TEST_F(Downloads, AnotherVideosFileInTheSameFolderIsNeverTaken) {
    fake.respond(json::array({download(kWatch + "t1", {{{"write", "mp4"}}}), download(kWatch + "t2", {})}));
    ok("add_to_queue", entry("t1", "Same folder one", "Chan"));
    EXPECT_EQ(finished("t1")["status"], "Completed");
    ok("add_to_queue", entry("t2", "Same folder two", "Chan"));
    EXPECT_EQ(finished("t2")["error"], "Download failed: File not found. ");
    EXPECT_TRUE(fs::exists(videos / "Chan" / "Same folder one.mp4"));
    EXPECT_EQ(FileMapping::create_in(data).value()->get_file_path("t2").value(), std::nullopt);
}

// Two downloads into one folder, one of them a queue download: one whose yt-dlp
// ends well having written nothing never takes the new file of the one beside it,
// which is still running.
TEST_F(Downloads, DownloadsSideBySideNeverTakeEachOthersFiles) {
    const struct {
        std::string form;  // how the first one runs
        bool queued;
    } cases[] = {{"queue", true}, {"command", false}};
    json answers = json::array();
    for (const auto& c : cases) {
        answers.push_back(download(kWatch + "first-" + c.form,
                                   {{{"out", "started first-" + c.form}},
                                    {{"wait_for", gate("write-" + c.form)}},
                                    {{"write", "mp4"}, {"bytes", "the first video"}},
                                    {{"out", "written first-" + c.form}},
                                    {{"wait_for", gate("end-" + c.form)}}}));
        answers.push_back(download(kWatch + "second-" + c.form, {{{"out", "started second-" + c.form}},
                                                                 {{"wait_for", gate("second-" + c.form)}}}));
    }
    fake.respond(answers);
    for (const auto& c : cases) {
        const std::string channel = "Side " + c.form, first = "first-" + c.form, second = "second-" + c.form;
        int first_call = 0;
        if (c.queued) ok("add_to_queue", entry(first, "First", channel));
        else first_call = send_download(first, "First", channel);
        ASSERT_TRUE(wait_line("started " + first)) << c.form;
        const int second_call = send_download(second, "Second", channel);
        ASSERT_TRUE(wait_line("started " + second)) << c.form;  // the folder is listed before its start
        open_gate("write-" + c.form);
        ASSERT_TRUE(wait_line("written " + first)) << c.form;
        open_gate("second-" + c.form);
        EXPECT_EQ(host->wait_reply(second_call).value("error", std::string()), "Download failed: File not found. ")
            << c.form;
        open_gate("end-" + c.form);
        if (c.queued) EXPECT_EQ(finished(first)["status"], "Completed") << c.form;
        else EXPECT_TRUE(host->wait_reply(first_call).value("ok", false)) << c.form;

        const fs::path file = videos / channel / "First.mp4";
        EXPECT_EQ(names_in(videos / channel), std::set<std::string>{"First.mp4"}) << c.form;
        EXPECT_EQ(trelvo_test::read_text(file), "the first video") << c.form;
        auto map = FileMapping::create_in(data).value();
        EXPECT_EQ(map->get_file_path(first).value(), file.string()) << c.form;
        EXPECT_EQ(map->get_file_path(second).value(), std::nullopt) << c.form;
        EXPECT_FALSE(DownloadsStore::create_in(data).value()->get_downloads().value().contains(second)) << c.form;
    }
}

// Three downloads of one title at once, each started before any has written: each
// is told a stem of its own, and each lands under a name of its own.
TEST_F(Downloads, DownloadsOfOneTitleAtOnceEachGetANameOfTheirOwn) {
    const std::vector<std::string> ids = {"same1", "same2", "same3"};
    json answers = json::array();
    for (const auto& id : ids)
        answers.push_back(download(kWatch + id, {{{"out", "started " + id}},
                                                 {{"wait_for", gate("same")}},
                                                 {{"write", "mp4"}, {"bytes", "video " + id}}}));
    fake.respond(answers);
    std::vector<int> calls;
    for (const auto& id : ids) {
        calls.push_back(send_download(id, "Same", "Chan"));
        ASSERT_TRUE(wait_line("started " + id)) << id;
    }
    open_gate("same");  // all three write and end together
    for (std::size_t i = 0; i < ids.size(); ++i) {
        json reply = host->wait_reply(calls[i]);
        EXPECT_TRUE(reply.value("ok", false)) << ids[i] << ": " << reply.dump();
    }

    const fs::path chan = videos / "Chan";
    std::map<std::string, std::string> templates;
    for (const auto& call : download_calls()) templates[call.back().substr(kWatch.size())] = call[3];
    EXPECT_EQ(templates, (std::map<std::string, std::string>{{"same1", (chan / "Same").string() + ".%(ext)s"},
                                                             {"same2", (chan / "Same (2)").string() + ".%(ext)s"},
                                                             {"same3", (chan / "Same (3)").string() + ".%(ext)s"}}));
    auto map = FileMapping::create_in(data).value();
    auto records = DownloadsStore::create_in(data).value()->get_downloads().value();
    std::set<std::string> paths;
    for (const auto& id : ids) {
        const std::string path = map->get_file_path(id).value().value_or("");
        paths.insert(path);
        EXPECT_EQ(trelvo_test::read_text(path), "video " + id) << id << " at " << path;
        EXPECT_EQ(records[id].file_path, path) << id;
    }
    EXPECT_EQ(paths.size(), ids.size());
    EXPECT_EQ(names_in(chan).size(), ids.size());
}

// A download that fails leaves none of its own pieces: the streams it finished for
// the merge, the cut merge, its partial files. What was there before it started,
// the files of a download still running beside it and a file another video
// recorded meanwhile stay, though their names begin with its stem.
TEST_F(Downloads, AFailedDownloadRemovesWhatItMadeAndNothingElse) {
    const struct {
        std::string id, title, error;
        std::vector<json> pieces;  // what its yt-dlp leaves, as real yt-dlp does
    } cases[] = {
        {"merge", "Episode 1", "Download failed: ERROR: Postprocessing: Conversion failed!",
         {{{"write", "f137.mp4"}}, {{"write", "f140.m4a"}}, {{"write", "temp.mp4"}, {"bytes", "cut"}},
          {{"err", "ERROR: Postprocessing: Conversion failed!"}}}},
        {"stream", "Episode 2", "Download failed: ERROR: unable to download video data: HTTP Error 403: Forbidden",
         {{{"write", "f137.mp4"}}, {{"write", "f140.m4a.part"}, {"bytes", "half"}}, {{"write", "f140.m4a.ytdl"}},
          {{"err", "ERROR: unable to download video data: HTTP Error 403: Forbidden"}}}},
    };
    json answers = json::array();
    for (const auto& c : cases) {
        std::vector<json> script = {{{"out", "started " + c.id}}, {{"wait_for", gate(c.id)}}};
        script.insert(script.end(), c.pieces.begin(), c.pieces.end());
        answers.push_back(download(kWatch + c.id, script, 1));
        answers.push_back(download(kWatch + c.id + "-beside", {{{"write", "f137.mp4.part"}},
                                                               {{"out", "written " + c.id + "-beside"}},
                                                               {{"wait_for", gate(c.id + "-beside")}},
                                                               {{"write", "mp4"}}}));
        answers.push_back(download(kWatch + c.id + "-done", {{{"write", "mp4"}}}));
    }
    fake.respond(answers);
    for (const auto& c : cases) {
        const fs::path chan = videos / ("Chan " + c.id);
        fs::create_directories(chan);
        const std::set<std::string> before = {c.title + ".f251.webm.part", "Other.f137.mp4"};
        for (const auto& name : before) trelvo_test::write_text(chan / name, "there before");

        json args = entry(c.id, c.title, "Chan " + c.id);
        args["formatId"] = "137+140";
        ok("add_to_queue", args);
        ASSERT_TRUE(wait_line("started " + c.id)) << c.id;
        const int beside = send_download(c.id + "-beside", c.title + ".5", "Chan " + c.id);
        ASSERT_TRUE(wait_line("written " + c.id + "-beside")) << c.id;
        EXPECT_EQ(ok("download_video", {{"videoUrl", kWatch + c.id + "-done"}, {"formatId", ""},
                                        {"videoId", c.id + "-done"}, {"channelId", "UC1"},
                                        {"channelName", "Chan " + c.id}, {"videoTitle", c.title + ".25"}}),
                  nullptr)
            << c.id;
        open_gate(c.id);
        json item = finished(c.id);
        EXPECT_EQ(item["error"], c.error) << c.id;

        std::set<std::string> left = before;
        // The download beside it still runs, and holds its name.
        left.insert({c.title + ".5.f137.mp4.part", c.title + ".5.trelvo-claim", c.title + ".25.mp4"});
        EXPECT_EQ(names_in(chan), left) << c.id;
        open_gate(c.id + "-beside");
        EXPECT_TRUE(host->wait_reply(beside).value("ok", false)) << c.id;
        EXPECT_TRUE(fs::exists(chan / (c.title + ".5.mp4"))) << c.id;
    }
}

// Titles that begin with another title's whole name, beside it in one folder, and
// files that the user or a conversion makes there while the download runs, after
// yt-dlp has written its own: a download that fails, is cancelled or succeeds
// removes and takes none of them, only what yt-dlp wrote under its own stem.
TEST_F(Downloads, FilesWhoseNamesBeginWithTheStemAreNeitherRemovedNorTaken) {
    // A real conversion makes one companion: FFmpeg on a clip of a second.
    fs::remove(data / "ffmpeg");
    fs::create_symlink("/usr/bin/ffmpeg", data / "ffmpeg");
    const fs::path clip = home.path() / "clip.mp4";
    const std::string made = "ffmpeg -v error -f lavfi -i testsrc=duration=1:size=64x48:rate=10 -f lavfi -i "
                             "sine=duration=1 -shortest -c:v mpeg4 -c:a aac '" + clip.string() + "'";
    ASSERT_EQ(std::system(made.c_str()), 0) << made;

    const struct {
        std::string key, title;
        std::string earlier;               // an earlier download in the folder, whose companion is made meanwhile
        bool converted;                    // the companion by a conversion, else written by another program
        std::vector<std::string> written;  // the user's files, written meanwhile
    } pairs[] = {
        {"mr", "Mr", "Mr. Bean", true, {}},
        {"vol", "Vol", "Vol. 2", false, {}},
        {"talk", "Talk", "", false, {"Talk.en.srt", "Talk.srt"}},
        {"lecture", "Lecture", "", false, {"Lecture.notes.txt"}},
    };
    const struct {
        std::string mode;
        std::vector<json> pieces;  // what yt-dlp writes before the user's files appear
        int exit;
        std::string status;
    } modes[] = {
        {"fail",
         {{{"write", "f137.mp4"}}, {{"write", "f140.m4a"}}, {{"write", "temp.mp4"}, {"bytes", "cut"}}},
         1, "Failed"},
        {"cancel", {{{"write", "f137.mp4"}}, {{"write", "f140.m4a.part"}, {"bytes", "half"}}}, 0, "Failed"},
        {"succeed", {{{"write", "mp4"}, {"bytes", "the download"}}}, 0, "Completed"},
    };
    json answers = json::array();
    for (const auto& m : modes)
        for (const auto& p : pairs) {
            std::vector<json> script = m.pieces;
            script.push_back({{"out", "written " + m.mode + "-" + p.key}});
            if (m.mode == "cancel") script.push_back({{"sleep", 60}});
            else script.push_back({{"wait_for", gate(m.mode + "-" + p.key)}});
            if (m.exit != 0) script.push_back({{"err", "ERROR: Postprocessing: Conversion failed!"}});
            answers.push_back(download(kWatch + m.mode + "-" + p.key, script, m.exit));
        }
    fake.respond(answers);

    for (const auto& m : modes) {
        const fs::path chan = videos / ("Pairs " + m.mode);
        fs::create_directories(chan);
        std::set<std::string> theirs;  // every name the folder should hold after each download
        for (const auto& p : pairs) {
            if (p.earlier.empty()) continue;
            fs::copy_file(clip, chan / (p.earlier + ".mp4"));
            DownloadRecord earlier{p.key + "-earlier-" + m.mode, "UC1", (chan / (p.earlier + ".mp4")).string(),
                                   "2024-01-01T00:00:00+00:00"};
            ASSERT_TRUE(DownloadsStore::create_in(data).value()->add_download(earlier));
            theirs.insert(p.earlier + ".mp4");
        }
        for (const auto& p : pairs) {
            const std::string id = m.mode + "-" + p.key;
            json args = entry(id, p.title, "Pairs " + m.mode);
            if (m.mode == "fail") args["formatId"] = "137+140";
            ok("add_to_queue", args);
            ASSERT_TRUE(wait_line("written " + id)) << id;
            if (p.converted)
                EXPECT_EQ(ok("convert_video_to_mp3", {{"videoId", p.key}, {"videoPath", (chan / (p.earlier + ".mp4")).string()}}),
                          (chan / (p.earlier + ".mp3")).string())
                    << id;
            else if (!p.earlier.empty())
                trelvo_test::write_text(chan / (p.earlier + ".mp3"), "converted elsewhere");
            if (!p.earlier.empty()) theirs.insert(p.earlier + ".mp3");
            for (const auto& name : p.written) {
                trelvo_test::write_text(chan / name, "the user's");
                theirs.insert(name);
            }
            if (m.mode == "cancel") ok("cancel_download", {{"videoId", id}});
            else open_gate(id);
            json item = finished(id);
            EXPECT_EQ(item["status"], m.status) << id << ": " << item.dump();

            auto records = DownloadsStore::create_in(data).value()->get_downloads().value();
            if (m.status == "Completed") {
                const fs::path own = chan / (p.title + ".mp4");
                theirs.insert(own.filename().string());  // from now on another download's
                EXPECT_EQ(records[id].file_path, own.string()) << id;
                EXPECT_EQ(trelvo_test::read_text(own), "the download") << id;
            } else {
                EXPECT_FALSE(records.contains(id)) << id;
            }
            EXPECT_EQ(names_in(chan), theirs) << id;
            for (const auto& name : p.written) EXPECT_EQ(trelvo_test::read_text(chan / name), "the user's") << id;
            if (!p.earlier.empty()) {
                EXPECT_EQ(ok("has_mp3_file", {{"videoId", p.key + "-earlier-" + m.mode}}), true) << id;
                EXPECT_EQ(records[p.key + "-earlier-" + m.mode].file_path, (chan / (p.earlier + ".mp4")).string()) << id;
            }
        }
    }
}

// A channel folder that a failed or cancelled download made is gone with it when
// nothing else is in it; one that was there before, or that holds the user's file,
// stays.
TEST_F(Downloads, AFailedDownloadTakesTheEmptyFolderItMadeAlong) {
    const struct {
        std::string id, channel;
        bool before, users_file, cancelled, stays;
    } cases[] = {
        {"g1", "Garden Weekly", false, false, false, false},
        {"g2", "Garden Monthly", false, false, true, false},
        {"g3", "Garden Daily", true, false, false, true},
        {"g4", "Garden Yearly", false, true, false, true},
    };
    json answers = json::array();
    for (const auto& c : cases) {
        std::vector<json> script = {{{"write", "f137.mp4"}}, {{"write", "mp4.part"}}, {{"out", "written " + c.id}}};
        if (c.cancelled) script.push_back({{"sleep", 60}});
        else script.insert(script.end(), {{{"wait_for", gate(c.id)}}, {{"err", "ERROR: HTTP Error 403: Forbidden"}}});
        answers.push_back(download(kWatch + c.id, script, 1));
    }
    fake.respond(answers);
    for (const auto& c : cases) {
        const fs::path chan = videos / c.channel;
        if (c.before) fs::create_directories(chan);
        ok("add_to_queue", entry(c.id, "Episode", c.channel));
        ASSERT_TRUE(wait_line("written " + c.id)) << c.id;
        if (c.users_file) trelvo_test::write_text(chan / "notes.txt", "mine");
        if (c.cancelled) ok("cancel_download", {{"videoId", c.id}});
        else open_gate(c.id);
        EXPECT_EQ(finished(c.id)["status"], "Failed") << c.id;
        EXPECT_EQ(fs::exists(chan), c.stays) << c.id;
        if (c.stays) {
            EXPECT_EQ(names_in(chan), c.users_file ? std::set<std::string>{"notes.txt"} : std::set<std::string>{})
                << c.id;
        }
    }
}

// Two copies of the application on one data and download folder, each running
// "download_video" of one title at the same moment, round after round: each is told
// a stem of its own, and each download lands under a name of its own with its own
// bytes. A copy killed while its download ran leaves a claim that blocks nothing.
TEST_F(Downloads, TwoCopiesDownloadingOneTitleEachGetANameOfTheirOwn) {
    constexpr int kRounds = 8;
    json answers = json::array();
    for (int r = 0; r < kRounds; ++r)
        for (const char* copy : {"a", "b"}) {
            const std::string id = "r" + std::to_string(r) + copy;
            answers.push_back(download(kWatch + id, {{{"out", "started " + id}},
                                                     {{"wait_for", gate("round" + std::to_string(r))}},
                                                     {{"write", "mp4"}, {"bytes", "video " + id}}}));
        }
    answers.push_back(download(kWatch + "stale", {{{"pid", pid_file()}}, {{"write", "mp4.part"}},
                                                  {{"out", "started stale"}}, {{"sleep", 60}}}));
    answers.push_back(download(kWatch + "after", {{{"write", "mp4"}, {"bytes", "video after"}}}));
    fake.respond(answers);
    auto other = std::make_unique<trelvo_test::HostProcess>(home.path());
    const fs::path chan = videos / "Chan";
    auto started = [](trelvo_test::HostProcess& h, const std::string& id) {
        return h.wait_events([&](const auto& events) { return has_line(events, "started " + id); });
    };
    auto send = [](trelvo_test::HostProcess& h, const std::string& id) {
        return h.send("download_video", {{"videoUrl", kWatch + id}, {"formatId", ""}, {"videoId", id},
                                         {"channelId", "UC1"}, {"channelName", "Chan"}, {"videoTitle", "Same"}});
    };
    for (int r = 0; r < kRounds; ++r) {
        const std::string a = "r" + std::to_string(r) + "a", b = "r" + std::to_string(r) + "b";
        const int call_a = send(*host, a);
        const int call_b = send(*other, b);
        // Both have chosen their names before either writes.
        ASSERT_TRUE(started(*host, a)) << a;
        ASSERT_TRUE(started(*other, b)) << b;
        open_gate("round" + std::to_string(r));
        EXPECT_TRUE(host->wait_reply(call_a).value("ok", false)) << a;
        EXPECT_TRUE(other->wait_reply(call_b).value("ok", false)) << b;
    }
    std::map<std::string, std::string> templates;
    for (const auto& call : download_calls()) templates[call.back().substr(kWatch.size())] = call[3];
    for (int r = 0; r < kRounds; ++r) {
        const std::string a = "r" + std::to_string(r) + "a", b = "r" + std::to_string(r) + "b";
        EXPECT_NE(templates[a], templates[b]) << "round " << r << ": both told one stem";
    }
    auto records = DownloadsStore::create_in(data).value()->get_downloads().value();
    auto map = FileMapping::create_in(data).value();
    std::set<std::string> paths;
    for (int r = 0; r < kRounds; ++r)
        for (const char* copy : {"a", "b"}) {
            const std::string id = "r" + std::to_string(r) + copy;
            const std::string path = records[id].file_path;
            paths.insert(path);
            EXPECT_EQ(trelvo_test::read_text(path), "video " + id) << id << " at " << path;
            EXPECT_EQ(map->get_file_path(id).value(), path) << id;
        }
    EXPECT_EQ(paths.size(), 2u * kRounds);
    EXPECT_EQ(names_in(chan).size(), 2u * kRounds) << "no claim left behind";

    // The other copy's partial file is no orphan to this one while its download runs.
    send(*other, "stale");
    ASSERT_TRUE(started(*other, "stale"));
    EXPECT_EQ(ok("delete_orphan_files"), 0);
    // Killed mid-download (its yt-dlp dies with it): its partial file is an orphan now,
    // and the next copy gets the stem all the same.
    ::kill(other->pid(), SIGKILL);
    other.reset();
    EXPECT_TRUE(eventually([&] { return process_ended(read_pid(pid_file())); }, 10s));
    const auto left = names_in(chan);
    ASSERT_TRUE(std::ranges::any_of(left, [](const std::string& n) { return n.ends_with(".trelvo-claim"); }))
        << "the killed copy's claim is still there";
    EXPECT_EQ(ok("delete_orphan_files"), 1);
    const int after = send(*host, "after");
    EXPECT_TRUE(host->wait_reply(after).value("ok", false));
    const std::string told = download_calls().back()[3];
    EXPECT_EQ(fs::path(told).filename().string(), fs::path(download_calls()[download_calls().size() - 2][3]).filename().string())
        << "the stale claim blocked its stem";
    EXPECT_TRUE(std::ranges::none_of(names_in(chan), [](const std::string& n) { return n.ends_with(".trelvo-claim"); }));
}

// yt-dlp reads "%(...)s" in its output template as a field: a download directory
// that holds one is passed escaped, so the file still lands where it belongs.
TEST_F(Downloads, APercentSignInTheDownloadDirectoryIsNotATemplateField) {
    const fs::path odd = videos / "100%(id)s";
    fs::create_directories(odd);
    ok("set_download_directory", {{"directory", odd.string()}});
    fake.respond(json::array({download(kWatch + "p1", {{{"write", "mp4"}}})}));
    ok("add_to_queue", entry("p1", "Pct", "Chan"));
    EXPECT_EQ(finished("p1")["status"], "Completed");
    EXPECT_EQ(download_calls().at(0)[3], (videos / "100%%(id)s" / "Chan" / "Pct").string() + ".%(ext)s");
    EXPECT_TRUE(fs::exists(odd / "Chan" / "Pct.mp4"));
}

TEST_F(Downloads, MissingOrUnusableDownloadDirectory) {
    ok("set_download_directory", {{"directory", (videos / "missing").string()}});
    EXPECT_EQ(error("download_video", {{"videoUrl", "u"}, {"formatId", ""}, {"videoId", "d"}, {"channelId", "c"},
                                       {"channelName", "n"}, {"videoTitle", "t"}}),
              "Download directory does not exist: " + (videos / "missing").string());
    trelvo_test::write_text(videos / "file", "");
    ok("set_download_directory", {{"directory", (videos / "file").string()}});
    EXPECT_EQ(error("download_video_direct", {{"videoUrl", "u"}}),
              "Download path is not a directory: " + (videos / "file").string());
    EXPECT_TRUE(fake.calls().empty());
}

TEST_F(Downloads, DirectDownloadsAndTheCommandForm) {
    const std::string url = kWatch + "dQw4w9WgXcQ";
    fake.respond(json::array(
        {FakeYtDlp::answer_text(FakeYtDlp::info_args(url), R"({"id": "dQw4w9WgXcQ", "title": "Direct: one"})"),
         FakeYtDlp::answer_text(FakeYtDlp::info_args("private"), "", 1, "ERROR: Private video\n"),
         FakeYtDlp::answer_text(FakeYtDlp::info_args("notitle"), R"({"id": "x"})"),
         FakeYtDlp::answer_text(FakeYtDlp::info_args("noid"), R"({"title": "x"})"),
         FakeYtDlp::answer_text(FakeYtDlp::info_args("broken"), "{oops"),
         download(url, {{{"write", "mp4"}}}),
         download("cmd-url", {{{"out", "line"}}, {{"write", "MKV"}}}, 1)}));
    EXPECT_EQ(ok("download_video_direct", {{"videoUrl", "https://youtu.be/dQw4w9WgXcQ?si=x"}}), nullptr);
    EXPECT_TRUE(fs::exists(videos / "Ad-hoc downloads" / "Direct_ one.mp4"));
    EXPECT_EQ(DownloadsStore::create_in(data).value()->get_downloads().value()["dQw4w9WgXcQ"].channel_id, "adhoc");
    EXPECT_EQ(error("download_video_direct", {{"videoUrl", "private"}}),
              "This video is private and cannot be downloaded.");
    EXPECT_EQ(error("download_video_direct", {{"videoUrl", "notitle"}}), "Failed to get video title");
    EXPECT_EQ(error("download_video_direct", {{"videoUrl", "noid"}}), "Failed to get video ID");
    EXPECT_TRUE(error("download_video_direct", {{"videoUrl", "broken"}}).starts_with("Failed to parse video info: "));

    // download_video: the folder by the channel name whatever the id; the record keeps the id.
    EXPECT_EQ(ok("download_video", {{"videoUrl", "cmd-url"}, {"formatId", "22"}, {"videoId", "cv"},
                                    {"channelId", "adhoc"}, {"channelName", "Named"}, {"videoTitle", "Cmd"}}),
              nullptr);
    EXPECT_TRUE(fs::exists(videos / "Named" / "Cmd.MKV"));
    EXPECT_EQ(DownloadsStore::create_in(data).value()->get_downloads().value()["cv"].channel_id, "adhoc");
    EXPECT_NE(host->stderr_text().find("Warning: Downloaded file has extension 'MKV' which may not be "
                                       "browser-compatible. File: \"" +
                                       (videos / "Named" / "Cmd.MKV").string() + "\""),
              std::string::npos);
    for (const auto& e : host->events()) EXPECT_NE(e["event"], "queue-updated");  // the command forms only report lines
}

TEST_F(Downloads, AYtDlpThatCannotBeStartedIsNamedByEachCommand) {
    // Present, so no installation starts, but not executable: every start fails.
    fs::permissions(data / "yt-dlp", fs::perms::owner_read | fs::perms::owner_write);
    const std::string denied = std::strerror(EACCES);
    const json download_args = {{"videoUrl", kWatch + "x1"}, {"formatId", ""}, {"videoId", "x1"},
                                {"channelId", "UC1"}, {"channelName", "Chan"}, {"videoTitle", "T"}};
    const struct {
        std::string cmd;
        json args;
        std::string error;
    } cases[] = {
        {"extract_videos_from_page", {{"url", "https://www.youtube.com/@someone/videos"}},
         "Failed to execute yt-dlp: " + denied},
        {"get_channel_url_from_video", {{"videoUrl", kWatch + "x1"}}, "Failed to execute yt-dlp: " + denied},
        {"download_video_direct", {{"videoUrl", kWatch + "x1"}},
         "Failed to execute yt-dlp: " + denied + ". Please ensure yt-dlp is properly installed."},
        {"add_direct_to_queue", {{"videoUrl", kWatch + "x1"}},
         "Failed to execute yt-dlp: " + denied + ". Please ensure yt-dlp is properly installed."},
        {"get_video_formats", {{"videoUrl", kWatch + "x1"}}, denied},
        {"refresh_playlist_videos", {{"url", "https://www.youtube.com/playlist?list=PLaaaaaaaaaaaaaaaaaaaaaaaa"}}, denied},
        {"download_video", download_args, denied},
    };
    for (const auto& c : cases) EXPECT_EQ(error(c.cmd, c.args), c.error) << c.cmd;
    // The queue form fails its entry with the same unprefixed text and goes on.
    ok("add_to_queue", entry("q1", "Queued", "Chan"));
    json item = finished("q1");
    EXPECT_EQ(item["status"], "Failed");
    EXPECT_EQ(item["error"], denied);
    EXPECT_TRUE(fake.calls().empty());
    EXPECT_TRUE(ok("get_queue").size() == 1u);
}

TEST_F(Downloads, StoreFailuresAfterTheFileLandedAreNamedAndKeepTheFile) {
    fake.respond(json::array({download("url-m", {{{"write", "mp4"}}}), download("url-t", {{{"write", "mp4"}}})}));
    auto args = [](const std::string& id) {
        return json{{"videoUrl", "url-" + id}, {"formatId", ""}, {"videoId", id}, {"channelId", "UC1"},
                    {"channelName", "Chan"}, {"videoTitle", "Title " + id}};
    };
    auto map = FileMapping::create_in(data);
    ASSERT_TRUE(map);

    // Another program holds the file map for writing: reads go on, the row waits out
    // SQLite's busy timeout and fails; no download record is written.
    {
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open((data / "file_mapping.db").c_str(), &raw), SQLITE_OK);
        std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(raw, &sqlite3_close);
        ASSERT_EQ(sqlite3_exec(db.get(), "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
        EXPECT_EQ(error("download_video", args("m")), "Failed to store file mapping: database is locked");
    }
    EXPECT_TRUE(fs::exists(videos / "Chan" / "Title m.mp4"));
    EXPECT_EQ((*map)->get_file_path("m").value(), std::nullopt);
    EXPECT_FALSE(DownloadsStore::create_in(data).value()->get_downloads().value().contains("m"));

    // The downloads store cannot be read or written: the file-map row stays.
    ASSERT_EQ(::mkfifo((data / "downloads.json").c_str(), 0600), 0);
    EXPECT_EQ(error("download_video", args("t")),
              "Failed to track download: " + (data / "downloads.json").string() + " is not a regular file");
    EXPECT_EQ((*map)->get_file_path("t").value(), (videos / "Chan" / "Title t.mp4").string());
}

TEST_F(Downloads, DirectQueueingUnderAFollowedChannelAdhocOrNothing) {
    const std::string channel = "https://www.youtube.com/channel/UCaaaaaaaaaaaaaaaaaaaaaa";
    const std::string uploads = "https://www.youtube.com/playlist?list=UUaaaaaaaaaaaaaaaaaaaaaa";
    fake.respond(json::array(
        {FakeYtDlp::answer_text(FakeYtDlp::info_args(kWatch + "q1"),
                                R"({"id": "q1", "title": "One", "channel_url": ")" + channel + R"("})"),
         FakeYtDlp::answer_text(FakeYtDlp::info_args(kWatch + "q2"), R"({"id": "q2", "title": "Two"})"),
         FakeYtDlp::answer_text(FakeYtDlp::info_args(kWatch + "q3"),
                                R"({"id": "q3", "title": "Three", "channel_id": "UCbbbbbbbbbbbbbbbbbbbbbb"})"),
         FakeYtDlp::answer(FakeYtDlp::listing_args(uploads), "channel_uploads.json"),
         FakeYtDlp::answer_text(FakeYtDlp::listing_args("https://www.youtube.com/playlist?list=UUbbbbbbbbbbbbbbbbbbbbbb"),
                                "", 1, "ERROR: offline\n")}));
    ok("set_download_directory", {{"directory", (videos / "none").string()}});  // nothing gets downloaded here
    ok("add_direct_to_queue", {{"videoUrl", kWatch + "q1&t=5"}});               // fetched and stored
    json channels = ok("get_channels");
    ASSERT_EQ(channels.size(), 1u);
    EXPECT_EQ(channels[0]["id"], channel);
    ok("add_direct_to_queue", {{"videoUrl", "https://youtu.be/q2"}});
    EXPECT_EQ(error("add_direct_to_queue", {{"videoUrl", kWatch + "q3"}}), "Failed to fetch playlist: ERROR: offline\n");
    json q1 = queue_entry("q1"), q2 = queue_entry("q2");
    EXPECT_EQ(q1["channel_id"], channel);
    EXPECT_EQ(q1["channel_name"], "Test Channel");
    EXPECT_EQ(q1["video_url"], kWatch + "q1");
    EXPECT_EQ(q1["format_id"], nullptr);
    EXPECT_EQ(q2["channel_id"], "adhoc");
    EXPECT_EQ(q2["channel_name"], "Ad-hoc downloads");
    EXPECT_EQ(queue_entry("q3"), json());
    // Followed under exactly the channel URL now: no second fetch.
    const auto listings = fake.calls().size();
    ok("remove_from_queue", {{"videoId", "q1"}});
    ok("add_direct_to_queue", {{"videoUrl", kWatch + "q1"}});
    EXPECT_EQ(fake.calls().size(), listings + 1);
    EXPECT_EQ(ok("get_channels").size(), 1u);
}

// An entry left Downloading by a run that was killed never holds the queue: it goes
// back to Queued and is served again, after the entry that is newer.
TEST_F(Downloads, AKilledHostLeavesAQueueThatTheNextRunServes) {
    fake.respond(json::array({download(kWatch + "k1", {{{"pid", pid_file()}}, {{"out", "[download]   1.0%"}}, {{"sleep", 60}}}),
                              download(kWatch + "k2", {{{"write", "mp4"}}})}));
    ok("add_to_queue", entry("k1", "Killed", "Chan"));
    ASSERT_TRUE(eventually([&] { return queue_entry("k1")["progress"] == "1.0%"; }));
    ok("add_to_queue", entry("k2", "Next", "Chan"));
    ::kill(host->pid(), SIGKILL);
    int orphan = 0;
    std::ifstream(pid_file()) >> orphan;
    if (orphan > 0) ::kill(orphan, SIGKILL);  // the stand-in would sleep on, holding the host's output
    host.reset();
    auto raw = QueueStore::create_in(data).value()->get_raw_queue();
    ASSERT_TRUE(raw);
    ASSERT_EQ(raw->size(), 2u);
    EXPECT_EQ((*raw)[0].status, QueueItemStatus::Downloading);

    fake.respond(json::array({download(kWatch + "k1", {{{"write", "mp4"}}}), download(kWatch + "k2", {{{"write", "mp4"}}})}));
    start();
    EXPECT_EQ(finished("k1")["status"], "Completed");
    EXPECT_EQ(finished("k2")["status"], "Completed");
    std::vector<std::string> order;
    for (const auto& call : download_calls()) order.push_back(call.back().substr(kWatch.size()));
    EXPECT_EQ(order, (std::vector<std::string>{"k1", "k2", "k1"}));
}

// A folder that holds other videos' files, and runs that fail or leave pieces: only
// a file that this download finished is moved or recorded.
TEST_F(Downloads, OnlyTheFileThisDownloadFinishedIsTakenOrRecorded) {
    const fs::path chan = videos / "Chan";
    const std::string conversion_failed = "ERROR: Postprocessing: Conversion failed!";
    fake.respond(json::array({
        download(kWatch + "e10", {{{"write", "mp4"}}}),
        download(kWatch + "e1", {{{"err", "ERROR: [generic] e1: Unable to download webpage"}}}, 1),
        download(kWatch + "y", {{{"err", "ERROR: Video unavailable"}}}, 1),
        // A remux that failed: the good WebM stays, beside an empty MP4.
        download(kWatch + "old", {{{"write", "webm"}}, {{"write", "mp4", "bytes", ""}}, {{"err", conversion_failed}}}, 1),
        // A full folder during the merge: both streams whole, the merge cut short.
        download(kWatch + "full", {{{"write", "f0.mp4"}}, {{"write", "f1.m4a"}}, {{"write", "temp.mp4"}},
                                    {{"err", conversion_failed}}}, 1),
    }));
    ok("add_to_queue", entry("e10", "Episode 10", "Chan"));
    ASSERT_EQ(finished("e10")["status"], "Completed");
    trelvo_test::write_text(chan / "Episode 10.mp3", "converted");  // its MP3 companion
    trelvo_test::write_text(chan / "Merge X.f0.mp4", "another video's stream");

    const struct {
        std::string id, title, format, error;
    } cases[] = {
        {"e1", "Episode 1", "", "Download failed: ERROR: [generic] e1: Unable to download webpage"},
        {"y", "Unavailable Y", "", "Download failed: ERROR: Video unavailable"},
        {"old", "Old codec", "", ""},
        {"full", "Full", "137+140", "Download failed: " + conversion_failed},
    };
    for (const auto& c : cases) {
        json args = entry(c.id, c.title, "Chan");
        if (!c.format.empty()) args["formatId"] = c.format;
        ok("add_to_queue", args);
        json item = finished(c.id);
        EXPECT_EQ(item["status"], c.error.empty() ? "Completed" : "Failed") << c.id;
        EXPECT_EQ(item["error"], c.error.empty() ? json() : json(c.error)) << c.id;
    }
    auto map = FileMapping::create_in(data).value();
    auto records = DownloadsStore::create_in(data).value()->get_downloads().value();
    for (const char* id : {"e1", "y", "full"}) {
        EXPECT_EQ(map->get_file_path(id).value(), std::nullopt) << id;
        EXPECT_FALSE(records.contains(id)) << id;
    }
    EXPECT_EQ(map->get_file_path("old").value(), (chan / "Old codec.webm").string());
    EXPECT_EQ(trelvo_test::read_text(chan / "Episode 10.mp3"), "converted");
    EXPECT_EQ(trelvo_test::read_text(chan / "Merge X.f0.mp4"), "another video's stream");
    // The failed merge's pieces went with it.
    for (const char* gone : {"Episode 1.mp3", "Episode 1.mp4", "Unavailable Y.mp4", "Full.mp4", "Full.f0.mp4",
                             "Full.f1.m4a", "Full.temp.mp4"})
        EXPECT_FALSE(fs::exists(chan / gone)) << gone;
}

// Titles that end like one of yt-dlp's pieces: what follows the download's stem
// tells a piece, never the title, so the file is found and recorded under its own
// name, and what really is a stream or a piece of that stem is still none and goes
// with a failed run.
TEST_F(Downloads, ATitleThatEndsLikeAPieceOfYtDlpsIsItsFilesName) {
    const std::string merge_failed = "ERROR: Postprocessing: Conversion failed!";
    const std::string cut = "ERROR: fragment 1 not found, unable to continue";
    const struct {
        std::string id, title, format;
        std::vector<json> script;
        int exit;
        std::string recorded;         // the recorded file's name; none: the download failed with `error`
        std::string error;
        std::set<std::string> names;  // what the folder holds afterwards
    } cases[] = {
        {"t1", "Notes.temp", "", {{{"write", "mp4"}}}, 0, "Notes.temp.mp4", "", {"Notes.temp.mp4"}},
        {"t2", "Episode.f137", "137+140", {{{"write", "f137.mp4"}}, {{"write", "f140.m4a"}}, {{"write", "mp4"}}}, 0,
         "Episode.f137.mp4", "", {"Episode.f137.f137.mp4", "Episode.f137.f140.m4a", "Episode.f137.mp4"}},
        {"t3", "Clip.part", "", {{{"write", "mp4"}}}, 0, "Clip.part.mp4", "", {"Clip.part.mp4"}},
        {"p1", "Notes.temp", "", {{{"write", "f137.mp4"}}, {{"write", "temp.mp4"}}, {{"err", merge_failed}}}, 1, "",
         "Download failed: " + merge_failed, {}},
        {"p2", "Episode.f137", "137+140", {{{"write", "f137.mp4"}}, {{"write", "f140.m4a"}}, {{"err", merge_failed}}},
         1, "", "Download failed: " + merge_failed, {}},
        {"p3", "Clip.part", "", {{{"write", "mp4.part"}}, {{"write", "part"}}, {{"err", cut}}}, 1, "",
         "Download failed: " + cut, {}},
    };
    json answers = json::array();
    for (const auto& c : cases) answers.push_back(download(kWatch + c.id, c.script, c.exit));
    fake.respond(answers);
    for (const auto& c : cases) {
        json args = entry(c.id, c.title, c.id);  // a folder each
        if (!c.format.empty()) args["formatId"] = c.format;
        ok("add_to_queue", args);
    }
    auto map = FileMapping::create_in(data).value();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        json item = finished(c.id);
        EXPECT_EQ(item["status"], std::string(c.recorded.empty() ? "Failed" : "Completed"));
        EXPECT_EQ(item["error"], c.recorded.empty() ? json(c.error) : json());
        const fs::path folder = videos / c.id;
        EXPECT_EQ(fs::exists(folder) ? names_in(folder) : std::set<std::string>{}, c.names);
        const auto records = DownloadsStore::create_in(data).value()->get_downloads().value();
        const auto mapped = map->get_file_path(c.id).value();
        if (c.recorded.empty()) {
            EXPECT_EQ(mapped, std::nullopt);
            EXPECT_FALSE(records.contains(c.id));
        } else {
            EXPECT_EQ(mapped, (folder / c.recorded).string());
            EXPECT_EQ(records.contains(c.id) ? records.at(c.id).file_path : "", (folder / c.recorded).string());
        }
    }
}

// A cancel during the merge ends yt-dlp and the FFmpeg it started before the outcome
// is decided; the half-written merge is never recorded, and the pieces go.
TEST_F(Downloads, ACancelDuringTheMergeEndsFfmpegTooAndRecordsNothing) {
    const fs::path merging = home.path() / "ffmpeg.pid";
    fake.respond(json::array({download(
        kWatch + "m1",
        {{{"write", "f0.mp4"}},
         {{"write", "f1.m4a"}},
         {{"spawn", {"/bin/sh", "-c", "while :; do printf x >> 'Merge me.temp.mp4'; sleep 0.05; done"}},
          {"child_pid", merging.string()}},
         {{"out", "[Merger] Merging formats into \"Merge me.mp4\""}},
         {{"sleep", 60}}})}));
    const fs::path chan = videos / "Chan";
    fs::create_directories(chan);
    trelvo_test::write_text(chan / "Merge me.f2.webm.part", "an earlier run's");
    trelvo_test::write_text(chan / "Other.f0.mp4", "another video's");
    ok("add_to_queue", entry("m1", "Merge me", "Chan"));
    ASSERT_TRUE(eventually([&] { return queue_entry("m1")["progress"].get<std::string>().starts_with("[Merger]"); }));
    const int ffmpeg = read_pid(merging);
    ASSERT_GT(ffmpeg, 0);
    ok("cancel_download", {{"videoId", "m1"}});
    json item = finished("m1");
    EXPECT_EQ(item["status"], "Failed");
    EXPECT_EQ(item["error"], "Download failed with exit code: -1. File not found.");
    EXPECT_TRUE(process_ended(ffmpeg)) << "the merge outlived the cancel";
    EXPECT_EQ(FileMapping::create_in(data).value()->get_file_path("m1").value(), std::nullopt);
    // Its streams and the cut merge are gone; what it did not make stays.
    EXPECT_EQ(names_in(chan), (std::set<std::string>{"Merge me.f2.webm.part", "Other.f0.mp4"}));
}

// A hand-edited queue.json with one video twice: each entry is served once.
TEST_F(Downloads, TwoEntriesOfOneVideoAreEachServedOnce) {
    host.reset();
    QueueItem dup{"dup", kWatch + "dup", "Dup", "UC1", "Chan", QueueItemStatus::Queued, "Queued", std::nullopt,
                  std::nullopt};
    ASSERT_TRUE(QueueStore::create_in(data).value()->save_queue({dup, dup}));
    fake.respond(json::array({download(kWatch + "dup", {{{"write", "mp4"}}})}));
    start();
    ASSERT_TRUE(eventually([&] {
        auto raw = QueueStore::create_in(data).value()->get_raw_queue().value();
        return std::ranges::none_of(raw, [](const QueueItem& q) {
            return q.status == QueueItemStatus::Queued || q.status == QueueItemStatus::Downloading;
        });
    }));
    auto raw = QueueStore::create_in(data).value()->get_raw_queue().value();
    ASSERT_EQ(raw.size(), 2u);
    EXPECT_EQ(raw[0].status, QueueItemStatus::Completed);
    EXPECT_EQ(raw[1].status, QueueItemStatus::Completed);
    EXPECT_EQ(download_calls().size(), 2u);
}

// Removed while it runs and added again at once: the old download's end never lands
// on the new entry, which is served in its turn.
TEST_F(Downloads, AnEntryAddedAgainAfterItsRemovalIsServedAfresh) {
    fake.respond(json::array({download(kWatch + "r1", {{{"pid", pid_file()}}, {{"out", "[download]   1.0%"}}, {{"sleep", 60}}}),
                              download(kWatch + "r1", {{{"write", "mp4"}}})}));
    ok("add_to_queue", entry("r1", "Again", "Chan"));
    ASSERT_TRUE(eventually([&] { return queue_entry("r1")["progress"] == "1.0%"; }));
    ok("remove_from_queue", {{"videoId", "r1"}});
    ok("add_to_queue", entry("r1", "Again", "Chan"));
    json item = finished("r1");
    EXPECT_EQ(item["status"], "Completed") << item.dump();
    EXPECT_EQ(item["error"], nullptr);
    EXPECT_EQ(download_calls().size(), 2u);
    EXPECT_TRUE(fs::exists(videos / "Chan" / "Again.mp4"));
}

// A second copy on the same data folder leaves the queue to the first, says so once,
// and serves it when the first has gone.
TEST_F(Downloads, OnlyOneCopyServesADataFoldersQueue) {
    fake.respond(json::array({download(kWatch + "s1", {{{"pid", pid_file()}}, {{"out", "[download]   1.0%"}}, {{"sleep", 60}}}),
                              download(kWatch + "s1", {{{"write", "mp4"}}})}));
    ok("add_to_queue", entry("s1", "Shared", "Chan"));
    ASSERT_TRUE(eventually([&] { return queue_entry("s1")["progress"] == "1.0%"; }));
    const std::string told = "Another copy of the application is serving the download queue in \"" + data.string() +
                             "\"; this copy leaves it alone.";
    auto second = std::make_unique<trelvo_test::HostProcess>(home.path());
    ASSERT_TRUE(eventually([&] { return second->stderr_text().find(told) != std::string::npos; }));
    // Its worker has looked: the first copy's running entry is left as it is.
    json item = second->call("get_queue").value("result", json::array()).at(0);
    EXPECT_EQ(item["status"], "Downloading");
    EXPECT_EQ(item["progress"], "1.0%");
    EXPECT_EQ(download_calls().size(), 1u);

    ::kill(host->pid(), SIGKILL);
    host.reset();
    host = std::move(second);
    item = finished("s1");
    EXPECT_EQ(item["status"], "Completed") << item.dump();
    EXPECT_EQ(download_calls().size(), 2u);
    const std::string err = host->stderr_text();
    EXPECT_EQ(err.find(told), err.rfind(told)) << "said more than once";
}

// Killed after the file landed and before its entry was settled: the next run
// records that file instead of downloading the video a second time.
TEST_F(Downloads, AFinishedFileOfAKilledRunIsRecordedNotDownloadedAgain) {
    host.reset();
    QueueItem left{"left", kWatch + "left", "Left: over", "UC1", "Chan", QueueItemStatus::Downloading,
                   "[download] 100%", std::nullopt, std::nullopt};
    QueueItem cut{"cut", kWatch + "cut", "Cut", "UC1", "Chan", QueueItemStatus::Downloading, "[download] 50%",
                  std::nullopt, std::nullopt};
    ASSERT_TRUE(QueueStore::create_in(data).value()->save_queue({left, cut}));
    fs::create_directories(videos / "Chan");
    trelvo_test::write_text(videos / "Chan" / "Left_ over.mp4", "whole video");
    trelvo_test::write_text(videos / "Chan" / "Cut.mp4.part", "half");
    fake.respond(json::array({download(kWatch + "cut", {{{"write", "mp4"}}})}));
    start();
    EXPECT_EQ(finished("left")["status"], "Completed");
    EXPECT_EQ(finished("cut")["status"], "Completed");
    std::vector<std::string> served;
    for (const auto& call : download_calls()) served.push_back(call.back().substr(kWatch.size()));
    EXPECT_EQ(served, (std::vector<std::string>{"cut"}));
    const fs::path file = videos / "Chan" / "Left_ over.mp4";
    EXPECT_EQ(FileMapping::create_in(data).value()->get_file_path("left").value(), file.string());
    EXPECT_EQ(DownloadsStore::create_in(data).value()->get_downloads().value()["left"].file_path, file.string());
    EXPECT_FALSE(fs::exists(videos / "Chan" / "Left_ over (1).mp4"));
}

// How many "queue-updated" events the host has sent.
std::size_t queue_updates(const std::vector<trelvo_test::Json>& events) {
    return static_cast<std::size_t>(
        std::ranges::count_if(events, [](const auto& e) { return e["event"] == "queue-updated"; }));
}

// An entry left Downloading whose download was recorded already (the run ended
// between the record and the entry's change, or that change gave up on a lock held
// elsewhere) is Completed at the next start and gets no other record, also when
// another process holds the queue file's lock past a change's patience meanwhile.
TEST_F(Downloads, ALeftEntryThatWasRecordedIsCompletedWithItsOwnRecordOnly) {
    const struct {
        std::string id;
        bool lock_held;
    } cases[] = {{"recorded", false}, {"held", true}};
    DownloadMap expected;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        host.reset();
        const fs::path file = videos / "Chan" / (c.id + ".mp4");
        fs::create_directories(file.parent_path());
        trelvo_test::write_text(file, "whole video");
        const DownloadRecord record{c.id, "UC1", file.string(), "2026-01-02T03:04:05+00:00"};
        ASSERT_TRUE(DownloadsStore::create_in(data).value()->add_download(record));
        expected[c.id] = record;
        ASSERT_TRUE(QueueStore::create_in(data).value()->save_queue(
            {QueueItem{c.id, kWatch + c.id, c.id, "UC1", "Chan", QueueItemStatus::Downloading, "[download] 100%",
                       std::nullopt, std::nullopt}}));
        std::optional<trelvo_test::LockFileHolder> holder;
        if (c.lock_held) {
            holder.emplace(data / "queue.json.lock");
            ASSERT_TRUE(holder->held());
        }
        start();
        if (holder) {
            // The worker's change of the entry gave up on the lock; it says so.
            ASSERT_TRUE(host->wait_events([](const auto& events) { return queue_updates(events) >= 1; }, 60s));
            EXPECT_FALSE(process_ended(host->pid())) << "the host died while the lock was held";
            EXPECT_EQ(queue_entry(c.id)["status"], "Downloading") << "a change went past the lock";
            holder->release();
        }
        EXPECT_EQ(finished(c.id)["status"], "Completed");
        EXPECT_FALSE(process_ended(host->pid())) << "the host died";
        EXPECT_EQ(DownloadsStore::create_in(data).value()->get_downloads().value(), expected);
    }
    EXPECT_TRUE(download_calls().empty()) << "a recorded video was downloaded again";
}

// A download that finishes while another process holds the queue file's lock past
// the finish change's patience: its record is written, no other, and the entry that
// the change could not settle is Completed once the lock is free.
TEST_F(Downloads, ADownloadFinishedWhileTheQueueFileIsHeldElsewhereWritesOnlyItsRecord) {
    fake.respond(json::array({download(kWatch + "fin", {{{"wait_for", gate("fin")}}, {{"write", "mp4"}}})}));
    ok("add_to_queue", entry("fin", "Finish", "Chan"));
    // Added, then started: the entry is Downloading in the file.
    ASSERT_TRUE(host->wait_events([](const auto& events) { return queue_updates(events) >= 2; }));
    trelvo_test::LockFileHolder holder(data / "queue.json.lock");
    ASSERT_TRUE(holder.held());
    open_gate("fin");
    // The finish change gave up on the lock; the worker says so all the same.
    ASSERT_TRUE(host->wait_events([](const auto& events) { return queue_updates(events) >= 3; }, 60s));
    const fs::path file = videos / "Chan" / "Finish.mp4";
    DownloadMap records = DownloadsStore::create_in(data).value()->get_downloads().value();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records["fin"].file_path, file.string());
    EXPECT_EQ(queue_entry("fin")["status"], "Downloading") << "the finish went past the lock";
    holder.release();

    EXPECT_EQ(finished("fin")["status"], "Completed");
    EXPECT_FALSE(process_ended(host->pid())) << "the host died";
    EXPECT_EQ(DownloadsStore::create_in(data).value()->get_downloads().value(), records);
    EXPECT_EQ(download_calls().size(), 1u);
}

// A run killed during a download leaves its claim beside it. The next start removes
// such claims beside every folder that the records, the file map and the queue name,
// the orphan clean-up those anywhere else; files of the user's named like a claim or
// like a conversion's temporary stay, empty or not.
TEST_F(Downloads, ClaimsAKilledRunLeftGoAtTheNextStartOrWithTheOrphansAndTheUsersFilesStay) {
    fake.respond(json::array({download(kWatch + "k1", {{{"pid", pid_file()}}, {{"out", "[download]   1.0%"}}, {{"sleep", 60}}})}));
    ok("add_to_queue", entry("k1", "Killed", "Chan"));
    ASSERT_TRUE(eventually([&] { return queue_entry("k1")["progress"] == "1.0%"; }));
    ::kill(host->pid(), SIGKILL);
    ::kill(read_pid(pid_file()), SIGKILL);
    host.reset();
    const fs::path left = videos / "Chan" / "Killed.trelvo-claim";
    ASSERT_TRUE(fs::exists(left)) << "the killed run left no claim";

    const struct {
        std::string folder;
        bool named;  // by a record, a file-map row or a queue entry: cleared at the start
    } folders[] = {{"Chan", true}, {"Recorded", true}, {"Mapped", true}, {"Queued", true}, {"Elsewhere", false}};
    const std::map<std::string, std::string> users = {{"Edge.trelvo-claim", ""},
                                                      {"Notes.trelvo-claim", "my notes"},
                                                      {".Mr.mp3.trelvo-converting", ""},
                                                      {".Mr.mp3.2.trelvo-converting", "my notes"}};
    for (const auto& f : folders) {
        fs::create_directories(videos / f.folder);
        if (f.folder != "Chan") fs::copy_file(left, videos / f.folder / "Killed.trelvo-claim");
        trelvo_test::write_text(videos / f.folder / "Mr.mp4", "a video");
        for (const auto& [name, text] : users) trelvo_test::write_text(videos / f.folder / name, text);
    }
    ASSERT_TRUE(DownloadsStore::create_in(data).value()->add_download(
        {"r1", "UC1", (videos / "Recorded" / "Mr.mp4").string(), "2024-01-01T00:00:00+00:00"}));
    ASSERT_TRUE(FileMapping::create_in(data).value()->add_mapping("m1", "Mr.mp4", "Mr.mp4",
                                                                  (videos / "Mapped" / "Mr.mp4").string()));
    QueueItem killed{"k1", kWatch + "k1", "Killed", "UC1", "Chan", QueueItemStatus::Failed, "Failed",
                     std::nullopt, std::nullopt};
    QueueItem done{"q1", kWatch + "q1", "Mr", "UC1", "Queued", QueueItemStatus::Completed, "Completed",
                   std::nullopt, std::nullopt};
    ASSERT_TRUE(QueueStore::create_in(data).value()->save_queue({killed, done}));

    auto claims_named_gone = [&] {
        return std::ranges::none_of(folders, [&](const auto& f) {
            return f.named && fs::exists(videos / f.folder / "Killed.trelvo-claim");
        });
    };
    auto users_kept = [&] {
        for (const auto& f : folders)
            for (const auto& [name, text] : users) {
                EXPECT_TRUE(fs::exists(videos / f.folder / name)) << f.folder << "/" << name;
                EXPECT_EQ(trelvo_test::read_text(videos / f.folder / name), text) << f.folder << "/" << name;
            }
    };
    start();
    EXPECT_TRUE(eventually(claims_named_gone, 10s)) << "the start left a killed run's claim";
    EXPECT_TRUE(fs::exists(videos / "Elsewhere" / "Killed.trelvo-claim")) << "a folder nothing names";
    users_kept();
    EXPECT_EQ(ok("delete_orphan_files"), 0) << "no partial file";
    EXPECT_FALSE(fs::exists(videos / "Elsewhere" / "Killed.trelvo-claim")) << "the orphan clean-up left it";
    users_kept();
}

// A download beside a file of the user's named like its claim: the file stays as it
// was and keeps the name's stem taken, so the download is filed under another name.
TEST_F(Downloads, AUsersFileNamedLikeAClaimStaysBesideADownloadOfItsTitle) {
    const std::string texts[] = {"", "my notes"};
    json answers = json::array();
    for (int i = 0; i < 2; ++i) answers.push_back(download(kWatch + "e" + std::to_string(i), {{{"write", "mp4"}}}));
    fake.respond(answers);
    for (int i = 0; i < 2; ++i) {
        const std::string id = "e" + std::to_string(i), channel = "Case " + std::to_string(i);
        SCOPED_TRACE(channel);
        const fs::path users = videos / channel / "Edge.trelvo-claim";
        fs::create_directories(users.parent_path());
        trelvo_test::write_text(users, texts[i]);
        ok("add_to_queue", entry(id, "Edge", channel));
        EXPECT_EQ(finished(id)["status"], "Completed");
        EXPECT_EQ(DownloadsStore::create_in(data).value()->get_downloads().value()[id].file_path,
                  (videos / channel / "Edge (1).mp4").string());
        EXPECT_TRUE(fs::exists(users));
        EXPECT_EQ(trelvo_test::read_text(users), texts[i]);
    }
}

// yt-dlp dies with the application that started it, whatever the application died of.
TEST_F(Downloads, AKilledHostTakesItsDownloadAlong) {
    const fs::path merging = home.path() / "ffmpeg.pid";
    fake.respond(json::array({download(
        kWatch + "d1", {{{"pid", pid_file()}},
                        {{"spawn", {"/bin/sleep", "60"}}, {"child_pid", merging.string()}},
                        {{"out", "[download]   1.0%"}},
                        {{"sleep", 60}}})}));
    ok("add_to_queue", entry("d1", "Doomed", "Chan"));
    ASSERT_TRUE(eventually([&] { return queue_entry("d1")["progress"] == "1.0%"; }));
    const int ytdlp = read_pid(pid_file());
    const int ffmpeg = read_pid(merging);
    ASSERT_GT(ytdlp, 0);
    ASSERT_GT(ffmpeg, 0);
    ::kill(host->pid(), SIGKILL);
    host.reset();
    EXPECT_TRUE(eventually([&] { return process_ended(ytdlp) && process_ended(ffmpeg); }, 10s))
        << "yt-dlp " << process_ended(ytdlp) << ", its child " << process_ended(ffmpeg);
}

}  // namespace
}  // namespace trelvo_lib

namespace trelvo_lib {
namespace {

// Debian's yt-dlp and ffmpeg, offline, on clips the tests make and serve from
// loopback, dated years back as video hosts date their files.
class RealYtDlpDownload : public ::testing::Test {
protected:
    trelvo_test::TempDir home;
    fs::path data = home.path() / TRELVO_IDENTIFIER;
    fs::path videos = home.path() / "Videos";
    trelvo_test::LoopbackServer server;
    std::optional<trelvo_test::HostProcess> host_;

    void SetUp() override {
        for (const char* tool : {"/usr/bin/yt-dlp", "/usr/bin/ffmpeg", "/usr/bin/ffprobe"})
            ASSERT_TRUE(fs::exists(tool)) << "install the yt-dlp and ffmpeg packages";
        fs::create_directories(data);
        fs::create_directories(videos);
        fs::create_symlink("/usr/bin/yt-dlp", data / "yt-dlp");
        fs::create_symlink("/usr/bin/ffmpeg", data / "ffmpeg");
        fs::create_symlink("/usr/bin/ffprobe", data / "ffprobe");  // yt-dlp looks for it beside ffmpeg
        host_.emplace(home.path());
        ASSERT_TRUE(host_->call("set_download_directory", {{"directory", videos.string()}}).value("ok", false));
    }

    // A one-second clip made with `codecs`, served at /name with the server's date;
    // with `stop_on_hit`, the server goes away halfway through that request's answer.
    std::string serve_clip(const std::string& name, const std::string& codecs, const std::string& type,
                           int stop_on_hit = 0) {
        const fs::path clip = home.path() / name;
        const std::string made = "ffmpeg -v error -f lavfi -i testsrc=duration=1:size=64x48:rate=10 -f lavfi -i "
                                 "sine=duration=1 -shortest " + codecs + " '" + clip.string() + "'";
        EXPECT_EQ(std::system(made.c_str()), 0) << made;
        trelvo_test::Reply reply{200,
                                 trelvo_test::read_text(clip),
                                 {{"Content-Type", type}, {"Last-Modified", "Wed, 21 Oct 2015 07:28:00 GMT"}},
                                 {}};
        if (stop_on_hit > 0) server.stop_during("/" + name, stop_on_hit, reply.body.size() / 2);
        server.route("/" + name, std::move(reply));
        return server.url("/" + name);
    }

    // Queues the address and waits until its entry is Completed or Failed.
    json download(const std::string& id, const std::string& url, const std::string& title) {
        json added = host_->call("add_to_queue", {{"videoId", id}, {"videoUrl", url}, {"videoTitle", title},
                                                  {"channelId", "UC1"}, {"channelName", "Test Chan"}});
        EXPECT_TRUE(added.value("ok", false)) << added.dump();
        json item;
        EXPECT_TRUE(eventually(
            [&] {
                for (const auto& entry : host_->call("get_queue").value("result", json::array()))
                    if (entry["video_id"] == id) item = entry;
                return item.is_object() && (item["status"] == "Completed" || item["status"] == "Failed");
            },
            120s));
        return item;
    }
};

// The queue worker lands a clip as an MP4, though the server dated it years back.
TEST_F(RealYtDlpDownload, AQueueDownloadOfALoopbackClipLandsAsAnMp4) {
    trelvo_test::HostProcess& host = *host_;
    json item = download("clip1", serve_clip("clip.mkv", "-an -c:v mpeg4", "video/x-matroska"), "Loopback: clip");
    EXPECT_EQ(item["status"], "Completed") << item.dump() << host.stderr_text();

    const fs::path file = videos / "Test Chan" / "Loopback_ clip.mp4";
    ASSERT_TRUE(fs::exists(file));
    EXPECT_EQ(trelvo_test::read_text(file).substr(4, 4), "ftyp");  // an MP4 container after the remux
    EXPECT_LT(fs::last_write_time(file), fs::file_time_type::clock::now() - std::chrono::hours(24 * 365))
        << "dated by the server, found all the same";
    EXPECT_EQ(FileMapping::create_in(data).value()->get_file_path("clip1").value(), file.string());
    EXPECT_EQ(DownloadsStore::create_in(data).value()->get_downloads().value()["clip1"].file_path, file.string());

    // Two "queue-updated" from the worker around the download; between them each line
    // is one "download-progress" followed by one "queue-updated".
    // The worker's last event may arrive just after the entry was seen Completed: before
    // it the count is even (add, start, and pairs), after it odd.
    ASSERT_TRUE(host.wait_events([](const auto& e) { return e.size() % 2 == 1; }));
    auto events = host.events();
    ASSERT_GE(events.size(), 5u);
    EXPECT_EQ(events[0]["event"], "queue-updated");  // the add
    EXPECT_EQ(events[1]["event"], "queue-updated");  // the start
    EXPECT_EQ(events.back()["event"], "queue-updated");
    std::size_t lines = 0;
    for (std::size_t i = 2; i + 1 < events.size(); i += 2) {
        EXPECT_EQ(events[i]["event"], "download-progress") << i;
        EXPECT_EQ(events[i + 1]["event"], "queue-updated") << i;
        ++lines;
    }
    EXPECT_EQ(events.size() % 2, 1u);
    EXPECT_GT(lines, 0u);
}

// The server goes away halfway through the file: yt-dlp tries again, is refused at
// once each time, and gives up on a line that a terminal redraws ("ERROR: ", a
// carriage return, the reason). The entry keeps the reason.
TEST_F(RealYtDlpDownload, AServerGoneMidDownloadLeavesTheReasonInTheEntry) {
    // The first request is yt-dlp's look at the address, the second the download.
    json item = download("gone1", serve_clip("gone.mkv", "-an -c:v mpeg4", "video/x-matroska", 2), "Gone");
    EXPECT_EQ(item["status"], "Failed") << item.dump() << host_->stderr_text();
    EXPECT_EQ(item["error"], "Download failed: ERROR: [download] Got error: <urlopen error [Errno 111] Connection "
                             "refused>. Giving up after 3 retries")
        << host_->stderr_text();
    EXPECT_EQ(server.hits("/gone.mkv"), 2);
    EXPECT_FALSE(fs::exists(videos / "Test Chan" / "Gone.mp4"));
}

// A relative download directory names a folder where the application runs, though
// yt-dlp starts in the data folder: the file lands there, and is found and recorded.
TEST_F(RealYtDlpDownload, ARelativeDownloadDirectoryIsTheFolderWhereTheApplicationRuns) {
    const fs::path start = home.path() / "start";
    fs::create_directories(start / "dl-rel");
    host_.emplace(home.path(), std::vector<std::pair<std::string, std::string>>{}, "/bin/sh",
                  std::vector<std::string>{"-c", "cd \"$0\" && exec \"$1\"", start.string(), TRELVO_HOST_PATH});
    ASSERT_TRUE(host_->call("set_download_directory", {{"directory", "dl-rel"}}).value("ok", false));
    json item = download("rel1", serve_clip("rel.mkv", "-an -c:v mpeg4", "video/x-matroska"), "Relative");
    EXPECT_EQ(item["status"], "Completed") << item.dump() << host_->stderr_text();
    const fs::path file = start / "dl-rel" / "Test Chan" / "Relative.mp4";
    EXPECT_TRUE(fs::exists(file));
    EXPECT_FALSE(fs::exists(data / "dl-rel"));
    EXPECT_EQ(DownloadsStore::create_in(data).value()->get_downloads().value()["rel1"].file_path, file.string());
    EXPECT_EQ(host_->call("get_download_path", {{"videoId", "rel1"}}).value("result", json()), file.string());
}

// MP4 cannot hold VP8 and Vorbis: yt-dlp's remux fails (exit 1, an ERROR line) and
// leaves an empty MP4 beside the whole WebM. The WebM is this download's complete
// output, and it is what is recorded.
TEST_F(RealYtDlpDownload, AFailedRemuxRecordsTheWholeWebmNotTheEmptyMp4) {
    json item = download("old1", serve_clip("old.webm", "-c:v libvpx -c:a libvorbis", "video/webm"), "Old codec");
    EXPECT_EQ(item["status"], "Completed") << item.dump() << host_->stderr_text();
    const fs::path webm = videos / "Test Chan" / "Old codec.webm";
    ASSERT_TRUE(fs::exists(webm));
    EXPECT_GT(fs::file_size(webm), 0u);
    EXPECT_EQ(FileMapping::create_in(data).value()->get_file_path("old1").value(), webm.string());
    EXPECT_EQ(DownloadsStore::create_in(data).value()->get_downloads().value()["old1"].file_path, webm.string());
}

}  // namespace
}  // namespace trelvo_lib
