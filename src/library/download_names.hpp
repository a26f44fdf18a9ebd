#pragma once
// The names a download is given on disk: its folder and the stem of its file.
//
// Linux file systems allow 255 bytes per name, and a normalised title has no limit.
// The longest name formed from a stem is the stem, a clash suffix " (N)", yt-dlp's
// format suffix (".f137", ".f251-drc"), the extension (".webm"), and yt-dlp's
// partial-file suffix (".part", ".ytdl", ".part-Frag123"): up to about 40 bytes
// beyond the stem. Stems are cut to 200 bytes, which leaves room for all of them.
#include <cstddef>
#include <string>
#include <string_view>

namespace trelvo_lib {

inline constexpr std::size_t kDownloadStemBudget = 200;

// `text` cut to at most `budget` bytes at a UTF-8 character boundary, without the
// spaces the cut may leave at its end.
std::string cut_at_character(std::string_view text, std::size_t budget = kDownloadStemBudget);

// The file stem for a video: its normalised title within the budget; the normalised
// video identifier when the title normalises to nothing (never a hidden ".mp4").
std::string download_base_name(std::string_view title, std::string_view video_id);

// The folder for a channel or playlist name: normalised, within the budget. Empty
// when the name normalises to nothing: the files then go into the download directory.
std::string download_folder_name(std::string_view name);

}  // namespace trelvo_lib
