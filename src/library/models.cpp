#include "library/models.hpp"

namespace trelvo_lib {

namespace {

using nlohmann::ordered_json;

template <class T, std::string T::*Member>
bool text(JsonReader& r, T& out) {
    return r.read_string(out.*Member);
}

template <class T, std::optional<std::string> T::*Member>
bool optional_text(JsonReader& r, T& out) {
    return r.read_optional_string(out.*Member);
}

constexpr JsonField<Channel> kChannelFields[] = {
    {"id", text<Channel, &Channel::id>, true},
    {"title", text<Channel, &Channel::title>, true},
    {"url", text<Channel, &Channel::url>, true},
    {"description", optional_text<Channel, &Channel::description>, false},
    {"image", optional_text<Channel, &Channel::image>, false},
};
constexpr JsonShape<Channel> kChannelShape{"Channel", kChannelFields, std::size(kChannelFields)};

constexpr JsonField<Video> kVideoFields[] = {
    {"id", text<Video, &Video::id>, true},
    {"title", text<Video, &Video::title>, true},
    {"link", text<Video, &Video::link>, true},
    {"description", optional_text<Video, &Video::description>, false},
    {"pub_date", optional_text<Video, &Video::pub_date>, false},
    {"thumbnail", optional_text<Video, &Video::thumbnail>, false},
};
constexpr JsonShape<Video> kVideoShape{"Video", kVideoFields, std::size(kVideoFields)};

bool video_count(JsonReader& r, Playlist& out) { return r.read_optional_u32(out.video_count); }

constexpr JsonField<Playlist> kPlaylistFields[] = {
    {"id", text<Playlist, &Playlist::id>, true},
    {"title", text<Playlist, &Playlist::title>, true},
    {"url", text<Playlist, &Playlist::url>, true},
    {"description", optional_text<Playlist, &Playlist::description>, false},
    {"thumbnail", optional_text<Playlist, &Playlist::thumbnail>, false},
    {"video_count", video_count, false},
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

void write_json(JsonOut& out, const Channel& c) {
    out.begin_object();
    out.key("id"); out.text(c.id);
    out.key("title"); out.text(c.title);
    out.key("url"); out.text(c.url);
    out.key("description"); out.optional_text(c.description);
    out.key("image"); out.optional_text(c.image);
    out.end_object();
}

void write_json(JsonOut& out, const Video& v) {
    out.begin_object();
    out.key("id"); out.text(v.id);
    out.key("title"); out.text(v.title);
    out.key("link"); out.text(v.link);
    out.key("description"); out.optional_text(v.description);
    out.key("pub_date"); out.optional_text(v.pub_date);
    out.key("thumbnail"); out.optional_text(v.thumbnail);
    out.end_object();
}

void write_json(JsonOut& out, const Playlist& p) {
    out.begin_object();
    out.key("id"); out.text(p.id);
    out.key("title"); out.text(p.title);
    out.key("url"); out.text(p.url);
    out.key("description"); out.optional_text(p.description);
    out.key("thumbnail"); out.optional_text(p.thumbnail);
    out.key("video_count");
    if (p.video_count) out.number(*p.video_count);
    else out.null();
    out.end_object();
}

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
