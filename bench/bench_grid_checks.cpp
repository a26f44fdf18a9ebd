// The video grid's downloaded-state pass over 10,000 videos as the page sends it:
// the ids in slices of 2,500 as many-call messages of is_video_downloaded, all at
// once, then get_download_path for the videos reported downloaded; parsed, run and
// answered by the core in this process. Beside it, taking turns, its floor: the same
// message texts parsed, a look-up in an in-memory map per id and a stat() per
// recorded video, for each of the two commands, and the answers written.
// With 0, 1,000 and 10,000 recorded downloads (a row in the file map and a record
// each, every file present). The figures are the process's CPU time over one pass,
// the core's threads included and the page's side (writing the messages, reading the
// answers) left out, and the ratio of the medians; a floor above the pass is a fault
// of the bench, said so in the label.
#include "json/json_record.hpp"
#include "library/downloads.hpp"
#include "library/file_mapping.hpp"
#include "offline_app.hpp"

#include <wvshell/message.hpp>

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <future>
#include <unordered_map>

namespace {

namespace fs = std::filesystem;
using wvshell::Json;

constexpr int kVideos = 10000;
constexpr int kSlice = 2500;  // the page's slice of a many-call message

std::string video_id(int i) {
    char id[16];
    std::snprintf(id, sizeof id, "v%010d", i);
    return id;
}

double cpu_ms(clockid_t clock = CLOCK_PROCESS_CPUTIME_ID) {
    timespec t{};
    clock_gettime(clock, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

// The page's share of a pass, which runs on this thread: writing the messages and
// reading the answers. Left out of the core's time.
double page_ms = 0;
struct PageWork {
    double start = cpu_ms(CLOCK_THREAD_CPUTIME_ID);
    ~PageWork() { page_ms += cpu_ms(CLOCK_THREAD_CPUTIME_ID) - start; }
};

// `count` of the grid's videos, spread over it, are downloaded, each
// with a file, a record and a row, as a finished download leaves them.
std::unordered_map<std::string, std::string> make_downloads(const fs::path& data, int count) {
    std::unordered_map<std::string, std::string> paths;
    const fs::path folder = data / "videos";
    fs::create_directories(folder);
    trelvo_lib::DownloadMap records;
    for (int i = 0; i < count; ++i) {
        const std::string id = video_id(i * (kVideos / std::max(count, 1)));
        const std::string file = (folder / (id + ".mp4")).string();
        std::ofstream(file) << "x";
        records[id] = {id, "channel", file, "2024-01-01T00:00:00+00:00"};
        paths[id] = file;
    }
    auto store = trelvo_lib::DownloadsStore::create_in(data);
    (void)(*store)->save_downloads(records);
    // The rows in one transaction: one commit each would take minutes to set up.
    (void)trelvo_lib::FileMapping::create_in(data);
    sqlite3* db = nullptr;
    sqlite3_open((data / "file_mapping.db").c_str(), &db);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO file_mapping (video_id, normalized_filename, original_filename, file_path, "
                       "created_at) VALUES (?1, ?1, ?1, ?2, '2024-01-01T00:00:00+00:00')",
                       -1, &insert, nullptr);
    for (const auto& [id, file] : paths) {
        sqlite3_bind_text(insert, 1, id.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 2, file.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_step(insert);
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    return paths;
}

std::string each_text(const char* cmd, const std::vector<std::string>& ids, size_t from, size_t to) {
    std::string text = R"({"id":1,"cmd":")" + std::string(cmd) + R"(","each":[)";
    for (size_t i = from; i < to; ++i) text += (i > from ? "," : "") + std::string(R"({"videoId":")") + ids[i] + "\"}";
    return text + "]}";
}

// Sends the calls in slices, all at once, and gives each slice's answer once all are in.
std::vector<Json> ask_each(const wvshell::AppHandle& app, const char* cmd, const std::vector<std::string>& ids) {
    std::vector<std::string> texts;
    {
        PageWork page;
        for (size_t from = 0; from < ids.size(); from += kSlice)
            texts.push_back(each_text(cmd, ids, from, std::min(ids.size(), from + kSlice)));
    }
    std::vector<std::promise<std::string>> done(texts.size());
    std::vector<std::future<std::string>> answers_in;
    for (auto& d : done) answers_in.push_back(d.get_future());
    for (size_t i = 0; i < texts.size(); ++i) {
        auto message = wvshell::parse_page_message(texts[i]);
        wvshell::invoke_message(app, std::move(*message), {true, "main"},
                                wvshell::Reply([&done, i](bool, std::string body) { done[i].set_value(std::move(body)); }));
    }
    std::vector<std::string> texts_back;
    for (auto& d : answers_in) texts_back.push_back(d.get());
    PageWork page;
    std::vector<Json> answers;
    for (auto& text : texts_back) answers.push_back(Json::parse(text));
    return answers;
}

// One pass as the grid makes it; the number of videos found downloaded with a path.
size_t pass(const wvshell::AppHandle& app, const std::vector<std::string>& ids) {
    std::vector<std::string> downloaded;
    const auto answers = ask_each(app, "is_video_downloaded", ids);
    {
        PageWork page;
        size_t at = 0;
        for (const auto& answer : answers)
            for (const auto& result : answer["results"]) {
                if (result == true) downloaded.push_back(ids[at]);
                ++at;
            }
    }
    const auto paths = ask_each(app, "get_download_path", downloaded);
    PageWork page;
    size_t with_path = 0;
    for (const auto& answer : paths)
        for (const auto& result : answer["results"]) with_path += result.is_string();
    return with_path;
}

// The least a core can do with one message: parse it, answer each call's id from
// `answer`, and write the answers out. The parse is the project's own pull reader
// (no tree, strings viewed in the text), the least of the parsers at hand, and
// checks the whole message as any core must before it answers a call of it. Empty
// for a message it does not take.
template <class Answer>
std::string parse_and_answer(const std::string& text, Answer answer) {
    using Next = trelvo_lib::JsonReader::Next;
    trelvo_lib::JsonReader r(text);
    std::string out = R"({"id":1,"results":[)";
    if (r.peek() != '{') return {};
    r.consume();
    bool first = true;
    std::string_view key;
    for (Next next; (next = r.next_key(first, key)) != Next::End;) {
        if (next == Next::Error || !r.colon()) return {};
        if (key != "each") {
            if (!r.skip_value()) return {};
            continue;
        }
        if (r.peek() != '[') return {};
        r.consume();
        bool first_call = true;
        for (Next call; (call = r.next_element(first_call)) != Next::End;) {
            if (call == Next::Error || r.peek() != '{') return {};
            r.consume();
            bool first_arg = true;
            std::string_view arg;
            for (Next member; (member = r.next_key(first_arg, arg)) != Next::End;) {
                if (member == Next::Error || !r.colon()) return {};
                if (arg != "videoId") {
                    if (!r.skip_value()) return {};
                    continue;
                }
                std::string_view id;
                if (!r.read_string_view(id, "a string")) return {};
                if (out.back() != '[') out += ',';
                answer(std::string(id), out);
            }
        }
    }
    if (!r.end_document()) return {};
    return out + "]}";
}

struct FloorTexts {
    std::vector<std::string> checks, paths;  // the two commands' messages, as the page sends them
};

FloorTexts floor_texts(const std::unordered_map<std::string, std::string>& paths, const std::vector<std::string>& ids) {
    FloorTexts texts;
    std::vector<std::string> downloaded;
    for (const auto& id : ids)
        if (paths.contains(id)) downloaded.push_back(id);
    for (size_t from = 0; from < ids.size(); from += kSlice)
        texts.checks.push_back(each_text("is_video_downloaded", ids, from, std::min(ids.size(), from + kSlice)));
    for (size_t from = 0; from < downloaded.size(); from += kSlice)
        texts.paths.push_back(each_text("get_download_path", downloaded, from, std::min(downloaded.size(), from + kSlice)));
    return texts;
}

// The number of videos answered with a path.
size_t floor_pass(const std::unordered_map<std::string, std::string>& paths, const FloorTexts& texts) {
    struct stat st {};
    const auto present = [&](const std::string& id) -> const std::string* {
        const auto it = paths.find(id);
        return it != paths.end() && ::stat(it->second.c_str(), &st) == 0 ? &it->second : nullptr;
    };
    size_t bytes = 0, with_path = 0;
    for (const auto& text : texts.checks)
        bytes += parse_and_answer(text, [&](const std::string& id, std::string& out) {
                     out += present(id) ? "true" : "false";
                 }).size();
    for (const auto& text : texts.paths)
        bytes += parse_and_answer(text, [&](const std::string& id, std::string& out) {
                     const auto* file = present(id);
                     if (file) ++with_path;
                     out += file ? '"' + *file + '"' : "null";
                 }).size();
    benchmark::DoNotOptimize(bytes);
    return with_path;
}

double median(std::vector<double> v) {
    std::ranges::sort(v);
    return v[v.size() / 2];
}

void GridPassBesideItsFloor(benchmark::State& state) {
    const int records = static_cast<int>(state.range(0));
    bench_app::OfflineApp f;
    const auto paths = make_downloads(f.data, records);
    if (!f.start()) return state.SkipWithError("no application");
    std::vector<std::string> ids;
    for (int i = 0; i < kVideos; ++i) ids.push_back(video_id(i));
    const auto texts = floor_texts(paths, ids);
    if (pass(*f.app, ids) != static_cast<size_t>(records) || floor_pass(paths, texts) != static_cast<size_t>(records))
        return state.SkipWithError("the pass did not find every download");
    std::vector<double> pass_ms, floor_ms;
    bool floor_first = true;
    auto time_pass = [&] {
        const double start = cpu_ms();
        page_ms = 0;
        benchmark::DoNotOptimize(pass(*f.app, ids));
        pass_ms.push_back(cpu_ms() - start - page_ms);
    };
    auto time_floor = [&] {
        const double start = cpu_ms();
        benchmark::DoNotOptimize(floor_pass(paths, texts));
        floor_ms.push_back(cpu_ms() - start);
    };
    for (auto _ : state) {
        if (floor_first) time_floor(), time_pass();
        else time_pass(), time_floor();
        floor_first = !floor_first;
    }
    state.counters["pass_cpu_ms"] = median(pass_ms);
    state.counters["floor_cpu_ms"] = median(floor_ms);
    state.counters["ratio"] = median(pass_ms) / median(floor_ms);
    if (median(floor_ms) > median(pass_ms)) state.SetLabel("FAULT OF THE BENCH: the floor is above the pass");
}
BENCHMARK(GridPassBesideItsFloor)->Arg(0)->Arg(1000)->Arg(10000)->Iterations(15)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
