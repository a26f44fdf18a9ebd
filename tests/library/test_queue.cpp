// The queue store: its lenient read, the three entry changes, the order in which
// entries are served, progress-line cleaning, and concurrent changes.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "library/queue.hpp"

namespace trelvo_lib {
namespace {

namespace fs = std::filesystem;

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
        std::ofstream out(store_->path(), std::ios::binary | std::ios::trunc);
        out << bytes;
    }
    std::string read() const {
        std::ifstream in(store_->path(), std::ios::binary);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }
    ino_t inode() const {
        struct stat st{};
        ::stat(store_->path().c_str(), &st);
        return st.st_ino;
    }
    std::vector<QueueItem> raw() const {
        auto items = store_->get_raw_queue();
        EXPECT_TRUE(items) << items.error().message;
        return items ? *items : std::vector<QueueItem>{};
    }
    void add(const std::vector<std::string>& ids) const {
        for (const auto& id : ids) ASSERT_TRUE(store_->add_to_queue(item(id)));
    }

    static QueueItem item(std::string id, QueueItemStatus status = QueueItemStatus::Queued) {
        return {id, "https://x/watch?v=" + id, "Title " + id, "c", "Channel", status, "Queued", std::nullopt,
                std::nullopt};
    }

    fs::path dir_;
    std::shared_ptr<QueueStore> store_;
};

TEST_F(QueueTest, BlankOrUnparsableFileReadsAsAnEmptyQueue) {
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
    write("\u3000\u00A0\n" + to_pretty_json(std::vector<QueueItem>{item("a")}) + "\u2029\u0085");
    auto queue = store_->get_queue();
    ASSERT_TRUE(queue);
    ASSERT_EQ(queue->size(), 1u);
    EXPECT_EQ((*queue)[0].video_id, "a");
}

TEST_F(QueueTest, FileThatIsNotUtf8IsAnErrorNotAnEmptyQueue) {
    write("[\"\xff\"]");
    auto queue = store_->get_queue();
    ASSERT_FALSE(queue);
    EXPECT_EQ(queue.error().message, "stream did not contain valid UTF-8");
    EXPECT_FALSE(store_->add_to_queue(item("a")));
    EXPECT_EQ(read(), "[\"\xff\"]");
}

TEST_F(QueueTest, DamagedFileIsReplacedByChangesThatWriteAList) {
    write("not json");
    ASSERT_TRUE(store_->update_queue_item("a", QueueStart{}));
    EXPECT_EQ(read(), "not json");
    ASSERT_TRUE(store_->add_to_queue(item("a")));
    ASSERT_EQ(raw().size(), 1u);
}

TEST_F(QueueTest, ListsNewestFirstAndRawInFileOrder) {
    add({"a", "b", "c"});
    const auto queue = store_->get_queue();
    ASSERT_TRUE(queue);
    ASSERT_EQ(queue->size(), 3u);
    EXPECT_EQ((*queue)[0].video_id, "c");
    EXPECT_EQ((*queue)[2].video_id, "a");
    EXPECT_EQ(raw()[0].video_id, "a");
}

TEST_F(QueueTest, AddIgnoresAVideoThatIsQueuedInAnyStatus) {
    ASSERT_TRUE(store_->save_queue({item("done", QueueItemStatus::Completed), item("bad", QueueItemStatus::Failed)}));
    const auto before = read();
    const auto node = inode();
    ASSERT_TRUE(store_->add_to_queue(item("done")));
    ASSERT_TRUE(store_->add_to_queue(item("bad")));
    EXPECT_EQ(read(), before);
    EXPECT_EQ(inode(), node);
}

TEST_F(QueueTest, RemoveDropsEveryEntryOfTheVideoAndAlwaysRewrites) {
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
    auto failed_before = item("kept", QueueItemStatus::Downloading);
    failed_before.error = "an old error";
    ASSERT_TRUE(store_->save_queue({item("ok"), item("bad"), failed_before}));

    ASSERT_TRUE(store_->update_queue_item("ok", QueueStart{}));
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
    // update_queue_item reads views of the file's texts rather than records; its
    // result must match a change made through the records, byte for byte, on a
    // hand-edited file with escapes, unknown members and both record forms.
    const std::string file =
        "\u3000" R"([{"video_id":"a","video_url":"u\/1","video_title":"Say \"hi\"\n\u00e9","channel_id":"c",)"
        R"("channel_name":"n","status":{"Queued":null},"progress":"Queued","extra":[1,{"x":null}]},)"
        R"(["b","u","t\t","c","n","Downloading","p","old \"error\"",null]])" "\n";
    const std::pair<std::string, QueueChange> changes[] = {
        {"a", QueueStart{}},
        {"b", QueueOutputLine{"[download] 1% \"quoted\""}},
        {"b", QueueFinish{"boom \\ \"x\""}},
        {"a", QueueFinish{}},
    };
    for (const auto& [id, change] : changes) {
        write(file);
        ASSERT_TRUE(store_->update_queue_item(id, change));
        const auto fast = read();

        write(file);
        ASSERT_TRUE(store_->change_queue([&](std::vector<QueueItem>& items) {
            auto& item = *std::ranges::find(items, id, &QueueItem::video_id);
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
            return true;
        }));
        EXPECT_EQ(fast, read());
    }
}

TEST_F(QueueTest, ServesTheNewestQueuedEntryAndReportsDownloads) {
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
        if (c.before == c.after) EXPECT_EQ(inode(), node) << c.name << ": nothing to change, nothing written";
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

TEST_F(QueueTest, OneHolderOfTheQueueLockAtATime) {
    auto first = QueueLock::try_take(dir_);
    ASSERT_TRUE(first);
    EXPECT_TRUE(fs::exists(dir_ / "queue.lock"));
    EXPECT_FALSE(QueueLock::try_take(dir_)) << "a second holder while the first holds it";
    // Another process is refused too (flock locks belong to the open file).
    const std::string probe = "flock -n '" + (dir_ / "queue.lock").string() + "' true";
    EXPECT_NE(std::system(probe.c_str()), 0);
    first.reset();
    EXPECT_EQ(std::system(probe.c_str()), 0);
    auto again = QueueLock::try_take(dir_);
    EXPECT_TRUE(again) << "released with its holder";
    EXPECT_FALSE(QueueLock::try_take(dir_ / "missing"));
}

TEST(CleanProgressLine, RemovesEveryTagAndTrimsOnlyWhenTagged) {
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
    EXPECT_EQ(trim_unicode_whitespace("\u2028 \t x y \u205F\r\n"), "x y");
    EXPECT_EQ(trim_unicode_whitespace("\xff "), "\xff");
    EXPECT_EQ(trim_unicode_whitespace(" \u200B "), "\u200B");  // zero-width space is not white space
    EXPECT_EQ(trim_unicode_whitespace(""), "");
}

std::string id_of(int thread) { return fmt::format("v{}", thread); }

TEST_F(QueueTest, ConcurrentOutputLinesAndAddsAllLand) {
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
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(items[t].progress, std::to_string(kLines - 1));
}

}  // namespace
}  // namespace trelvo_lib
