/*
 * Gives Channel, Video and Playlist their JSON form through one field table per record. Every
 * conversion passes the matching table to the generic record helpers: building a tree, writing
 * text, reading at a reader's position and parsing a whole array document. The Video table is a
 * template, so Video and VideoView share the same keys in the same order. A layout built once from
 * Video's table backs take_written_video.
 */
#include "library/models.hpp"

namespace trelvo_lib {

namespace {

using nlohmann::ordered_json;

// The order of this table is the key order of every written Channel, so reordering it changes the
// output.
constexpr JsonField<Channel> kChannelFields[] = {
    required_field<&Channel::id>("id"),
    required_field<&Channel::title>("title"),
    required_field<&Channel::url>("url"),
    optional_field<&Channel::description>("description"),
    optional_field<&Channel::image>("image"),
};
constexpr JsonShape<Channel> kChannelShape{"Channel", kChannelFields, std::size(kChannelFields)};

// Video and VideoView share their one table.
template <class V>
constexpr JsonField<V> kVideoFields[] = {
    required_field<&V::id>("id"),
    required_field<&V::title>("title"),
    required_field<&V::link>("link"),
    optional_field<&V::description>("description"),
    optional_field<&V::pub_date>("pub_date"),
    optional_field<&V::thumbnail>("thumbnail"),
};
// Both instantiations carry the record name "Video", so Video and VideoView share it.
template <class V>
constexpr JsonShape<V> kVideoShape{"Video", kVideoFields<V>, std::size(kVideoFields<V>)};

const WrittenRecordLayout& written_video_layout() {
    // A function-local static, so the layout is built from Video's table on the first call only,
    // and that initialisation is thread-safe.
    static const WrittenRecordLayout layout(kVideoShape<Video>);
    return layout;
}

constexpr JsonField<Playlist> kPlaylistFields[] = {
    required_field<&Playlist::id>("id"),
    required_field<&Playlist::title>("title"),
    required_field<&Playlist::url>("url"),
    optional_field<&Playlist::description>("description"),
    optional_field<&Playlist::thumbnail>("thumbnail"),
    optional_field<&Playlist::video_count>("video_count"),
};
constexpr JsonShape<Playlist> kPlaylistShape{"Playlist", kPlaylistFields, std::size(kPlaylistFields)};

}  // namespace

ordered_json to_json(const Channel& c) { return record_tree(c, kChannelShape); }
ordered_json to_json(const Video& v) { return record_tree(v, kVideoShape<Video>); }
ordered_json to_json(const Playlist& p) { return record_tree(p, kPlaylistShape); }

void write_json(JsonOut& out, const Channel& c) { write_record(out, c, kChannelShape); }
void write_json(JsonOut& out, const Video& v) { write_record(out, v, kVideoShape<Video>); }
// Uses the VideoView instance of the shared table, so a view is written with the same keys and
// order as the Video it was read as.
void write_json(JsonOut& out, const VideoView& v) { write_record(out, v, kVideoShape<VideoView>); }
void write_json(JsonOut& out, const Playlist& p) { write_record(out, p, kPlaylistShape); }

// Only the layout built from Video's table does the work here.
bool take_written_video(std::string_view text, std::size_t& at, char*& to) {
    return written_video_layout().take_compact(text, at, to);
}

// These are the signatures nlohmann looks up on its own; each one assigns the tree from the
// value-returning form above.
void to_json(ordered_json& out, const Channel& channel) { out = to_json(channel); }
void to_json(ordered_json& out, const Video& video) { out = to_json(video); }
void to_json(ordered_json& out, const Playlist& playlist) { out = to_json(playlist); }

bool read_json(JsonReader& reader, Channel& out) { return read_record(reader, out, kChannelShape); }
bool read_json(JsonReader& reader, Video& out) { return read_record(reader, out, kVideoShape<Video>); }
// VideoView has read and write forms but no tree form.
bool read_json(JsonReader& reader, VideoView& out) { return read_record(reader, out, kVideoShape<VideoView>); }
bool read_json(JsonReader& reader, Playlist& out) { return read_record(reader, out, kPlaylistShape); }

Result<std::vector<Channel>> parse_channels(std::string_view text) {
    return parse_json<std::vector<Channel>>(text);
}

Result<std::vector<Video>> parse_videos(std::string_view text) {
    return parse_json<std::vector<Video>>(text);
}

Result<std::vector<Playlist>> parse_playlists(std::string_view text) {
    return parse_json<std::vector<Playlist>>(text);
}

}  // namespace trelvo_lib
