#pragma once
// The names a running download holds from the choice of its clash number until its
// outcome is settled, in this copy of the application and across copies.
#include <sys/stat.h>

#include <compare>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trelvo_lib {

// Whether `name` is one of the names written under `stem`: the stem itself, or the
// stem and a full stop followed by anything (an extension, a format suffix as in
// "B.f137.mp4", a partial-file suffix as in "B.mp4.part").
bool stem_covers(std::string_view stem, std::string_view name);

// The file beside a stem that holds it for one download across copies of the
// application: "B" is held by a lock on "B.trelvo-claim". Only that exact name is
// a claim; it is never a download's output, a piece of one, or a stem of its own.
inline constexpr std::string_view kClaimSuffix = ".trelvo-claim";
bool is_claim_name(std::string_view name);
// Removes a claim file that no download holds (one a killed copy left), and nothing
// else: not a file of that name without a claim's text, not a link; true when removed.
bool remove_left_claim(const std::filesystem::path& path);
// The same for each claim file of the folder; how many were removed.
int remove_left_claims_in(const std::filesystem::path& folder);
// Whether a download, in this copy or another, holds a stem that covers the file's
// name through its claim file: such a file is that download's, no orphan.
bool claimed_by_a_download(const std::filesystem::path& file);

// A folder as the file system knows it, whatever path leads there.
struct FolderId {
    dev_t device = 0;
    ino_t inode = 0;
    auto operator<=>(const FolderId&) const = default;
};
std::optional<FolderId> folder_id_of(const std::filesystem::path& folder);

// The stems one download of this process writes under in its folder.
struct RunningOutput {
    FolderId folder;
    std::vector<std::string> stems;
    bool covers(const FolderId& in, std::string_view name) const;
};

// The names of one download's files, held from the choice of its clash number until
// its outcome is settled: the stem yt-dlp was told, and the name its file is given.
// A download's handle leaves `ActiveDownloads` when yt-dlp ends, but its file is
// named and recorded only after the settle delay; until then no other download may
// take that file, pick its name, or remove it. No two claims hold one stem in one
// folder, in this process or in another: each held stem also holds an exclusive
// lock on its claim file (see `kClaimSuffix`), which the kernel lets go when the
// holder dies, so a killed copy's claim blocks nothing. Released with the object.
class OutputClaim {
public:
    struct Table;
    OutputClaim() = default;
    OutputClaim(OutputClaim&& other) noexcept;
    OutputClaim& operator=(OutputClaim&& other) noexcept;
    ~OutputClaim();

    // Holds `stem` too, unless another download's claim in the folder holds it, or
    // its claim file is locked or is some other file. Where no claim file can be made
    // (a read-only folder), the stem is held in this process only.
    bool add(const std::string& stem);
    void drop(std::string_view stem);
    // Whether a file of this folder named `name` is another download's: a stem of
    // another claim, here or in another copy, covers it more closely than any stem of this one.
    bool others_cover(std::string_view name) const;

    // The claims of one copy's running downloads; each claim is opened on a table.
    static std::shared_ptr<Table> new_table();
    // A claim on names in `folder`, holding none yet.
    static OutputClaim open(const std::shared_ptr<Table>& table, const std::filesystem::path& folder);
    // The names that every claim of the table holds.
    static std::vector<RunningOutput> held(const Table& table);

private:
    struct HeldFile {
        std::string stem;
        int fd;  // locked; the claim file is removed before it is closed
    };
    OutputClaim(std::shared_ptr<Table> table, std::uint64_t id, FolderId folder, std::filesystem::path path);
    void release_files();
    std::shared_ptr<Table> table_;  // none: the folder could not be examined, nothing is held
    std::uint64_t id_ = 0;
    FolderId folder_;
    std::filesystem::path path_;
    std::vector<HeldFile> files_;
};

}  // namespace trelvo_lib
