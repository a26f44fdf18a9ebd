#include "library/models.hpp"

namespace trelvo_lib {

namespace {

using nlohmann::ordered_json;

// A field of a text member, required, or of an optional one (null when absent).
template <class T, std::string T::*Member>
constexpr JsonField<T> text_field(std::string_view name) {
    return {name, [](JsonReader& r, T& out) { return r.read_string(out.*Member); }, true,
            [](JsonOut& out, const T& value) { out.text(value.*Member); }};
}

template <class T, std::optional<std::string> T::*Member>
constexpr JsonField<T> optional_text_field(std::string_view name) {
    return {name, [](JsonReader& r, T& out) { return r.read_optional_string(out.*Member); }, false,
            [](JsonOut& out, const T& value) { out.optional_text(value.*Member); }};
}

constexpr JsonField<Channel> kChannelFields[] = {
    text_field<Channel, &Channel::id>("id"),
    text_field<Channel, &Channel::title>("title"),
    text_field<Channel, &Channel::url>("url"),
    optional_text_field<Channel, &Channel::description>("description"),
    optional_text_field<Channel, &Channel::image>("image"),
};
constexpr JsonShape<Channel> kChannelShape{"Channel", kChannelFields, std::size(kChannelFields)};

constexpr JsonField<Video> kVideoFields[] = {
    text_field<Video, &Video::id>("id"),
    text_field<Video, &Video::title>("title"),
    text_field<Video, &Video::link>("link"),
    optional_text_field<Video, &Video::description>("description"),
    optional_text_field<Video, &Video::pub_date>("pub_date"),
    optional_text_field<Video, &Video::thumbnail>("thumbnail"),
};
constexpr JsonShape<Video> kVideoShape{"Video", kVideoFields, std::size(kVideoFields)};

constexpr JsonField<Playlist> kPlaylistFields[] = {
    text_field<Playlist, &Playlist::id>("id"),
    text_field<Playlist, &Playlist::title>("title"),
    text_field<Playlist, &Playlist::url>("url"),
    optional_text_field<Playlist, &Playlist::description>("description"),
    optional_text_field<Playlist, &Playlist::thumbnail>("thumbnail"),
    {"video_count", [](JsonReader& r, Playlist& out) { return r.read_optional_u32(out.video_count); }, false,
     [](JsonOut& out, const Playlist& p) {
         if (p.video_count) out.number(*p.video_count);
         else out.null();
     }},
};
constexpr JsonShape<Playlist> kPlaylistShape{"Playlist", kPlaylistFields, std::size(kPlaylistFields)};

}  // namespace

ordered_json to_json(const Channel& c) {
    ordered_json j = ordered_json::object();
    j["id"] = c.id;
    j["title"] = c.title;
    j["url"] = c.url;
    j["description"] = optional_json(c.description);
    j["image"] = optional_json(c.image);
    return j;
}

ordered_json to_json(const Video& v) {
    ordered_json j = ordered_json::object();
    j["id"] = v.id;
    j["title"] = v.title;
    j["link"] = v.link;
    j["description"] = optional_json(v.description);
    j["pub_date"] = optional_json(v.pub_date);
    j["thumbnail"] = optional_json(v.thumbnail);
    return j;
}

ordered_json to_json(const Playlist& p) {
    ordered_json j = ordered_json::object();
    j["id"] = p.id;
    j["title"] = p.title;
    j["url"] = p.url;
    j["description"] = optional_json(p.description);
    j["thumbnail"] = optional_json(p.thumbnail);
    j["video_count"] = p.video_count ? ordered_json(*p.video_count) : ordered_json(nullptr);
    return j;
}

void write_json(JsonOut& out, const Channel& c) { write_record(out, c, kChannelShape); }
void write_json(JsonOut& out, const Video& v) { write_record(out, v, kVideoShape); }
void write_json(JsonOut& out, const Playlist& p) { write_record(out, p, kPlaylistShape); }

void to_json(ordered_json& out, const Channel& channel) { out = to_json(channel); }
void to_json(ordered_json& out, const Video& video) { out = to_json(video); }
void to_json(ordered_json& out, const Playlist& playlist) { out = to_json(playlist); }

bool read_json(JsonReader& reader, Channel& out) { return read_record(reader, out, kChannelShape); }
bool read_json(JsonReader& reader, Video& out) { return read_record(reader, out, kVideoShape); }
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
