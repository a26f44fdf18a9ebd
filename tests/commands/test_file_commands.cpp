// The downloaded-file commands on real files, links and stores, through trelvo-host:
// where a video's file is, deletion, orphan clean-up, the ad-hoc list and MP3 conversion.
#include "host_client.hpp"
#include "http_fetch.hpp"
#include "player_clips.hpp"
#include "library/downloads.hpp"
#include "library/file_mapping.hpp"
#include "library/queue.hpp"
#include "library/settings.hpp"
#include "test_ytdlp_support.hpp"
#include "tools/child_process.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

using namespace trelvo_test;
using trelvo_test::FakeYtDlp;
namespace fs = std::filesystem;

namespace {

void write_file(const fs::path& p, const std::string& bytes = "data") {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

// Reads the whole file as raw bytes; a missing file leaves the stream failed and yields an empty
// string, which several checks rely on after a file is gone.
std::string file_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Owns one temporary home per test and at most one host on it; the media tree and the data folder
// both live under that home.
class FileCommandsTest : public testing::Test {
protected:
    // The folder holding the stores the helpers write and where tests place the `ffmpeg` and
    // `yt-dlp` programs the host uses.
    fs::path data() const { return home_.path() / TRELVO_IDENTIFIER_FOR_TESTS; }
    fs::path media() const { return home_.path() / "media"; }

    // Started lazily, so tests can seed stores first; after `host_.reset()` the next call starts a
    // new process on the same home and data.
    HostProcess& host() {
        if (!host_) host_ = std::make_unique<HostProcess>(home_.path());
        return *host_;
    }

    // Opens the store afresh on every call and appends one record. The ASSERTs end only this
    // helper on failure, not the calling test, which then goes on with the record missing.
    void record(const std::string& id, const std::string& path, const std::string& channel = "adhoc",
                const std::string& at = "2024-05-01T10:00:00+00:00") {
        auto store = trelvo_lib::DownloadsStore::create_in(data());
        ASSERT_TRUE(store) << store.error().message;
        ASSERT_TRUE((*store)->add_download({id, channel, path, at}));
    }
    // Adds a file-mapping row; the "n" and "o" fields are filler that no check here reads back.
    void map(const std::string& id, const std::string& path) {
        auto files = trelvo_lib::FileMapping::create_in(data());
        ASSERT_TRUE(files) << files.error().message;
        ASSERT_TRUE((*files)->add_mapping(id, "n", "o", path));
    }
    // Reopens the mapping so it reads what is on disk now, including removals the host made; the
    // result of `create_in` is not checked here.
    std::optional<std::string> mapped(const std::string& id) {
        auto files = trelvo_lib::FileMapping::create_in(data());
        auto path = (*files)->get_file_path(id);
        // Both a failed lookup and an absent row come out as nullopt, so callers only learn
        // whether a path is mapped.
        return path ? *path : std::nullopt;
    }

    // ok and result, or the error text.
    Json ask(const std::string& cmd, const std::string& id) {
        // Every reply carries "ok"; on success its "result" is returned bare (which may be null),
        // on failure an object holding only "error", so one comparison checks both outcome and
        // text.
        const Json reply = host().call(cmd, {{"videoId", id}});
        return reply["ok"].get<bool>() ? reply["result"] : Json{{"error", reply["error"]}};
    }

    // One field per lookup command, in the same order as the calls in `all`.
    struct Answers {
        Json downloaded, download_path, has_mp3, mp3_path, verified, url;
    };
    // Braced-list initialisation evaluates left to right, so the six commands reach the host in
    // the order written, one after another on the same id.
    Answers all(const std::string& id) {
        return {ask("is_video_downloaded", id), ask("get_download_path", id), ask("has_mp3_file", id),
                ask("get_mp3_path", id),        ask("verify_video_file", id), ask("get_video_url", id)};
    }

    TempDir home_;
    std::unique_ptr<HostProcess> host_;
};

// The same shape `ask` builds for a failed reply, so a whole `Answers` field can be compared
// against an expected error text.
Json error(const std::string& text) { return Json{{"error", text}}; }

// That `answer` is an address of the server on `port` that serves `body`, or null when
// there is no body to serve.
void expect_serves(const Json& answer, unsigned short port, const std::optional<std::string>& body) {
    // With nothing to serve, the command must answer null, not an empty string or an error object.
    if (!body) {
        EXPECT_EQ(answer, nullptr);
        return;
    }
    ASSERT_TRUE(answer.is_string()) << answer.dump();
    const std::string text = answer.get<std::string>();
    const std::string prefix = "http://localhost:" + std::to_string(port) + "/video/";
    ASSERT_TRUE(text.starts_with(prefix)) << text;
    EXPECT_EQ(fetch("http://127.0.0.1:" + std::to_string(port) + "/video/" + text.substr(prefix.size())).body, *body);
}

}  // namespace

TEST_F(FileCommandsTest, EachCommandChoosesThePathByItsOwnRule) {
    // Two real files: `present` for a row and record that agree, `other` for a record that
    // disagrees with its row. verify_video_file answers the canonical form, hence
    // `canonical_other`.
    const std::string present = (media() / "Show" / "Title.mp4").string();
    const std::string other = (media() / "Other" / "Clip.webm").string();
    write_file(present);
    write_file(other);
    const std::string canonical_other = fs::canonical(other).string();

    // Neither row nor record.
    Answers a = all("none");
    EXPECT_EQ(a.downloaded, false);
    EXPECT_EQ(a.download_path, nullptr);
    EXPECT_EQ(a.has_mp3, false);
    EXPECT_EQ(a.mp3_path, nullptr);
    EXPECT_EQ(a.verified, nullptr);
    EXPECT_EQ(a.url, nullptr);

    // A row whose file is gone, a record naming another file that exists.
    map("split", (media() / "gone.mp4").string());
    record("split", other);
    write_file(media() / "Other" / "Clip.mp3");
    a = all("split");
    // is_video_downloaded, has_mp3_file and get_mp3_path follow the row, whose file is gone, while
    // get_download_path, verify_video_file and get_video_url follow the record and its existing
    // file.
    EXPECT_EQ(a.downloaded, false);
    EXPECT_EQ(a.download_path, other);
    EXPECT_EQ(a.has_mp3, false) << "the row decides, though the recorded file has a companion";
    EXPECT_EQ(a.mp3_path, nullptr);
    EXPECT_EQ(a.verified, canonical_other);
    ASSERT_TRUE(a.url.is_string());
    EXPECT_TRUE(a.url.get<std::string>().starts_with("http://localhost:")) << a.url;

    // No row, a record whose file is missing.
    record("missing", (media() / "missing.mp4").string());
    a = all("missing");
    EXPECT_EQ(a.downloaded, false);
    EXPECT_EQ(a.download_path, (media() / "missing.mp4").string());
    EXPECT_EQ(a.has_mp3, false);
    EXPECT_EQ(a.verified, nullptr);
    EXPECT_EQ(a.url, nullptr);

    // Row and record on the same file, with and without its companion.
    map("both", present);
    record("both", present);
    write_file(media() / "Show" / "Title.mp3");
    a = all("both");
    EXPECT_EQ(a.downloaded, true);
    EXPECT_EQ(a.download_path, present);
    EXPECT_EQ(a.has_mp3, true);
    EXPECT_EQ(a.mp3_path, (media() / "Show" / "Title.mp3").string());
    // Removing the companion flips both MP3 lookups on the very next calls, so the companion is
    // looked for on disk each time.
    fs::remove(media() / "Show" / "Title.mp3");
    EXPECT_EQ(ask("has_mp3_file", "both"), false);
    EXPECT_EQ(ask("get_mp3_path", "both"), nullptr);

    // Only the record: its companion answers.
    record("recorded", other);
    EXPECT_EQ(ask("is_video_downloaded", "recorded"), true);
    EXPECT_EQ(ask("get_mp3_path", "recorded"), (media() / "Other" / "Clip.mp3").string());
}

TEST_F(FileCommandsTest, ADamagedRecordFileRejectsOnlyWhereItIsRead) {
    const std::string present = (media() / "Show" / "Title.mp4").string();
    write_file(present);
    write_file(media() / "Show" / "Title.mp3");
    map("row", present);
    // Unparsable JSON in the records file; the next line takes the store's own message so the
    // expectations do not hard-code the parser's text.
    write_file(data() / "downloads.json", "{ not json");
    auto store = trelvo_lib::DownloadsStore::create_in(data());
    const std::string parse_error = (*store)->get_downloads().error().message;
    ASSERT_FALSE(parse_error.empty());

    // Without a row, is_video_downloaded reports false rather than failing, while every other
    // lookup passes the store's parse error through.
    const Answers none = all("norow");
    EXPECT_EQ(none.downloaded, false);
    EXPECT_EQ(none.download_path, error(parse_error));
    EXPECT_EQ(none.has_mp3, error(parse_error));
    EXPECT_EQ(none.mp3_path, error(parse_error));
    EXPECT_EQ(none.verified, error(parse_error));
    EXPECT_EQ(none.url, error(parse_error));

    // A row answers the downloaded and MP3 lookups without the records, but verification still
    // fails because it reads only the record.
    const Answers row = all("row");
    EXPECT_EQ(row.downloaded, true);
    EXPECT_EQ(row.download_path, present);
    EXPECT_EQ(row.has_mp3, true);
    EXPECT_EQ(row.mp3_path, (media() / "Show" / "Title.mp3").string());
    EXPECT_EQ(row.verified, error(parse_error)) << "the record alone decides";
}

TEST_F(FileCommandsTest, LinksResolveToOneFileAndOneAddress) {
    const fs::path target = media() / "real" / "Clip.mp4";
    write_file(target, "linked bytes");
    fs::create_directories(media() / "links");
    // A file link and, next line, a folder link: both paths reach the same target.
    fs::create_symlink(target, media() / "links" / "via.mp4");
    fs::create_directory_symlink(media() / "real", media() / "dirlink");
    record("a", (media() / "links" / "via.mp4").string());
    // The "." in the path is a further spelling of the same file, through the folder link.
    record("b", (media() / "dirlink" / "." / "Clip.mp4").string());

    EXPECT_EQ(ask("verify_video_file", "a"), fs::canonical(target).string());
    // The address is stable across calls and, asked for "b" below, identical for the other
    // spelling, so it is keyed by the resolved file, not by the stored path.
    const Json first = ask("get_video_url", "a");
    EXPECT_EQ(ask("get_video_url", "a"), first);
    EXPECT_EQ(ask("get_video_url", "b"), first);
    ASSERT_TRUE(first.is_string());
    const std::string url = first.get<std::string>();
    // The hash is the last path segment: lowercase hex digits only, and never starting with "0".
    const std::string hash = url.substr(url.rfind('/') + 1);
    EXPECT_EQ(hash.find_first_not_of("0123456789abcdef"), std::string::npos) << hash;
    EXPECT_NE(hash.front(), '0');
    // The host logs each registration as hash, arrow and the canonical path in quotes.
    EXPECT_NE(host().stderr_text().find("Registering video path: " + hash + " -> \"" + fs::canonical(target).string() +
                                        "\"\n"),
              std::string::npos)
        << host().stderr_text();

    // The port is read only after the address was handed out, and the address must already carry
    // that same port.
    const unsigned short port = wait_for_video_server(host());
    ASSERT_NE(port, 0);
    EXPECT_EQ(url, "http://localhost:" + std::to_string(port) + "/video/" + hash);
    EXPECT_EQ(fetch("http://127.0.0.1:" + std::to_string(port) + "/video/" + hash).body, "linked bytes");
}

// The MP3 companion streams from an address of its own, found as "get_mp3_path" finds
// it: the mapped file's companion first, the recorded file's when there is no row.
TEST_F(FileCommandsTest, Mp3CompanionIsServedFromItsOwnAddress) {
    write_file(media() / "Show" / "Title.mp4", "video bytes");
    write_file(media() / "Show" / "Title.mp3", "sound bytes");
    write_file(media() / "Other" / "Clip.webm", "other video");
    write_file(media() / "Other" / "Clip.mp3", "other sound");
    write_file(media() / "Bare" / "Silent.mp4", "no companion");
    // "recorded" has only a record; "mapped" has a row on Other/Clip.webm and a record on
    // Show/Title.mp4, so the row's companion must win.
    record("recorded", (media() / "Show" / "Title.mp4").string());
    map("mapped", (media() / "Other" / "Clip.webm").string());
    record("mapped", (media() / "Show" / "Title.mp4").string());
    // "gone" has a row whose file is missing and a record whose companion exists: the row still
    // decides, so no address.
    map("gone", (media() / "gone.mp4").string());
    record("gone", (media() / "Show" / "Title.mp4").string());
    record("silent", (media() / "Bare" / "Silent.mp4").string());

    const unsigned short port = wait_for_video_server(host());
    ASSERT_NE(port, 0);
    struct Case {
        const char* id;
        std::optional<std::string> body;  // what the address serves; none: no address
    };
    for (const Case& c : {Case{"recorded", "sound bytes"}, Case{"mapped", "other sound"}, Case{"gone", std::nullopt},
                          Case{"silent", std::nullopt}, Case{"none", std::nullopt}}) {
        SCOPED_TRACE(c.id);
        expect_serves(ask("get_mp3_url", c.id), port, c.body);
    }
    // With the records unreadable, an id that needs them fails, while one with a row is answered
    // from the row alone.
    write_file(data() / "downloads.json", "{ damaged");
    EXPECT_TRUE(ask("get_mp3_url", "recorded").contains("error")) << "an unreadable record fails the command";
    EXPECT_EQ(ask("get_mp3_url", "mapped").is_string(), true) << "a row answers without the records";
}

// Asked with the path the page plays, the address is that file's, and only when the
// video's record or its row names it (for the MP3, names the file it is the companion
// of): the two stores can disagree, and the page must play the file it shows.
TEST_F(FileCommandsTest, AnAddressForAHandedPathServesThatFileWhenItIsTheVideos) {
    write_file(media() / "Mapped" / "Title.mp4", "mapped video");
    write_file(media() / "Mapped" / "Title.mp3", "mapped sound");
    write_file(media() / "Recorded" / "Title.mp4", "recorded video");
    write_file(media() / "Recorded" / "Title.mp3", "recorded sound");
    write_file(media() / "Stranger.mp4", "someone else's");
    // A link to the mapped file, handed below as a third spelling of that file.
    fs::create_symlink(media() / "Mapped" / "Title.mp4", media() / "via.mp4");
    map("split", (media() / "Mapped" / "Title.mp4").string());
    record("split", (media() / "Recorded" / "Title.mp4").string());
    record("plain", (media() / "Recorded" / "Title.mp4").string());

    const unsigned short port = wait_for_video_server(host());
    ASSERT_NE(port, 0);
    struct Case {
        const char* command;
        const char* id;
        fs::path handed;
        std::optional<std::string> body;  // what the address serves; none: no address
    };
    // For "split", either the row's file or the record's is accepted, and a link resolving to one
    // of them counts. A stranger file, a missing one, or the row's file for "plain" (whose only
    // record names Recorded/Title.mp4) gets no address; for MP3 the handed path must be the
    // companion, not the video itself.
    const Case cases[] = {
        {"get_video_url", "split", media() / "Mapped" / "Title.mp4", "mapped video"},
        {"get_video_url", "split", media() / "Recorded" / "Title.mp4", "recorded video"},
        {"get_video_url", "split", media() / "via.mp4", "mapped video"},
        {"get_video_url", "split", media() / "Stranger.mp4", std::nullopt},
        {"get_video_url", "split", media() / "Mapped" / "Gone.mp4", std::nullopt},
        {"get_video_url", "plain", media() / "Mapped" / "Title.mp4", std::nullopt},
        {"get_video_url", "none", media() / "Stranger.mp4", std::nullopt},
        {"get_mp3_url", "split", media() / "Mapped" / "Title.mp3", "mapped sound"},
        {"get_mp3_url", "split", media() / "Recorded" / "Title.mp3", "recorded sound"},
        {"get_mp3_url", "plain", media() / "Mapped" / "Title.mp3", std::nullopt},
        {"get_mp3_url", "split", media() / "Mapped" / "Title.mp4", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.id + " " + c.handed.string());
        const Json reply = host().call(c.command, {{"videoId", c.id}, {"path", c.handed.string()}});
        // Every case succeeds as a command; "no address" is a null result, not an error.
        ASSERT_TRUE(reply["ok"].get<bool>()) << reply.dump();
        expect_serves(reply["result"], port, c.body);
    }
    // With the records unreadable, a handed path that matches the row still succeeds, but a
    // stranger path, which can only be judged against the record, fails the whole command.
    write_file(data() / "downloads.json", "{ damaged");
    const Json mapped = host().call("get_video_url", {{"videoId", "split"}, {"path", (media() / "Mapped" / "Title.mp4").string()}});
    EXPECT_TRUE(mapped["result"].is_string()) << "the row answers without the records: " << mapped.dump();
    const Json other = host().call("get_video_url", {{"videoId", "split"}, {"path", (media() / "Stranger.mp4").string()}});
    EXPECT_FALSE(other["ok"].get<bool>()) << "an unreadable record fails the command: " << other.dump();
}

// With a free port the server's address is known only once it has bound. Several
// hosts started at once, each asked for a video's address as its very first call:
// every address names the port its server listens on, never port 0.
TEST_F(FileCommandsTest, TheFirstCallAfterStartNamesTheBoundPort) {
    const fs::path clip = media() / "Clip.mp4";
    write_file(clip, "bytes");
    std::vector<std::unique_ptr<TempDir>> homes;  // one each: a host's log lives beside its home
    std::vector<std::unique_ptr<HostProcess>> hosts;
    std::vector<int> calls;
    // Eight hosts, each with its own home and data folder, seeded before the host starts.
    for (int i = 0; i < 8; ++i) {
        homes.push_back(std::make_unique<TempDir>());
        auto store = trelvo_lib::DownloadsStore::create_in(homes.back()->path() / TRELVO_IDENTIFIER_FOR_TESTS);
        ASSERT_TRUE(store && (*store)->add_download({"v", "adhoc", clip.string(), "2024-05-01T10:00:00+00:00"}));
        hosts.push_back(std::make_unique<HostProcess>(homes.back()->path()));
        // Only sent, not awaited, so each request arrives while its host may still be starting its
        // video server.
        calls.push_back(hosts.back()->send("get_video_url", {{"videoId", "v"}}));
    }
    for (std::size_t i = 0; i < hosts.size(); ++i) {
        // Replies are gathered afterwards; every one must be an address, and its port must match
        // the port the server reports.
        const Json reply = hosts[i]->wait_reply(calls[i]);
        ASSERT_TRUE(reply["result"].is_string()) << reply.dump();
        const unsigned short port = wait_for_video_server(*hosts[i]);
        ASSERT_NE(port, 0);
        const std::string url = reply["result"];
        EXPECT_TRUE(url.starts_with("http://localhost:" + std::to_string(port) + "/video/")) << url;
    }
}

TEST_F(FileCommandsTest, DeletingAVideoRemovesItsFilesAndRecords) {
    auto queue = trelvo_lib::QueueStore::create_in(data());
    ASSERT_TRUE(queue);
    // Adds a queue entry marked Completed for the id.
    auto queued = [&](const std::string& id) {
        trelvo_lib::QueueItem item;
        item.video_id = id;
        item.channel_id = "adhoc";
        item.status = trelvo_lib::QueueItemStatus::Completed;
        ASSERT_TRUE((*queue)->add_to_queue(item));
    };
    auto in_queue = [&](const std::string& id) {
        const auto items = (*queue)->get_raw_queue();
        return std::ranges::any_of(*items, [&](const auto& item) { return item.video_id == id; });
    };
    // Reopens the records each time, so it reads the file as the host left it.
    auto recorded = [&](const std::string& id) {
        auto store = trelvo_lib::DownloadsStore::create_in(data());
        return (*store)->get_downloads()->contains(id);
    };
    // Counts only "queue-updated" events among everything the host has emitted so far.
    auto count_updates = [](const std::vector<Json>& events) {
        int n = 0;
        for (const auto& e : events) n += e["event"] == "queue-updated";
        return n;
    };
    // Once the host runs, the test's own changes of the queue and the records are
    // another process's, which the host tells of too: each is waited for and left out
    // of the count of the command's events.
    int seeds_told = 0;
    // Before the host exists the change just runs; afterwards it waits until a further
    // queue-updated event arrives and counts it as the test's own.
    auto seed = [&](const std::function<void()>& change) {
        if (!host_) return change();
        const int before = count_updates(host().events());
        change();
        EXPECT_TRUE(host().wait_events([&](const auto& events) { return count_updates(events) > before; }));
        ++seeds_told;
    };
    auto updates = [&] { return count_updates(host().events()) - seeds_told; };

    // Everything present.
    const fs::path video = media() / "Show" / "Full.mp4", mp3 = media() / "Show" / "Full.mp3";
    write_file(video);
    write_file(mp3);
    map("full", video.string());
    record("full", video.string());
    queued("full");
    // Deletion answers null and removes both files, the row, the record and the queue entry.
    EXPECT_EQ(ask("delete_downloaded_video", "full"), nullptr);
    EXPECT_FALSE(fs::exists(video));
    EXPECT_FALSE(fs::exists(mp3));
    EXPECT_EQ(mapped("full"), std::nullopt);
    EXPECT_FALSE(recorded("full"));
    EXPECT_FALSE(in_queue("full"));
    // Events arrive on their own schedule, so wait until at least one is seen; exactly one
    // queue-updated event belongs to this deletion.
    EXPECT_TRUE(host().wait_events([](const auto& events) { return !events.empty(); }));
    EXPECT_EQ(updates(), 1);

    // Files already removed by hand: records go, nothing is reported.
    map("byhand", (media() / "byhand.mp4").string());
    seed([&] { record("byhand", (media() / "byhand.mp4").string()); });
    seed([&] { queued("byhand"); });
    EXPECT_EQ(ask("delete_downloaded_video", "byhand"), nullptr);
    EXPECT_EQ(mapped("byhand"), std::nullopt);
    EXPECT_FALSE(recorded("byhand"));
    EXPECT_FALSE(in_queue("byhand"));

    // Neither row nor record: the queue entry still goes, the event still comes.
    seed([&] { queued("queued-only"); });
    EXPECT_EQ(ask("delete_downloaded_video", "queued-only"), nullptr);
    EXPECT_FALSE(in_queue("queued-only"));
    // Three deletions so far ("full", "byhand", "queued-only"), each telling of the queue once, so
    // the count net of seeds reaches 3.
    EXPECT_TRUE(host().wait_events([&](const auto& events) { return count_updates(events) - seeds_told == 3; }));

    // The row names the file; the recorded one stays on disk.
    const fs::path kept = media() / "kept.mp4";
    write_file(kept);
    // The row names a missing file, the record an existing one: deletion acts on the row's path
    // and leaves the recorded file on disk.
    map("split", (media() / "absent.mp4").string());
    record("split", kept.string());
    EXPECT_EQ(ask("delete_downloaded_video", "split"), nullptr);
    EXPECT_TRUE(fs::exists(kept));
    EXPECT_FALSE(recorded("split"));
    // A file that is already gone is no failure, so nothing is logged.
    EXPECT_EQ(host().stderr_text().find("Failed to delete"), std::string::npos) << host().stderr_text();

    // A directory at the path cannot be removed as a file: one line, and on it goes.
    const fs::path folder = media() / "folder.mp4";
    // A folder under a video's name: removing it as a file fails with "Is a directory", one line
    // is logged, and the row is still dropped.
    fs::create_directories(folder);
    map("dir", folder.string());
    EXPECT_EQ(ask("delete_downloaded_video", "dir"), nullptr);
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_EQ(mapped("dir"), std::nullopt);
    EXPECT_NE(host().stderr_text().find("Failed to delete file " + folder.string() + ": Is a directory\n"),
              std::string::npos)
        << host().stderr_text();
}

TEST_F(FileCommandsTest, DeletingWithADamagedRecordFileStillRemovesTheRest) {
    const fs::path video = media() / "Show" / "Title.mp4", mp3 = media() / "Show" / "Title.mp3";
    write_file(video);
    write_file(mp3);
    map("v", video.string());
    // Records unreadable before the host starts; the row and queue entry are still valid.
    write_file(data() / "downloads.json", "{ damaged");
    auto queue = trelvo_lib::QueueStore::create_in(data());
    trelvo_lib::QueueItem item;
    item.video_id = "v";
    ASSERT_TRUE((*queue)->add_to_queue(item));
    EXPECT_EQ(ask("delete_downloaded_video", "v"), nullptr);
    // The damaged records file is left byte for byte rather than rewritten, while the row, queue
    // entry and both files go.
    EXPECT_EQ(file_text(data() / "downloads.json"), "{ damaged");
    EXPECT_EQ(mapped("v"), std::nullopt);
    EXPECT_TRUE((*queue)->get_raw_queue()->empty());
    EXPECT_FALSE(fs::exists(video));
    EXPECT_FALSE(fs::exists(mp3));
}

TEST_F(FileCommandsTest, OrphanFilesAreSweptFromTheTree) {
    // Without a download directory the sweep fails with this text.
    Json reply = host().call("delete_orphan_files");
    EXPECT_EQ(reply["error"], "Download directory not set. Please configure it in settings.");

    const fs::path root = media() / "downloads";
    ASSERT_TRUE(host().call("set_download_directory", {{"directory", root.string()}})["ok"].get<bool>());
    // A configured but nonexistent folder sweeps nothing and succeeds with a count of 0.
    EXPECT_EQ(host().call("delete_orphan_files")["result"], 0) << "a folder that does not exist";

    // Only names ending in lowercase ".part" or ".ytdl" after a nonempty stem are swept: three of
    // these, in any subfolder. Upper case, a name that is only the suffix, and the suffix in
    // mid-name all stay.
    for (const char* name : {"a.mp4.part", "b.ytdl", "sub/c.webm.part", "d.PART", "e.mp4", ".part", "sub/f.ytdl.mp4"})
        write_file(root / name);
    reply = host().call("delete_orphan_files");
    EXPECT_EQ(reply["result"], 3) << reply.dump();
    for (const char* gone : {"a.mp4.part", "b.ytdl", "sub/c.webm.part"}) EXPECT_FALSE(fs::exists(root / gone)) << gone;
    for (const char* kept : {"d.PART", "e.mp4", ".part", "sub/f.ytdl.mp4"}) EXPECT_TRUE(fs::exists(root / kept)) << kept;
}

TEST_F(FileCommandsTest, OrphanWalkFollowsLinksAndSurvivesACycle) {
    const fs::path root = media() / "downloads";
    write_file(root / "show" / "x.mp4.part");
    write_file(media() / "elsewhere" / "target.bin");
    write_file(media() / "outside" / "y.part");
    // A link from inside the tree back to its root makes a cycle the walk must not loop on.
    fs::create_directory_symlink(root, root / "show" / "loop");         // a cycle
    // A linked folder is walked, so y.part outside the root is removed through it.
    fs::create_directory_symlink(media() / "outside", root / "linked");  // a folder through a link
    // A file link named like a partial file: the link is removed, its target stays.
    fs::create_symlink(media() / "elsewhere" / "target.bin", root / "z.part");  // a file link
    fs::create_symlink(media() / "nowhere", root / "broken.part");
    ASSERT_TRUE(host().call("set_download_directory", {{"directory", root.string()}})["ok"].get<bool>());

    // Three removals: x.mp4.part, y.part via the folder link, and the z.part link itself.
    const Json reply = host().call("delete_orphan_files");
    ASSERT_TRUE(reply["ok"].get<bool>()) << reply.dump();
    EXPECT_EQ(reply["result"], 3);
    EXPECT_FALSE(fs::exists(root / "show" / "x.mp4.part"));
    EXPECT_FALSE(fs::exists(media() / "outside" / "y.part"));
    EXPECT_FALSE(fs::is_symlink(root / "z.part")) << "the link goes";
    EXPECT_TRUE(fs::exists(media() / "elsewhere" / "target.bin")) << "its target stays";
    EXPECT_TRUE(fs::is_symlink(root / "broken.part")) << "a broken link is left alone";
}

// Links back into the tree multiply the paths to every folder (2^depth through two
// links): each real folder is walked once, whatever leads to it.
TEST_F(FileCommandsTest, OrphanWalkVisitsEachRealFolderOnce) {
    const fs::path root = media() / "downloads";
    write_file(root / "a.part");
    write_file(root / "show" / "b.mp4.part");
    write_file(root / "show" / "keep.mp4");
    // Two links to the root, one from show to itself and a relative ".." from show back to root:
    // each extra path to a folder doubles the routes the walk could take.
    fs::create_directory_symlink(root, root / "up0");
    fs::create_directory_symlink(root, root / "up1");
    fs::create_directory_symlink(root / "show", root / "show" / "again");
    fs::create_directory_symlink("..", root / "show" / "parent");
    ASSERT_TRUE(host().call("set_download_directory", {{"directory", root.string()}})["ok"].get<bool>());

    // Awaited with a longer limit than the default.
    const Json reply = host().wait_reply(host().send("delete_orphan_files"), std::chrono::seconds(20));
    ASSERT_TRUE(reply["ok"].get<bool>()) << reply.dump();
    // Only the two real files count, once each, however many routes reach them.
    EXPECT_EQ(reply["result"], 2);
    EXPECT_FALSE(fs::exists(root / "a.part"));
    EXPECT_FALSE(fs::exists(root / "show" / "b.mp4.part"));
    EXPECT_TRUE(fs::exists(root / "show" / "keep.mp4"));
    // No line about orphans on stderr, so no deletion failed along the way.
    EXPECT_EQ(host().stderr_text().find("orphan"), std::string::npos) << host().stderr_text();
}

// A path holding a NUL names nothing: the system would read it only up to the NUL,
// here a file of someone else's. Every command treats such a path as missing.
TEST_F(FileCommandsTest, PathsWithANulNameNothing) {
    const fs::path victim = media() / "victim.txt";
    write_file(victim, "not a video");
    // The victim's own path, a NUL, then a tail: cut at the NUL, the system would name the victim
    // file.
    const std::string nul_path = victim.string() + std::string(1, '\0') + "/Show/Title.mp4";
    fs::create_directories(data());
    // With FFmpeg in place, the conversion's answer below rests on the path alone.
    fs::create_symlink(*trelvo_lib::find_program("ffmpeg"), data() / "ffmpeg");

    struct Case {
        const char* source;
        std::function<void(const std::string&)> store;
    } cases[] = {
        {"record", [&](const std::string& id) { record(id, nul_path); }},
        {"file map row", [&](const std::string& id) { map(id, nul_path); }},
        {"row and record", [&](const std::string& id) {
             map(id, nul_path);
             record(id, nul_path);
         }},
    };
    // A new id per case so the three stores do not overlap.
    int n = 0;
    for (const auto& c : cases) {
        const std::string id = "nul" + std::to_string(n++);
        c.store(id);
        const Answers a = all(id);
        EXPECT_EQ(a.downloaded, false) << c.source;
        EXPECT_EQ(a.has_mp3, false) << c.source;
        EXPECT_EQ(a.mp3_path, nullptr) << c.source;
        EXPECT_EQ(a.verified, nullptr) << c.source;
        EXPECT_EQ(a.url, nullptr) << c.source;
        // Deletion still succeeds and drops the row, but the victim file keeps its bytes.
        EXPECT_EQ(ask("delete_downloaded_video", id), nullptr) << c.source;
        EXPECT_EQ(file_text(victim), "not a video") << c.source << ": deleted through the cut path";
        EXPECT_EQ(mapped(id), std::nullopt) << c.source;
    }
    EXPECT_EQ(host().stderr_text().find("Failed to delete"), std::string::npos) << host().stderr_text();

    const Json converted = host().call("convert_video_to_mp3", {{"videoId", "v"}, {"videoPath", nul_path}});
    EXPECT_EQ(converted["error"], "Video file does not exist: " + nul_path);
    EXPECT_FALSE(fs::exists(media() / "victim.mp3"));

    // A download directory that names nothing holds no orphans, however its cut
    // path would recurse.
    const fs::path folder = media() / "dl";
    write_file(folder / "left.part");
    // An existing folder with a partial file, then a NUL and a tail; setting it as the download
    // directory is accepted.
    const std::string nul_folder = folder.string() + std::string(1, '\0') + "/x";
    ASSERT_TRUE(host().call("set_download_directory", {{"directory", nul_folder}})["ok"].get<bool>());
    // The sweep finds nothing and left.part under the real folder stays.
    const Json swept = host().wait_reply(host().send("delete_orphan_files"), std::chrono::seconds(20));
    EXPECT_EQ(swept["result"], 0) << swept.dump();
    EXPECT_TRUE(fs::exists(folder / "left.part"));
    // The download is refused by the directory check, and no channel folder appears under the real
    // folder.
    const Json download = host().call("download_video", {{"videoUrl", "https://example.invalid/v"}, {"formatId", ""},
                                                         {"videoId", "v"}, {"channelId", "UC1"},
                                                         {"channelName", "Chan"}, {"videoTitle", "Title"}});
    EXPECT_EQ(download["error"], "Download directory does not exist: " + nul_folder);
    EXPECT_FALSE(fs::exists(folder / "Chan"));
}

// The partial files of a download that is still running are its own, whichever
// command started it: only other files are orphans, also ones of the same title
// under another clash number.
TEST_F(FileCommandsTest, FilesOfARunningDownloadAreNoOrphans) {
    struct Case {
        const char* form;
        std::function<int(HostProcess&)> start;  // the call that runs the download
        fs::path folder;                         // where it writes
    };
    const fs::path root = media() / "downloads";
    const Case cases[] = {
        {"queue",
         [](HostProcess& h) {
             return h.send("add_to_queue", {{"videoId", "v1"}, {"videoUrl", "https://example.invalid/v1"},
                                            {"videoTitle", "Title"}, {"channelId", "UC1"}, {"channelName", "Chan"}});
         },
         root / "Chan"},
        {"command",
         [](HostProcess& h) {
             return h.send("download_video", {{"videoUrl", "https://example.invalid/v1"}, {"formatId", ""},
                                              {"videoId", "v1"}, {"channelId", "UC1"}, {"channelName", "Chan"},
                                              {"videoTitle", "Title"}});
         },
         root / "Chan"},
    };
    for (const auto& c : cases) {
        TempDir home;
        const fs::path data = home.path() / TRELVO_IDENTIFIER_FOR_TESTS;
        // A scripted yt-dlp in the data folder; the next line places an FFmpeg so the host
        // installs nothing.
        FakeYtDlp fake(data / "yt-dlp");
        write_file(data / "ffmpeg", "");  // present: no installation
        // For this URL the fake writes two partial files, prints one progress line, then sleeps 60
        // s, so the download is still running when the sweep comes.
        fake.respond(nlohmann::json::array({{{"operand", "https://example.invalid/v1"},
                                             {"steps", nlohmann::json::array({{{"write", "f137.mp4.part"}},
                                                                              {{"write", "f251.webm.ytdl"}},
                                                                              {{"out", "[download]  5.0% of 1.00MiB"}},
                                                                              {{"sleep", 60}}})},
                                             {"exit", 0}}}));
        HostProcess h(home.path());
        ASSERT_TRUE(h.call("set_download_directory", {{"directory", root.string()}})["ok"].get<bool>());
        // Three orphans: an older title, the same title under clash number 2, and the same title
        // in another channel folder.
        write_file(c.folder / "Old video.mp4.part");
        write_file(c.folder / "Title (2).mp4.part");
        write_file(root / "Other" / "Title.mp4.part");

        const int download = c.start(h);
        // A line of its output reaches the page only once the download is registered.
        ASSERT_TRUE(h.wait_events([](const std::vector<Json>& events) {
            return std::ranges::any_of(events, [](const Json& e) { return e["event"] == "download-progress"; });
        })) << c.form;
        const Json reply = h.call("delete_orphan_files");
        // Exactly those three go; the running download's two partial files, named after the title,
        // stay.
        EXPECT_EQ(reply["result"], 3) << c.form << ": " << reply.dump();
        EXPECT_TRUE(fs::exists(c.folder / "Title.f137.mp4.part")) << c.form;
        EXPECT_TRUE(fs::exists(c.folder / "Title.f251.webm.ytdl")) << c.form;
        for (const fs::path& gone : {c.folder / "Old video.mp4.part", c.folder / "Title (2).mp4.part",
                                     root / "Other" / "Title.mp4.part"})
            EXPECT_FALSE(fs::exists(gone)) << c.form << ": " << gone;

        // The download is cancelled so the host can end; only the command form's request is
        // awaited afterwards.
        EXPECT_TRUE(h.call("cancel_download", {{"videoId", "v1"}})["ok"].get<bool>()) << c.form;
        if (std::string_view(c.form) == "command") h.wait_reply(download);
        // The next form reuses the same root, so the folder is emptied.
        fs::remove_all(root);
    }
}

// Access rights bind only a user who is not root: the host runs as nobody.
TEST_F(FileCommandsTest, UnreadableFoldersAndUnremovableFilesAsAnOrdinaryUser) {
    // Skipped unless the test runs as root and setpriv is there to drop to another user.
    if (::geteuid() != 0 || !fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "needs root to start a host as nobody";
    const fs::path root = media() / "downloads";
    write_file(root / "a.part");
    write_file(root / "closed" / "hidden.part");
    write_file(root / "locked" / "stuck.part");
    write_file(root / "open" / "b.ytdl");
    // Everything under the home is opened to all, so the host as nobody can reach it.
    fs::permissions(home_.path(), fs::perms::all);
    for (const auto& entry : fs::recursive_directory_iterator(home_.path()))
        fs::permissions(entry.path(), fs::perms::all);
    // A folder nobody may not list: its file is never seen, neither removed nor reported.
    fs::permissions(root / "closed", fs::perms::none);
    // A folder nobody may read and enter but not write: its file is found but cannot be removed.
    fs::permissions(root / "locked", fs::perms::owner_read | fs::perms::owner_exec | fs::perms::others_read |
                                         fs::perms::others_exec);
    // The host runs through setpriv with the new user and group ids and no extra groups.
    HostProcess nobody(home_.path(), {}, "/usr/bin/setpriv",
                       {"--reuid=65534", "--regid=65534", "--clear-groups", TRELVO_HOST_PATH});
    ASSERT_TRUE(nobody.call("set_download_directory", {{"directory", root.string()}})["ok"].get<bool>())
        << nobody.stderr_text();
    const Json reply = nobody.call("delete_orphan_files");
    ASSERT_TRUE(reply["ok"].get<bool>()) << reply.dump();
    // Two removed (a.part and open/b.ytdl); stuck.part fails with one logged line; hidden.part is
    // never reached.
    EXPECT_EQ(reply["result"], 2);
    EXPECT_FALSE(fs::exists(root / "a.part"));
    EXPECT_FALSE(fs::exists(root / "open" / "b.ytdl"));
    EXPECT_TRUE(fs::exists(root / "locked" / "stuck.part"));
    EXPECT_NE(nobody.stderr_text().find("Failed to delete orphan file \"" + (root / "locked" / "stuck.part").string() +
                                        "\": Permission denied\n"),
              std::string::npos)
        << nobody.stderr_text();
    // Rights restored so the hidden file can be checked and the home removed afterwards.
    fs::permissions(root / "closed", fs::perms::all);
    EXPECT_TRUE(fs::exists(root / "closed" / "hidden.part"));
}

TEST_F(FileCommandsTest, AdhocDownloadsNewestFirstUndatedLast) {
    struct Rec {
        const char* id;
        const char* channel;
        const char* file;  // under media(), "" for none; "/" for the root
        const char* at;
    } recs[] = {
        {"a09", "adhoc", "Ad-hoc downloads/Nine.mp4", "2024-05-01T09:00:00Z"},
        {"b11", "adhoc", "Ad-hoc downloads/Eleven.f137.mp4", "2024-05-01T11:00:00+00:00"},
        {"c10", "adhoc", "Ad-hoc downloads/.Ten", "2024-05-01T12:00:00+02:00"},
        {"d-word", "adhoc", "Ad-hoc downloads/Word.webm", "yesterday"},
        {"e-word", "adhoc", "Ad-hoc downloads/Folder/", "not a date"},
        {"f10", "adhoc", "Ad-hoc downloads/SameInstant.mp4", "2024-05-01T10:00:00.000Z"},
        {"g-case", "Adhoc", "Ad-hoc downloads/Case.mp4", "2024-05-01T13:00:00Z"},
        {"h-url", "https://www.youtube.com/@x", "Ad-hoc downloads/Url.mp4", "2024-05-01T13:00:00Z"},
        {"i-gone", "adhoc", "Ad-hoc downloads/Gone.mp4", "2024-05-01T14:00:00Z"},
        {"j-root", "adhoc", "/", "2024-04-01T00:00:00Z"},
    };
    for (const auto& r : recs) {
        // "/" is stored as is; a trailing "/" becomes a folder; i-gone's file is left unmade.
        std::string path = r.file == std::string("/") ? "/" : (media() / r.file).string();
        if (std::string(r.file) != "/" && std::string(r.id) != "i-gone") {
            if (path.ends_with('/')) fs::create_directories(path);
            else write_file(path);
        }
        record(r.id, path, r.channel, r.at);
    }
    const Json reply = host().call("get_adhoc_downloads");
    ASSERT_TRUE(reply["ok"].get<bool>()) << reply.dump();
    std::vector<std::string> ids, titles;
    for (const auto& v : reply["result"]) {
        ids.push_back(v["id"]);
        titles.push_back(v["title"]);
    }
    // Newest first by instant: b11 at 11:00Z, then c10 and f10 both at 10:00Z (12:00+02:00 is
    // 10:00Z), a09, then j-root in April; unparsable dates come last, in record order.
    EXPECT_EQ(ids, (std::vector<std::string>{"b11", "c10", "f10", "a09", "j-root", "d-word", "e-word"}));
    // The title is the file name without its last extension; a name starting with a dot stays
    // whole, a folder gives its name, and the root gives "Unknown".
    EXPECT_EQ(titles, (std::vector<std::string>{"Eleven.f137", ".Ten", "SameInstant", "Nine", "Unknown", "Word", "Folder"}));
    const Json& first = reply["result"][0];
    // Link and thumbnail are built from the id, description is null, and pub_date is the recorded
    // text unchanged.
    EXPECT_EQ(first, (Json{{"id", "b11"},
                           {"title", "Eleven.f137"},
                           {"link", "https://www.youtube.com/watch?v=b11"},
                           {"description", nullptr},
                           {"pub_date", "2024-05-01T11:00:00+00:00"},
                           {"thumbnail", "https://i.ytimg.com/vi/b11/hqdefault.jpg"}}));

    // Its file back, i-gone is listed again and, at 14:00Z, is newest.
    write_file(media() / "Ad-hoc downloads" / "Gone.mp4");
    EXPECT_EQ(host().call("get_adhoc_downloads")["result"][0]["id"], "i-gone") << "listed again once its file is back";

    // With the records unreadable, the list fails with the store's own parse message.
    write_file(data() / "downloads.json", "[");
    auto store = trelvo_lib::DownloadsStore::create_in(data());
    EXPECT_EQ(host().call("get_adhoc_downloads")["error"], (*store)->get_downloads().error().message);
}

TEST_F(FileCommandsTest, ConversionReadsOnlyLineFeedsAndPassesProgressLines) {
    // A stand-in for FFmpeg: notes its arguments, writes status lines as FFmpeg does.
    const fs::path args_file = home_.path() / "args.txt";
    // The script writes each argument to args.txt, one per line, writes three kinds of status line
    // to stderr, then writes "audio" to its last argument.
    write_file(data() / "ffmpeg", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + args_file.string() +
                                      "'\nprintf '  Duration: 00:00:02.00\\r\\nplain line\\nsize=1 time=00:00:01\\rsize=2 "
                                      "time=00:00:02\\n' >&2\nfor out; do :; done\necho audio > \"$out\"\nexit 0\n");
    // Made executable for its owner so the host can run it.
    fs::permissions(data() / "ffmpeg", fs::perms::owner_all);
    write_file(media() / "Show" / "Title.f137.webm");
    const std::string video = (media() / "Show" / "Title.f137.webm").string();
    // The id is free text here; only the path decides what is converted.
    const Json reply = host().call("convert_video_to_mp3", {{"videoId", "any text"}, {"videoPath", video}});
    ASSERT_TRUE(reply["ok"].get<bool>()) << reply.dump() << host().stderr_text();
    const std::string mp3 = (media() / "Show" / "Title.f137.mp3").string();
    // Only the last extension is replaced: "Title.f137.webm" becomes "Title.f137.mp3".
    EXPECT_EQ(reply["result"], mp3);
    // FFmpeg writes beside the companion, told the format that the name does not give.
    const std::string temp = (media() / "Show" / ".Title.f137.mp3.trelvo-converting").string();
    EXPECT_EQ(file_text(args_file),
              "-i\n" + video + "\n-vn\n-acodec\nlibmp3lame\n-ab\n192k\n-ar\n44100\n-f\nmp3\n-y\n" + temp + "\n");
    EXPECT_EQ(file_text(mp3), "audio\n");
    // Once FFmpeg succeeds, the temporary is renamed to the companion and no longer exists.
    EXPECT_FALSE(fs::exists(temp));
    std::vector<std::string> lines;
    for (const auto& e : host().events())
        if (e["event"] == "conversion-progress") lines.push_back(e["payload"]["line"]);
    // Lines split only at "\n": the first loses its trailing "\r", "plain line" is not passed, and
    // the third keeps its inner "\r" as one line.
    EXPECT_EQ(lines, (std::vector<std::string>{"  Duration: 00:00:02.00", "size=1 time=00:00:01\rsize=2 time=00:00:02"}));

    // A missing video fails before FFmpeg runs, with the path in the message.
    const Json missing = host().call("convert_video_to_mp3", {{"videoId", "x"}, {"videoPath", video + ".nope"}});
    EXPECT_EQ(missing["error"], "Video file does not exist: " + video + ".nope");
}

// A conversion that does not succeed leaves neither a companion cut short nor its
// temporary, and a companion there before stays as it was.
TEST_F(FileCommandsTest, ConversionFailuresHaveTheirTextsAndLeaveNoFile) {
    const fs::path video = media() / "a.mp4";
    const fs::path mp3 = media() / "a.mp3";
    const fs::path temp = media() / ".a.mp3.trelvo-converting";
    write_file(video);
    const struct {
        const char* name;
        std::string script;  // what FFmpeg does with its output, the last argument
        std::string error;
    } cases[] = {
        {"FFmpeg fails after writing", "echo half > \"$out\"\nexit 3", "FFmpeg conversion failed"},
        {"FFmpeg is killed while writing", "echo half > \"$out\"\nkill -9 $$", "FFmpeg conversion failed"},
        {"FFmpeg succeeds without writing", "exit 0", "MP3 file was not created"},
    };
    // Every failure is tried without and with a companion already in place.
    for (const bool companion_before : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (companion_before ? ", a companion there before" : ""));
            // The script writes to its last argument, then does what the case says.
            write_file(data() / "ffmpeg", "#!/bin/sh\nfor out; do :; done\n" + c.script + "\n");
            fs::permissions(data() / "ffmpeg", fs::perms::owner_all);
            // Each round starts without a companion, adding the old one when the case needs it.
            fs::remove(mp3);
            if (companion_before) write_file(mp3, "old companion");
            const Json reply = host().call("convert_video_to_mp3", {{"videoId", "x"}, {"videoPath", video.string()}});
            EXPECT_EQ(reply["error"], c.error) << reply.dump();
            // A companion made before stays as it was; none appears where there was none.
            EXPECT_EQ(fs::exists(mp3), companion_before);
            if (companion_before) EXPECT_EQ(file_text(mp3), "old companion");
            EXPECT_FALSE(fs::exists(temp)) << "the temporary was left";
        }
    }

    // A link at the temporary's name leads to a file the conversion did not make: it
    // is neither written through nor removed.
    const fs::path users = media() / "notes.txt";
    write_file(users, "the user's notes");
    fs::remove(mp3);
    // A link at the temporary's name pointing to the user's file.
    fs::create_symlink(users, temp);
    const Json linked = host().call("convert_video_to_mp3", {{"videoId", "x"}, {"videoPath", video.string()}});
    // The conversion fails, the linked file is unchanged, the link stays and no companion appears.
    EXPECT_FALSE(linked["ok"].get<bool>()) << linked.dump();
    EXPECT_EQ(file_text(users), "the user's notes");
    EXPECT_TRUE(fs::is_symlink(temp));
    EXPECT_FALSE(fs::exists(mp3));

    // A path with no file name is refused with its own text.
    const Json reply = host().call("convert_video_to_mp3", {{"videoId", "x"}, {"videoPath", "/"}});
    EXPECT_EQ(reply["error"], "Invalid video file path");
}

TEST_F(FileCommandsTest, RealFfmpegConvertsAClipAndRefusesANonMediaFile) {
    const auto ffmpeg = trelvo_lib::find_program("ffmpeg");
    ASSERT_TRUE(ffmpeg) << "ffmpeg is a test dependency";
    fs::create_directories(data());
    fs::create_symlink(*ffmpeg, data() / "ffmpeg");
    const fs::path clip = media() / "Show" / "Clip.mp4";
    fs::create_directories(clip.parent_path());
    // Builds a two-second clip with a tone and a blue picture using the FFmpeg on the path.
    const std::string make_clip = "ffmpeg -v error -f lavfi -i sine=frequency=440:duration=2 -f lavfi -i "
                                  "color=c=blue:s=64x64:d=2 -shortest -c:v mpeg4 -c:a aac -y '" + clip.string() + "'";
    ASSERT_EQ(std::system(make_clip.c_str()), 0);
    // An old companion that the conversion must replace.
    write_file(media() / "Show" / "Clip.mp3", "old companion");
    const Json reply = host().call("convert_video_to_mp3", {{"videoId", "v"}, {"videoPath", clip.string()}});
    ASSERT_TRUE(reply["ok"].get<bool>()) << reply.dump();
    const fs::path mp3 = media() / "Show" / "Clip.mp3";
    EXPECT_EQ(reply["result"], mp3.string());
    // Over 1000 bytes shows real audio replaced the 13-byte placeholder.
    EXPECT_GT(fs::file_size(mp3), 1000u) << "overwritten with the audio";
    bool duration = false, time = false;
    // Every progress line passed on mentions either "Duration:" or "time=", and both kinds occur.
    for (const auto& e : host().events()) {
        if (e["event"] != "conversion-progress") continue;
        const std::string line = e["payload"]["line"];
        duration |= line.find("Duration:") != std::string::npos;
        time |= line.find("time=") != std::string::npos;
        EXPECT_TRUE(line.find("Duration:") != std::string::npos || line.find("time=") != std::string::npos) << line;
    }
    EXPECT_TRUE(duration);
    EXPECT_TRUE(time);

    // A text file named .mp4 makes FFmpeg fail, which gives the generic failure text.
    write_file(media() / "notes.mp4", "this is not a video");
    EXPECT_EQ(host().call("convert_video_to_mp3", {{"videoId", "v"}, {"videoPath", (media() / "notes.mp4").string()}})["error"],
              "FFmpeg conversion failed");
}

// The process id of a child of `parent` whose command name is `name`; 0 when none.
int child_named(int parent, const std::string& name) {
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string pid = entry.path().filename().string();
        // Only numeric entries under /proc are processes.
        if (!std::ranges::all_of(pid, [](char c) { return c >= '0' && c <= '9'; })) continue;
        // A process that has already ended reads as an empty string and is skipped by the guard
        // below.
        const std::string stat = file_text(entry.path() / "stat");
        // The name sits between the first " (" and the last ")"; rfind keeps a name that itself
        // holds ")" whole. For "123 (ffmpeg) S 45 ...", open is 3 and close is 11, so the name is
        // "ffmpeg" and the rest starts at "S 45".
        const auto open = stat.find(" (");
        const auto close = stat.rfind(')');
        // Needs at least the state character and a space after ") " before reading the parent id.
        if (open == std::string::npos || close == std::string::npos || close + 4 > stat.size()) continue;
        std::istringstream rest(stat.substr(close + 2));
        char state;
        int ppid = 0;
        rest >> state >> ppid;
        if (ppid == parent && stat.substr(open + 2, close - open - 2) == name) return std::stoi(stat.substr(0, open));
    }
    return 0;
}

// A real FFmpeg on a clip of twenty minutes, cut short from outside and by the end
// of the application: neither leaves a companion, so the card never offers a
// partial MP3 as done. The temporary a killed application leaves counts as no
// companion and goes at the next start; a file of that name that no conversion made
// stays beside the next conversion of the file.
TEST_F(FileCommandsTest, RealFfmpegCutShortLeavesNoCompanion) {
    const auto ffmpeg = trelvo_lib::find_program("ffmpeg");
    ASSERT_TRUE(ffmpeg) << "ffmpeg is a test dependency";
    fs::create_directories(data());
    fs::create_symlink(*ffmpeg, data() / "ffmpeg");
    std::string error;
    // A long clip, so the conversion is still running when it is cut short.
    const fs::path made = made_clip(kLongLecture, error);
    ASSERT_FALSE(made.empty()) << error;
    const fs::path video = media() / "Talks" / "Lecture.mkv";
    fs::create_directories(video.parent_path());
    fs::copy_file(made, video);
    // Recorded, so the MP3 lookups later can be asked about this video.
    record("lecture", video.string());
    const fs::path mp3 = media() / "Talks" / "Lecture.mp3";
    const fs::path temp = media() / "Talks" / ".Lecture.mp3.trelvo-converting";

    // Started, and under way once FFmpeg has written some of its output (wherever it writes).
    auto start = [&] {
        const int id = host().send("convert_video_to_mp3", {{"videoId", "lecture"}, {"videoPath", video.string()}});
        auto writing = [](const fs::path& p) {
            std::error_code ec;
            // With an error code, a missing file returns the largest size value, which is above 0,
            // so the error must be checked as well.
            return fs::file_size(p, ec) > 0 && !ec;
        };
        for (int i = 0; i < 6000 && !writing(temp) && !writing(mp3); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_TRUE(writing(temp) || writing(mp3)) << "FFmpeg wrote nothing";
        return id;
    };

    // FFmpeg ended from outside while it writes.
    int id = start();
    // The FFmpeg started by this host, found as its direct child.
    int running = child_named(host().pid(), "ffmpeg");
    ASSERT_GT(running, 0);
    ASSERT_EQ(::kill(running, SIGKILL), 0);
    // Killed from outside, the conversion fails with the generic text and leaves neither companion
    // nor temporary.
    EXPECT_EQ(host().wait_reply(id)["error"], "FFmpeg conversion failed");
    EXPECT_FALSE(fs::exists(mp3));
    EXPECT_FALSE(fs::exists(temp));

    // The application killed while FFmpeg writes; FFmpeg, its orphan, is ended too.
    start();
    running = child_named(host().pid(), "ffmpeg");
    ASSERT_GT(running, 0);
    ::kill(host().pid(), SIGKILL);
    host().finish();
    ::kill(running, SIGKILL);
    for (int i = 0; i < 500 && !trelvo_test::process_ended(running); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(fs::exists(mp3)) << "a companion cut short";
    // The temporary must survive the killed run, or the startup sweep below would prove nothing.
    ASSERT_TRUE(fs::exists(temp)) << "the killed run left no temporary to sweep";
    // The next `ask` starts a fresh host on the same home.
    host_.reset();
    // The leftover temporary is not taken as a companion by any MP3 lookup.
    EXPECT_EQ(ask("has_mp3_file", "lecture"), false);
    EXPECT_EQ(ask("get_mp3_path", "lecture"), nullptr);
    EXPECT_EQ(ask("get_mp3_url", "lecture"), nullptr);
    // The new host removes the leftover some time after starting, so it is polled for up to 30 s.
    for (int i = 0; i < 3000 && fs::exists(temp); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(fs::exists(temp)) << "the start left the killed run's temporary";

    // A file of the temporary's name that no conversion made (the user's): a short
    // clip this time, converted whole beside it.
    const fs::path clip = media() / "Talks" / "Short.mp4";
    const std::string make_clip = "ffmpeg -v error -f lavfi -i sine=frequency=440:duration=2 -c:a aac -y '" + clip.string() + "'";
    ASSERT_EQ(std::system(make_clip.c_str()), 0);
    record("short", clip.string());
    const fs::path short_temp = media() / "Talks" / ".Short.mp3.trelvo-converting";
    // 100000 bytes of the user's own under the temporary's name for the short clip.
    write_file(short_temp, std::string(100000, 'x'));
    EXPECT_EQ(ask("has_mp3_file", "short"), false) << "a leftover counts as a companion";
    const Json reply = host().call("convert_video_to_mp3", {{"videoId", "short"}, {"videoPath", clip.string()}});
    ASSERT_TRUE(reply["ok"].get<bool>()) << reply.dump();
    // The user's file is untouched and the companion is real audio below 100000 bytes, so none of
    // its bytes were reused.
    EXPECT_EQ(file_text(short_temp), std::string(100000, 'x'));
    EXPECT_GT(fs::file_size(media() / "Talks" / "Short.mp3"), 1000u);
    EXPECT_LT(fs::file_size(media() / "Talks" / "Short.mp3"), 100000u) << "the leftover's bytes stayed";
    EXPECT_EQ(ask("has_mp3_file", "short"), true);
}

// Files of the user's named like a conversion's temporary, empty or not, stay as they
// were: a conversion beside one has FFmpeg write under another name, and the next
// start, which removes what a killed conversion left, leaves them too.
TEST_F(FileCommandsTest, UsersFilesNamedLikeAConversionsTemporaryStay) {
    const fs::path pid_file = home_.path() / "ffmpeg.pid";
    // A stand-in for FFmpeg that writes its output whole, then, for "Slow", sleeps on.
    write_file(data() / "ffmpeg", "#!/bin/sh\necho $$ > '" + pid_file.string() +
                                      "'\nfor out; do :; done\necho audio > \"$out\"\n"
                                      "case \"$2\" in *Slow*) sleep 60;; esac\nexit 0\n");
    fs::permissions(data() / "ffmpeg", fs::perms::owner_all);
    // Three folders of user files named like temporaries, empty or with text; "Both" has the usual
    // name and a numbered one.
    const struct {
        std::string folder, name, text;
    } users[] = {{"Empty", ".Mr.mp3.trelvo-converting", ""},
                 {"Notes", ".Mr.mp3.trelvo-converting", "my notes"},
                 {"Both", ".Mr.mp3.trelvo-converting", "my notes"},
                 {"Both", ".Mr.mp3.2.trelvo-converting", ""}};
    for (const auto& u : users) {
        write_file(media() / u.folder / "Mr.mp4");
        record("v" + u.folder, (media() / u.folder / "Mr.mp4").string());
        write_file(media() / u.folder / u.name, u.text);
    }
    auto users_kept = [&] {
        for (const auto& u : users) {
            EXPECT_TRUE(fs::exists(media() / u.folder / u.name)) << u.folder << "/" << u.name;
            EXPECT_EQ(file_text(media() / u.folder / u.name), u.text) << u.folder << "/" << u.name;
        }
    };
    // Each conversion succeeds beside the user's files and leaves only the video, the companion
    // and those files, so its own temporary went too.
    for (const std::string folder : {"Empty", "Notes", "Both"}) {
        const Json reply =
            host().call("convert_video_to_mp3", {{"videoId", "v"}, {"videoPath", (media() / folder / "Mr.mp4").string()}});
        ASSERT_TRUE(reply["ok"].get<bool>()) << folder << ": " << reply.dump();
        EXPECT_EQ(file_text(media() / folder / "Mr.mp3"), "audio\n") << folder;
        for (const auto& e : fs::directory_iterator(media() / folder))
            EXPECT_TRUE(e.path().filename() == "Mr.mp4" || e.path().filename() == "Mr.mp3" ||
                        std::ranges::any_of(users, [&](const auto& u) { return u.folder == folder && u.name == e.path().filename(); }))
                << "left: " << e.path();
    }
    users_kept();

    // A run killed during a conversion: the next start removes its temporary, and
    // only that.
    const fs::path slow = media() / "Slow" / "Slow.mp4";
    const fs::path slow_temp = media() / "Slow" / ".Slow.mp3.trelvo-converting";
    write_file(slow);
    record("slow", slow.string());
    // Sent without waiting; the script writes the temporary and then sleeps.
    host().send("convert_video_to_mp3", {{"videoId", "slow"}, {"videoPath", slow.string()}});
    // Waits up to 10 s for the temporary to hold the script's output.
    for (int i = 0; i < 1000 && file_text(slow_temp) != "audio\n"; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(file_text(slow_temp), "audio\n") << "the conversion never wrote";
    // The pid the script wrote, so FFmpeg can be killed after the host.
    const int ffmpeg = std::stoi(file_text(pid_file));
    ::kill(host().pid(), SIGKILL);
    host().finish();
    ::kill(ffmpeg, SIGKILL);
    host_.reset();
    ASSERT_TRUE(fs::exists(slow_temp));
    EXPECT_EQ(ask("has_mp3_file", "slow"), false);  // started again
    // The new host removes the killed run's temporary some time after starting; the user files
    // must all remain.
    for (int i = 0; i < 1000 && fs::exists(slow_temp); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(fs::exists(slow_temp)) << "the start left the killed run's temporary";
    users_kept();
}

// FFmpeg starts in the data folder; a relative video path still names the file
// where the application runs, and one that begins with "-" is no option.
TEST_F(FileCommandsTest, RealFfmpegConvertsARelativePathFromWhereTheApplicationRuns) {
    const auto ffmpeg = trelvo_lib::find_program("ffmpeg");
    ASSERT_TRUE(ffmpeg) << "ffmpeg is a test dependency";
    fs::create_directories(data());
    fs::create_symlink(*ffmpeg, data() / "ffmpeg");
    fs::create_directories(media() / "Show");
    // The host is started through sh, which enters the media folder (given as $0) and execs the
    // host ($1), so relative paths resolve there.
    host_ = std::make_unique<HostProcess>(home_.path(), std::vector<std::pair<std::string, std::string>>{}, "/bin/sh",
                                          std::vector<std::string>{"-c", "cd \"$0\" && exec \"$1\"",
                                                                   media().string(), TRELVO_HOST_PATH});
    const struct {
        std::string video, mp3;
    } cases[] = {{"Show/Clip.mp4", "Show/Clip.mp3"}, {"-clip.mp4", "-clip.mp3"}};
    for (const auto& c : cases) {
        const std::string make_clip = "ffmpeg -v error -f lavfi -i sine=frequency=440:duration=1 -c:a aac -y '" +
                                      (media() / c.video).string() + "'";
        ASSERT_EQ(std::system(make_clip.c_str()), 0);
        const Json reply = host().call("convert_video_to_mp3", {{"videoId", "v"}, {"videoPath", c.video}});
        ASSERT_TRUE(reply["ok"].get<bool>()) << c.video << ": " << reply.dump();
        // The result keeps the path relative, as given.
        EXPECT_EQ(reply["result"], c.mp3);
        EXPECT_GT(fs::file_size(media() / c.mp3), 1000u) << c.video;
        // Nothing lands in the data folder, where FFmpeg runs.
        EXPECT_FALSE(fs::exists(data() / c.mp3)) << c.video;
    }
}

// A Latin-1 metadata tag makes FFmpeg print lines that are not UTF-8, followed by far
// more than a pipe holds (the tags again, the progress): the reader passes over
// those lines and drains the rest, so FFmpeg runs to its end.
TEST_F(FileCommandsTest, RealFfmpegWithALatin1TagIsReadToItsEnd) {
    const auto ffmpeg = trelvo_lib::find_program("ffmpeg");
    ASSERT_TRUE(ffmpeg) << "ffmpeg is a test dependency";
    fs::create_directories(data());
    fs::create_symlink(*ffmpeg, data() / "ffmpeg");
    const fs::path metadata = home_.path() / "tags.txt";
    {
        std::ofstream tags(metadata, std::ios::binary);
        // A title in a single-byte encoding, not UTF-8, followed by 1500 tags of about 66 to 69
        // bytes each, 102390 bytes in all, more than the 64 KiB a Linux pipe holds by default.
        tags << ";FFMETADATA1\ntitle=Caf\xE9\n";
        for (int i = 0; i < 1500; ++i) tags << "tag" << i << "=" << std::string(60, 'x') << "\n";
    }
    // The clip's own name is valid UTF-8.
    const fs::path clip = media() / "Show" / "Caf\xC3\xA9.mkv";
    fs::create_directories(clip.parent_path());
    // The tags file is the second input, and -map_metadata 1 copies its tags into the clip.
    const std::string make_clip = "ffmpeg -v error -f lavfi -i sine=frequency=440:duration=1 -i '" + metadata.string() +
                                  "' -map_metadata 1 -c:a aac -y '" + clip.string() + "'";
    ASSERT_EQ(std::system(make_clip.c_str()), 0);

    const int id = host().send("convert_video_to_mp3", {{"videoId", "v"}, {"videoPath", clip.string()}});
    // A longer limit, since FFmpeg has much output to write here.
    const Json reply = host().wait_reply(id, std::chrono::seconds(60));
    ASSERT_TRUE(reply["ok"].get<bool>()) << reply.dump();
    const fs::path mp3 = media() / "Show" / "Caf\xC3\xA9.mp3";
    EXPECT_EQ(reply["result"], mp3.string());
    EXPECT_GT(fs::file_size(mp3), 1000u);
    bool time = false;
    for (const auto& e : host().events())
        if (e["event"] == "conversion-progress")
            time |= e["payload"]["line"].get<std::string>().find("time=") != std::string::npos;
    // At least one "time=" line arrives after the lines that are not UTF-8.
    EXPECT_TRUE(time) << "progress after the line that is not UTF-8 still reaches the page";
}
