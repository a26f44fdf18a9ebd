#pragma once
// Channel, Video and Playlist, the records the library is made of.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json_record.hpp"

namespace trelvo_lib {

struct Channel {
    std::string id;
    std::string title;
    std::string url;
    std::optional<std::string> description;
    std::optional<std::string> image;
    bool operator==(const Channel&) const = default;
};

struct Video {
    std::string id;
    std::string title;
    std::string link;
    std::optional<std::string> description;
    std::optional<std::string> pub_date;
    std::optional<std::string> thumbnail;
    bool operator==(const Video&) const = default;
};

// A video whose texts point into the document it was read from (or into its
// reader), for handing a cached list on without a copy of every field.
struct VideoView {
    std::string_view id;
    std::string_view title;
    std::string_view link;
    std::optional<std::string_view> description;
    std::optional<std::string_view> pub_date;
    std::optional<std::string_view> thumbnail;
};

struct Playlist {
    std::string id;
    std::string title;
    std::string url;
    std::optional<std::string> description;
    std::optional<std::string> thumbnail;
    std::optional<std::uint32_t> video_count;
    bool operator==(const Playlist&) const = default;
};

// JSON form: keys in field order, none as null; one field table per record
// drives all of the functions below.
nlohmann::ordered_json to_json(const Channel& channel);
nlohmann::ordered_json to_json(const Video& video);
nlohmann::ordered_json to_json(const Playlist& playlist);
// The forms nlohmann finds by itself, so lists and maps of records convert too.
void to_json(nlohmann::ordered_json& out, const Channel& channel);
void to_json(nlohmann::ordered_json& out, const Video& video);
void to_json(nlohmann::ordered_json& out, const Playlist& playlist);

// The same form written straight to text (files and command results).
void write_json(JsonOut& out, const Channel& channel);
void write_json(JsonOut& out, const Video& video);
void write_json(JsonOut& out, const VideoView& video);
void write_json(JsonOut& out, const Playlist& playlist);

// Reading one record at the reader's position (object or array form).
bool read_json(JsonReader& reader, Channel& out);
bool read_json(JsonReader& reader, Video& out);
bool read_json(JsonReader& reader, VideoView& out);
bool read_json(JsonReader& reader, Playlist& out);

// One video at `at` of a pretty-written top-level array, when it is in exactly the
// writer's form, with its compact form written at `to` (WrittenRecordLayout).
bool take_written_video(std::string_view text, std::size_t& at, char*& to);

// Whole documents holding a JSON array of records.
Result<std::vector<Channel>> parse_channels(std::string_view text);
Result<std::vector<Video>> parse_videos(std::string_view text);
Result<std::vector<Playlist>> parse_playlists(std::string_view text);

}  // namespace trelvo_lib
