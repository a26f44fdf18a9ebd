// The queue store: its lenient read, the three entry changes, the order in which
// entries are served, progress-line cleaning, and concurrent changes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "library/queue.hpp"

namespace trelvo_lib {
namespace {

namespace fs = std::filesystem;

// Each test gets its own temporary data folder and a QueueStore opened in it. The queue file
// itself does not exist until something writes it.
class QueueTest : public testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "trelvo-queue-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        auto store = QueueStore::create_in(dir_);
        ASSERT_TRUE(store) << store.error().message;
        store_ = *store;
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    void write(std::string_view bytes) const {
        // Writes raw bytes over the store's file without going through the store, to set up
        // damaged or hand-edited content.
        std::ofstream out(store_->path(), std::ios::binary | std::ios::trunc);
        out << bytes;
    }
    std::string read() const {
        std::ifstream in(store_->path(), std::ios::binary);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }
    // Tests compare the inode before and after a call: an unchanged inode means the store did not
    // put a new file in place. If stat fails, st stays zeroed and 0 is returned.
    ino_t inode() const {
        struct stat st{};
        ::stat(store_->path().c_str(), &st);
        return st.st_ino;
    }
    // Entries in file order, unlike get_queue. On a read error the failure is recorded and an
    // empty list is returned.
    std::vector<QueueItem> raw() const {
        auto items = store_->get_raw_queue();
        EXPECT_TRUE(items) << items.error().message;
        return items ? *items : std::vector<QueueItem>{};
    }
    void add(const std::vector<std::string>& ids) const {
        for (const auto& id : ids) ASSERT_TRUE(store_->add_to_queue(item(id)));
    }

    // Fields are listed in aggregate order. Progress is "Queued", and the last two members are the
    // error text and the format id, both empty.
    static QueueItem item(std::string id, QueueItemStatus status = QueueItemStatus::Queued) {
        return {id, "https://x/watch?v=" + id, "Title " + id, "c", "Channel", status, "Queued", std::nullopt,
                std::nullopt};
    }

    fs::path dir_;
    std::shared_ptr<QueueStore> store_;
};

TEST_F(QueueTest, BlankOrUnparsableFileReadsAsAnEmptyQueue) {
    // Every one of these reads as an empty queue rather than an error: blank content, a JSON
    // object, an entry lacking required members, and truncated JSON. get_next_queued then finds
    // nothing.
    const std::pair<const char*, std::string> cases[] = {
        {"zero bytes", ""},
        {"ASCII white space", " \n\t\r "},
        {"Unicode white space", "\u00A0\u2003\u3000\u2028\n"},
        {"an object", R"({"video_id":"a"})"},
        {"one malformed entry", R"([{"video_id":"a","status":"Queued"}])"},
        {"cut short", "[{"},
    };
    for (const auto& [what, content] : cases) {
        SCOPED_TRACE(what);
        write(content);
        auto queue = store_->get_queue();
        ASSERT_TRUE(queue) << queue.error().message;
        EXPECT_TRUE(queue->empty());
        auto next = store_->get_next_queued();
        ASSERT_TRUE(next);
        EXPECT_FALSE(*next);
    }
}

TEST_F(QueueTest, UnicodeWhiteSpaceAroundTheListIsTrimmedBeforeParsing) {
    // U+3000, U+00A0, U+2029 and U+0085 around the JSON are removed before it is parsed.
    write("\u3000\u00A0\n" + to_pretty_json(std::vector<QueueItem>{item("a")}) + "\u2029\u0085");
    auto queue = store_->get_queue();
    ASSERT_TRUE(queue);
    ASSERT_EQ(queue->size(), 1u);
    EXPECT_EQ((*queue)[0].video_id, "a");
}

TEST_F(QueueTest, FileThatIsNotUtf8IsAnErrorNotAnEmptyQueue) {
    // Bytes that are not UTF-8 are an error, unlike unparsable JSON. An add then fails too and
    // leaves the file's bytes as they were.
    write("[\"\xff\"]");
    auto queue = store_->get_queue();
    ASSERT_FALSE(queue);
    EXPECT_EQ(queue.error().message, "stream did not contain valid UTF-8");
    EXPECT_FALSE(store_->add_to_queue(item("a")));
    EXPECT_EQ(read(), "[\"\xff\"]");
}

TEST_F(QueueTest, DamagedFileIsReplacedByChangesThatWriteAList) {
    // The update finds no entry in unparsable content, so it writes nothing. An add starts from an
    // empty list and replaces the file.
    write("not json");
    ASSERT_TRUE(store_->update_queue_item("a", QueueStart{}));
    EXPECT_EQ(read(), "not json");
    ASSERT_TRUE(store_->add_to_queue(item("a")));
    ASSERT_EQ(raw().size(), 1u);
}

TEST_F(QueueTest, ListsNewestFirstAndRawInFileOrder) {
    // get_queue lists the newest entry first, while get_raw_queue keeps file order.
    add({"a", "b", "c"});
    const auto queue = store_->get_queue();
    ASSERT_TRUE(queue);
    ASSERT_EQ(queue->size(), 3u);
    EXPECT_EQ((*queue)[0].video_id, "c");
    EXPECT_EQ((*queue)[2].video_id, "a");
    EXPECT_EQ(raw()[0].video_id, "a");
}

TEST_F(QueueTest, AddIgnoresAVideoThatIsQueuedInAnyStatus) {
    // Adding an id already present in any status is a no-op. The bytes and the inode stay the
    // same, so the file is not rewritten.
    ASSERT_TRUE(store_->save_queue({item("done", QueueItemStatus::Completed), item("bad", QueueItemStatus::Failed)}));
    const auto before = read();
    const auto node = inode();
    ASSERT_TRUE(store_->add_to_queue(item("done")));
    ASSERT_TRUE(store_->add_to_queue(item("bad")));
    EXPECT_EQ(read(), before);
    EXPECT_EQ(inode(), node);
}

TEST_F(QueueTest, RemoveDropsEveryEntryOfTheVideoAndAlwaysRewrites) {
    // Remove writes even when the file is missing, producing "[]". It also writes when the id is
    // absent, which gives a new inode.
    ASSERT_TRUE(store_->remove_from_queue("x"));
    EXPECT_EQ(read(), "[]");

    ASSERT_TRUE(store_->save_queue({item("a"), item("b"), item("a")}));
    const auto node = inode();
    ASSERT_TRUE(store_->remove_from_queue("zzz"));
    EXPECT_NE(inode(), node);
    EXPECT_EQ(raw().size(), 3u);

    ASSERT_TRUE(store_->remove_from_queue("a"));
    const auto left = raw();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].video_id, "b");
}

TEST_F(QueueTest, UpdateChangesOnlyTheFirstEntryAndWritesNothingWithoutOne) {
    // With no file and nothing to update, no file is created. A later update for an absent id
    // leaves the inode alone, and only the first of two "a" entries changes.
    ASSERT_TRUE(store_->update_queue_item("a", QueueStart{}));
    EXPECT_FALSE(fs::exists(store_->path()));

    ASSERT_TRUE(store_->save_queue({item("a"), item("a")}));
    const auto node = inode();
    ASSERT_TRUE(store_->update_queue_item("other", QueueStart{}));
    EXPECT_EQ(inode(), node);

    ASSERT_TRUE(store_->update_queue_item("a", QueueStart{}));
    const auto items = raw();
    EXPECT_EQ(items[0].status, QueueItemStatus::Downloading);
    EXPECT_EQ(items[0].progress, "Starting download...");
    EXPECT_EQ(items[1].status, QueueItemStatus::Queued);
}

TEST_F(QueueTest, TheThreeChangesSetStatusProgressAndError) {
    // "kept" starts as Downloading with an old error, to show what a successful finish does to an
    // existing error text.
    auto failed_before = item("kept", QueueItemStatus::Downloading);
    failed_before.error = "an old error";
    ASSERT_TRUE(store_->save_queue({item("ok"), item("bad"), failed_before}));

    ASSERT_TRUE(store_->update_queue_item("ok", QueueStart{}));
    // The output line goes through clean_progress_line, so the tag and the spaces after it are
    // dropped from the stored progress.
    ASSERT_TRUE(store_->update_queue_item("ok", QueueOutputLine{"[download]  50.0% of 1MiB"}));
    EXPECT_EQ(raw()[0].progress, "50.0% of 1MiB");
    EXPECT_EQ(raw()[0].status, QueueItemStatus::Downloading);
    ASSERT_TRUE(store_->update_queue_item("ok", QueueFinish{}));
    ASSERT_TRUE(store_->update_queue_item("bad", QueueFinish{"ERROR: unavailable"}));
    ASSERT_TRUE(store_->update_queue_item("kept", QueueFinish{}));

    const auto items = raw();
    EXPECT_EQ(items[0].status, QueueItemStatus::Completed);
    EXPECT_EQ(items[0].progress, "Completed");
    EXPECT_FALSE(items[0].error);
    EXPECT_EQ(items[1].status, QueueItemStatus::Failed);
    EXPECT_EQ(items[1].progress, "Failed");
    EXPECT_EQ(items[1].error, "ERROR: unavailable");
    // Success leaves an earlier error text alone.
    EXPECT_EQ(items[2].error, "an old error");
}

TEST_F(QueueTest, EntryChangesWriteWhatAChangeOfTheWholeListWrites) {
    // The entry changes read views of the file's texts rather than records, and a
    // file as the store writes it has only its changed entry rewritten. Either way
    // the result must match a change made through the records, byte for byte: on
    // files as written, with every escape the writer makes; on near copies of them
    // that only a reader takes (other escapes, layout, order, unknown members); and
    // on a hand-edited file with both record forms.
    std::vector<QueueItem> entries = {
        item("a"),
        {"b", "https://x/watch?v=b", "Say \"hi\" \\ \n\t\x01\x1f\x7f é 🎬", "c", "Channel", QueueItemStatus::Downloading,
         "[download] 5%", std::string("old \"error\""), std::string("137+140")},
        item("b", QueueItemStatus::Failed),  // a hand-edited second entry of one video
        item("d", QueueItemStatus::Completed),
    };
    // The store's own pretty layout of these entries is the byte-exact reference from which every
    // variant below is derived.
    const std::string written = to_pretty_json(entries);
    // Replaces only the first occurrence of `from`. If `from` is missing, a test failure is
    // recorded and the text is returned unchanged.
    auto edited = [&](std::string from, std::string to) {
        std::string text = written;
        const auto at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        if (at != std::string::npos) text.replace(at, from.size(), to);
        return text;
    };
    const std::pair<std::string, std::string> files[] = {
        {"as written", written},
        {"with white space around it", "\u3000\n" + written + "\n"},
        {"an escaped solidus", edited("x/watch?v=b", R"(x\/watch?v=b)")},
        {"a long escape for a short one", edited(R"(\n\t)", R"(\u000a\t)")},
        {"upper-case hex", edited(R"(\u001f)", R"(\u001F)")},
        {"tabs for spaces", edited("    \"video_id\": \"b\"", "\t\"video_id\": \"b\"")},
        {"an unknown member", edited("\"format_id\": \"137+140\"", "\"format_id\": \"137+140\",\n    \"extra\": [1]")},
        {"keys in another order",
         edited("\"channel_id\": \"c\",\n    \"channel_name\": \"Channel\",\n    \"status\": \"Completed\"",
                "\"channel_name\": \"Channel\",\n    \"channel_id\": \"c\",\n    \"status\": \"Completed\"")},
        {"a unit-object status", edited("\"status\": \"Failed\"", "\"status\": {\"Failed\": null}")},
        {"hand-edited",
         "\u3000" R"([{"video_id":"a","video_url":"u\/1","video_title":"Say \"hi\"\n\u00e9","channel_id":"c",)"
         R"("channel_name":"n","status":{"Queued":null},"progress":"Queued","extra":[1,{"x":null}]},)"
         R"(["b","u","t\t","c","n","Downloading","p","old \"error\"",null]])" "\n"},
    };
    // Each change is tried on every file, including one for an id that no entry has, where nothing
    // may be written.
    const std::pair<std::string, QueueChange> changes[] = {
        {"a", QueueStart{}},
        {"b", QueueOutputLine{"[download] 1% \"quoted\" \x02 é"}},
        {"b", QueueFinish{"boom \\ \"x\""}},
        {"a", QueueFinish{}},
        {"d", QueueOutputLine{"last entry"}},
        {"missing", QueueOutputLine{"nothing to change"}},
    };
    // A model of the three changes applied to a record, matching the behaviour checked in
    // TheThreeChangesSetStatusProgressAndError.
    auto apply = [](QueueItem& item, const QueueChange& change) {
        if (std::holds_alternative<QueueStart>(change)) {
            item.status = QueueItemStatus::Downloading;
            item.progress = "Starting download...";
        } else if (const auto* line = std::get_if<QueueOutputLine>(&change)) {
            item.progress = clean_progress_line(line->line);
        } else if (const auto& finish = std::get<QueueFinish>(change); finish.error) {
            item.status = QueueItemStatus::Failed;
            item.progress = "Failed";
            item.error = finish.error;
        } else {
            item.status = QueueItemStatus::Completed;
            item.progress = "Completed";
        }
    };
    // Every file is paired with every change, through both update_queue_item and
    // update_served_item. Each run restores the file first, makes the change, and keeps the
    // resulting bytes for comparison.
    for (const auto& [what, file] : files) {
        for (const auto& [id, change] : changes) {
            for (const bool served : {false, true}) {
                SCOPED_TRACE(what + ", " + id + (served ? ", served" : ""));
                write(file);
                ASSERT_TRUE(served ? store_->update_served_item(id, change) : store_->update_queue_item(id, change));
                const auto fast = read();

                write(file);
                bool changed = false;
                ASSERT_TRUE(store_->change_queue([&](std::vector<QueueItem>& items) {
                    // update_queue_item reaches the first entry of the id. For the served form the
                    // loop below keeps the last entry of the id whose status is Queued for a start
                    // or Downloading otherwise.
                    auto it = std::ranges::find(items, id, &QueueItem::video_id);
                    if (served) {
                        const auto wanted = std::holds_alternative<QueueStart>(change) ? QueueItemStatus::Queued
                                                                                      : QueueItemStatus::Downloading;
                        it = items.end();
                        for (auto k = items.begin(); k != items.end(); ++k)
                            if (k->video_id == id && k->status == wanted) it = k;
                    }
                    if (it == items.end()) return false;
                    apply(*it, change);
                    // Returning true tells change_queue to write. When false is returned, the fast
                    // path must also have left the file byte for byte as it was.
                    return changed = true;
                }));
                EXPECT_EQ(fast, read());
                if (!changed) {
                    EXPECT_EQ(fast, file) << "nothing to change, nothing written";
                }
            }
        }
    }
    // One byte that no reader takes, anywhere in a file as written: no queue, no change.
    for (const std::string& damaged : {edited("Title a", "Title\ta"), edited("\"Queued\"", "\"Queue\""),
                                      edited("\"format_id\": null", "\"format_id\": nul"), written + ",",
                                      edited("é", "\xC3")}) {
        write(damaged);
        (void)store_->update_served_item("b", QueueOutputLine{"x"});
        EXPECT_EQ(read(), damaged);
    }
}

TEST_F(QueueTest, ServesTheNewestQueuedEntryAndReportsDownloads) {
    // Entries are served newest first, and is_downloading is true while any entry is Downloading.
    // After C finishes, B fails and A starts, no entry is Queued, yet A still counts as
    // downloading.
    add({"A", "B", "C"});
    auto next = store_->get_next_queued();
    ASSERT_TRUE(next && *next);
    EXPECT_EQ((*next)->video_id, "C");
    EXPECT_EQ(store_->is_downloading(), false);

    ASSERT_TRUE(store_->update_queue_item("C", QueueStart{}));
    next = store_->get_next_queued();
    ASSERT_TRUE(next && *next);
    EXPECT_EQ((*next)->video_id, "B");
    EXPECT_EQ(store_->is_downloading(), true);

    ASSERT_TRUE(store_->update_queue_item("C", QueueFinish{}));
    ASSERT_TRUE(store_->update_queue_item("B", QueueFinish{"x"}));
    ASSERT_TRUE(store_->update_queue_item("A", QueueStart{}));
    next = store_->get_next_queued();
    ASSERT_TRUE(next);
    EXPECT_FALSE(*next);
    EXPECT_EQ(store_->is_downloading(), true);
}

// The worker's changes reach the entry it serves: the newest Queued entry of the
// video for the start, its newest Downloading one for a line and the finish, so a
// duplicate entry or one added again after a removal is never changed in its place.
TEST_F(QueueTest, ServedChangesReachTheServedEntryOnly) {
    using S = QueueItemStatus;
    // Each case gives the statuses of the "dup" entries in file order, one change, and the
    // statuses expected afterwards. An "other" entry always follows and must stay unchanged.
    const struct {
        const char* name;
        std::vector<S> before;
        QueueChange change;
        std::vector<S> after;
    } cases[] = {
        {"start of two Queued: the newest", {S::Queued, S::Queued}, QueueStart{}, {S::Queued, S::Downloading}},
        {"finish of the Downloading one", {S::Queued, S::Downloading}, QueueFinish{}, {S::Queued, S::Completed}},
        {"failure of the Downloading one", {S::Downloading, S::Queued}, QueueFinish{"x"}, {S::Failed, S::Queued}},
        // Removed while running and added again: the old download's end leaves the new entry be.
        {"finish without a Downloading entry", {S::Queued}, QueueFinish{"x"}, {S::Queued}},
        {"line without a Downloading entry", {S::Completed, S::Queued}, QueueOutputLine{"[download] 5%"},
         {S::Completed, S::Queued}},
        {"start without a Queued entry", {S::Completed, S::Failed}, QueueStart{}, {S::Completed, S::Failed}},
    };
    for (const auto& c : cases) {
        std::vector<QueueItem> items;
        for (S status : c.before) items.push_back(item("dup", status));
        items.push_back(item("other"));
        ASSERT_TRUE(store_->save_queue(items));
        const auto node = inode();
        ASSERT_TRUE(store_->update_served_item("dup", c.change)) << c.name;
        const auto now = raw();
        ASSERT_EQ(now.size(), c.after.size() + 1) << c.name;
        for (std::size_t i = 0; i < c.after.size(); ++i) EXPECT_EQ(now[i].status, c.after[i]) << c.name << " " << i;
        EXPECT_EQ(now.back(), item("other")) << c.name;
        if (c.before == c.after) {
            // When the statuses are unchanged, the inode must be too, showing that the file was
            // not replaced.
            EXPECT_EQ(inode(), node) << c.name << ": nothing to change, nothing written";
        }
    }
    // The whole round of one served entry, lines included, on the entry started.
    ASSERT_TRUE(store_->save_queue({item("dup"), item("dup")}));
    ASSERT_TRUE(store_->update_served_item("dup", QueueStart{}));
    ASSERT_TRUE(store_->update_served_item("dup", QueueOutputLine{"[download]  50.0%"}));
    auto now = raw();
    EXPECT_EQ(now[0], item("dup"));
    EXPECT_EQ(now[1].progress, "50.0%");
    ASSERT_TRUE(store_->update_served_item("dup", QueueFinish{}));
    now = raw();
    EXPECT_EQ(now[0], item("dup"));
    EXPECT_EQ(now[1].status, S::Completed);
}

// A progress line rewrites the file from what the line before it wrote, unless the
// file has changed since: whoever changed it, and however, the next line keeps
// that change. Each case changes the file between two lines of a download.
TEST_F(QueueTest, ProgressLinesKeepEveryChangeMadeToTheFileInBetween) {
    using S = QueueItemStatus;
    // Only "run" is Downloading, so every served line goes to index 2.
    const std::vector<QueueItem> start = {item("a", S::Completed), item("b", S::Failed), item("run", S::Downloading)};
    auto line = [&](std::vector<QueueItem> items, std::string progress) {
        items[2].progress = std::move(progress);  // "run"
        return items;
    };
    // The file's text with one title changed in place; the same size when `to` is as long as `from`.
    auto edit_in_place = [&](std::string_view from, std::string_view to) {
        std::string text = read();
        const auto at = text.find(from);
        ASSERT_NE(at, std::string::npos);
        text.replace(at, from.size(), to);
        std::fstream out(store_->path(), std::ios::in | std::ios::out | std::ios::binary);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        out.close();
        if (to.size() < from.size()) fs::resize_file(store_->path(), text.size());
    };
    auto modified_at = [&] {
        struct stat st{};
        ::stat(store_->path().c_str(), &st);
        return st;
    };
    // UTIME_OMIT leaves the access time unchanged, so only the modification time is set.
    auto set_modified = [&](const timespec& when) {
        const timespec times[2] = {{0, UTIME_OMIT}, when};
        ASSERT_EQ(::utimensat(AT_FDCWD, store_->path().c_str(), times, 0), 0);
    };
    auto added = [&](QueueItem entry) {
        auto items = line(start, "1%");
        items.push_back(std::move(entry));
        return items;
    };
    auto retitled = [&](std::vector<QueueItem> items, std::string title) {
        items[1].video_title = std::move(title);
        return items;
    };
    const struct {
        const char* name;
        std::function<void()> change;
        std::optional<std::vector<QueueItem>> after;  // none: no file
    } cases[] = {
        {"another store of the file adds an entry",
         [&] { ASSERT_TRUE(QueueStore::create_in(dir_).value()->add_to_queue(item("x"))); },
         added(item("x"))},
        {"another process adds an entry",
         [&] {
             // The child opens its own store and leaves through _exit, so the parent's test state
             // and exit handlers do not run in it. Its exit code carries whether the add
             // succeeded.
             const pid_t child = ::fork();
             ASSERT_GE(child, 0);
             if (child == 0) {
                 auto other = QueueStore::create_in(dir_);
                 ::_exit(other && (*other)->add_to_queue(item("y")) ? 0 : 1);
             }
             int status = 0;
             ASSERT_EQ(::waitpid(child, &status, 0), child);
             ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
         },
         added(item("y"))},
        {"an editor replaces it in its own layout",
         [&] {
             const auto edited = retitled(line(start, "1%"), "Edited");
             const fs::path saved = dir_ / "saved.tmp";
             // A compact dump in a layout other than the store's pretty one. The rename then puts
             // a new file, with a new inode, in the queue file's place.
             std::ofstream(saved, std::ios::binary) << nlohmann::ordered_json(edited).dump();
             fs::rename(saved, store_->path());
         },
         retitled(line(start, "1%"), "Edited")},
        {"an edit in place that changes its size", [&] { edit_in_place("Title b", "Title bee"); },
         retitled(line(start, "1%"), "Title bee")},
        {"an edit in place of the same size, its time set back",
         [&] {
             // The size is unchanged and the modification time is moved 10 seconds back, so only
             // the content and the change time show the edit.
             auto before = modified_at().st_mtim;
             edit_in_place("Title b", "Title c");
             before.tv_sec -= 10;
             set_modified(before);
         },
         retitled(line(start, "1%"), "Title c")},
        {"an edit in place of the same size and modification time",
         [&] {
             const auto before = modified_at();
             // Once the clock has left the file's change time, no change can keep it.
             for (timespec now{}; ::clock_gettime(CLOCK_REALTIME_COARSE, &now) == 0 &&
                                  std::pair(now.tv_sec, now.tv_nsec) <=
                                      std::pair(before.st_ctim.tv_sec, before.st_ctim.tv_nsec);)
                 std::this_thread::yield();
             // The size and the modification time are restored to their earlier values. After the
             // wait above, the change time is the only file attribute that differs.
             edit_in_place("Title b", "Title d");
             set_modified(before.st_mtim);
             ASSERT_EQ(modified_at().st_size, before.st_size);
         },
         retitled(line(start, "1%"), "Title d")},
        {"removed", [&] { fs::remove(store_->path()); }, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(store_->save_queue(start));
        // This line is what the next line rewrites from, unless the change in between shows.
        ASSERT_TRUE(store_->update_served_item("run", QueueOutputLine{"[download] 1%"}));
        c.change();
        ASSERT_TRUE(store_->update_served_item("run", QueueOutputLine{"[download] 2%"}));
        if (!c.after) {
            EXPECT_FALSE(fs::exists(store_->path())) << "a line brought the file back";
            continue;
        }
        // As JSON, to show a failure readably.
        EXPECT_EQ(to_pretty_json(raw()), to_pretty_json(line(*c.after, "2%")));
        // And the lines after it go on from the file as it now is.
        ASSERT_TRUE(store_->update_served_item("run", QueueOutputLine{"[download] 3%"}));
        EXPECT_EQ(to_pretty_json(raw()), to_pretty_json(line(*c.after, "3%")));
    }
}

TEST_F(QueueTest, OneHolderOfTheQueueLockAtATime) {
    // try_take gives an error, an empty optional when the lock is held elsewhere, or the lock. The
    // lock lives in a queue.lock file in the folder.
    auto first = QueueLock::try_take(dir_);
    ASSERT_TRUE(first && *first) << (first ? "held" : first.error().message);
    EXPECT_TRUE(fs::exists(dir_ / "queue.lock"));
    auto second = QueueLock::try_take(dir_);
    ASSERT_TRUE(second) << second.error().message;
    EXPECT_FALSE(*second) << "a second holder while the first holds it";
    // Another process is refused too (flock locks belong to the open file).
    const std::string probe = "flock -n '" + (dir_ / "queue.lock").string() + "' true";
    // `flock -n` exits non-zero when it cannot take the lock at once. Resetting the optional
    // releases the lock, and the probe then succeeds.
    EXPECT_NE(std::system(probe.c_str()), 0);
    first->reset();
    EXPECT_EQ(std::system(probe.c_str()), 0);
    auto again = QueueLock::try_take(dir_);
    EXPECT_TRUE(again && *again) << "released with its holder";
}

// What another process makes of the lock: only a holder refuses it; a lock that
// cannot be had at all is a failure with its reason, which tells of no holder.
TEST_F(QueueTest, TheQueueLockIsRefusedOnlyByAHolder) {
    // The helper program prints one line saying what it got, such as "taken", "held" or "failed: "
    // with a reason, and exits 0.
    const std::string tool = std::string(TRELVO_TEST_TOOLS_DIR) + "/store_writer";
    ASSERT_TRUE(fs::exists(tool)) << tool;
    // Running as root ignores the write permissions set in some rows. Those rows then run the tool
    // as uid and gid 65534 through setpriv, or are skipped when setpriv is absent.
    const bool root = ::geteuid() == 0;
    const bool can_be_nobody = fs::exists("/usr/bin/setpriv");
    // Root writes anywhere: rows about permissions run the attempt as nobody.
    fs::permissions(dir_, fs::perms(0755));
    // Keeps a lock taken in this process alive while the tool runs, and is reset after each row.
    std::optional<QueueLock> held;
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> prepare;
        bool as_other_user;
        std::string expected;
        // What must hold of the folder afterwards, beside the answer.
        std::function<bool(const fs::path&)> after = [](const fs::path&) { return true; };
    };
    const Case cases[] = {
        {"a free lock", [](const fs::path&) {}, false, "taken"},
        {"a lock that this process holds",
         [&](const fs::path& folder) {
             auto taken = QueueLock::try_take(folder);
             ASSERT_TRUE(taken && *taken);
             held = std::move(*taken);
         },
         false, "held"},
        // The data folder's own lock stands in for a queue.lock that cannot be had.
        {"a folder named queue.lock", [](const fs::path& folder) { fs::create_directory(folder / "queue.lock"); },
         false, "taken"},
        {"a folder named queue.lock, the data folder locked by another copy",
         [&](const fs::path& folder) {
             fs::create_directory(folder / "queue.lock");
             auto taken = QueueLock::try_take(folder);
             ASSERT_TRUE(taken && *taken);
             held = std::move(*taken);
         },
         false, "held"},
        {"a data folder that the user may not write",
         [](const fs::path& folder) { fs::permissions(folder, fs::perms(0555)); }, true, "taken"},
        {"another user's lock file in it",
         [](const fs::path& folder) {
             std::ofstream(folder / "queue.lock").put('\n');
             fs::permissions(folder / "queue.lock", fs::perms(0444));
             fs::permissions(folder, fs::perms(0555));
         },
         true, "taken"},
        {"a missing data folder", [](const fs::path& folder) { fs::remove(folder); }, false,
         "failed: No such file or directory"},
        // A link is no lock file: nothing is made where it leads.
        {"a dangling link named queue.lock",
         [](const fs::path& folder) { fs::create_symlink(folder / "made", folder / "queue.lock"); }, false, "taken",
         [](const fs::path& folder) { return !fs::exists(folder / "made") && fs::is_symlink(folder / "queue.lock"); }},
    };
    int row = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row has its own folder, so one row's lock file, links or permissions cannot affect
        // the next.
        const fs::path folder = dir_ / ("row" + std::to_string(row++));
        fs::create_directory(folder);
        fs::permissions(folder, fs::perms(0755));
        c.prepare(folder);
        if (c.as_other_user && root && !can_be_nobody) continue;  // needs setpriv to leave root
        const std::string user = c.as_other_user && root ? "/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups " : "";
        const std::string command = user + "'" + tool + "' --take-queue-lock '" + folder.string() + "'";
        FILE* child = ::popen(command.c_str(), "r");
        ASSERT_NE(child, nullptr);
        std::string said;
        char buffer[256];
        while (std::fgets(buffer, sizeof buffer, child)) said += buffer;
        EXPECT_EQ(::pclose(child), 0) << command;
        EXPECT_EQ(said, c.expected + "\n") << command;
        EXPECT_TRUE(c.after(folder));
        held.reset();
        std::error_code ec;
        // Permissions are restored so that TearDown's remove_all can delete the row folder. The
        // folder may already be gone, as in the missing-folder row.
        if (fs::exists(folder, ec)) fs::permissions(folder, fs::perms(0755), ec);
    }
}

TEST(CleanProgressLine, RemovesEveryTagAndTrimsOnlyWhenTagged) {
    // "[download]" is removed wherever it appears, and the result is trimmed only when a tag was
    // removed. Other bracketed tags stay. In "[download[download]]" only the inner tag is removed,
    // leaving "[download]".
    const std::pair<std::string, std::string> cases[] = {
        {"[download]  50%", "50%"},
        {"a [download] b", "a  b"},
        {"[download] x [download]", "x"},
        {"  no tag  ", "  no tag  "},
        {"\u3000[download] 12%\u00A0", "12%"},
        {"[download]", ""},
        {"[Merger] Merging formats", "[Merger] Merging formats"},
        {"[download[download]]", "[download]"},
    };
    for (const auto& [line, expected] : cases) {
        SCOPED_TRACE(line);
        EXPECT_EQ(clean_progress_line(line), expected);
    }
}

TEST(TrimUnicodeWhitespace, StopsAtTheFirstOtherCharacterAndLeavesInvalidBytes) {
    // Unicode line and paragraph separators and other white space are trimmed. An invalid byte and
    // a zero-width space count as content and stop the trim.
    EXPECT_EQ(trim_unicode_whitespace("\u2028 \t x y \u205F\r\n"), "x y");
    EXPECT_EQ(trim_unicode_whitespace("\xff "), "\xff");
    EXPECT_EQ(trim_unicode_whitespace(" \u200B "), "\u200B");  // zero-width space is not white space
    EXPECT_EQ(trim_unicode_whitespace(""), "");
}

std::string id_of(int thread) { return fmt::format("v{}", thread); }

TEST_F(QueueTest, ConcurrentOutputLinesAndAddsAllLand) {
    // Each of the 16 threads updates its own entry 50 times and adds 50 new entries. The file must
    // end with 16 + 800 entries, and each original entry must hold its last line, "49".
    constexpr int kThreads = 16;
    constexpr int kLines = 50;
    std::vector<QueueItem> start;
    for (int t = 0; t < kThreads; ++t) start.push_back(item(id_of(t), QueueItemStatus::Downloading));
    ASSERT_TRUE(store_->save_queue(start));

    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const std::string id = id_of(t);
            for (int i = 0; i < kLines; ++i) {
                if (!store_->update_queue_item(id, QueueOutputLine{"[download] " + std::to_string(i)})) ++failures;
                if (!store_->add_to_queue(item(id + "-" + std::to_string(i)))) ++failures;
            }
        });
    }
    for (auto& t : threads) t.join();

    EXPECT_EQ(failures, 0);
    const auto items = raw();
    ASSERT_EQ(items.size(), static_cast<std::size_t>(kThreads + kThreads * kLines));
    // Adds go to the end of the file, so the first 16 entries are still the originals, in their
    // original order.
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(items[t].progress, std::to_string(kLines - 1));
}

}  // namespace
}  // namespace trelvo_lib
