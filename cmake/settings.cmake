# Build settings that name outside places. Each is a cache variable so a packager
# can point the build elsewhere; the defaults are the real locations.
set(TRELVO_IDENTIFIER "app.trelvo.desktop" CACHE STRING "Reverse-DNS application identifier (names the data directory)")

set(TRELVO_SETTING_DEFINITIONS
  TRELVO_IDENTIFIER="${TRELVO_IDENTIFIER}"
  TRELVO_VERSION="${PROJECT_VERSION}")

# --- YouTube terms: every address the core builds or recognises comes from these.
set(TRELVO_SERVICE_DOMAIN "youtube.com" CACHE STRING "The video service's domain name, without the www. label")
set(TRELVO_SHORT_LINK_DOMAIN "youtu.be" CACHE STRING "Host of the video service's short links")
set(TRELVO_THUMBNAIL_HOST "i.ytimg.com" CACHE STRING "Host of the video service's thumbnail images")
set(TRELVO_AVATAR_HOST "yt3.ggpht.com" CACHE STRING "Host of the video service's channel avatars")

# --- Tool downloads. yt-dlp comes from the project's latest release; its checksum
# file SHA2-256SUMS is read from the same release location.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64|ARM64)$")
  set(_trelvo_arch arm64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(armv7.*|arm)$")
  set(_trelvo_arch armv7l)
else()
  set(_trelvo_arch amd64)
endif()

if(APPLE)
  set(_trelvo_ytdlp_asset "yt-dlp_macos")
  set(_trelvo_ffmpeg_url "https://evermeet.cx/ffmpeg/getrelease/zip")
  # This publisher signs its archives with GPG but lists no checksum: a macOS build
  # must name a checksum file it trusts, or FFmpeg is never installed.
  set(_trelvo_ffmpeg_checksum_url "")
elseif(_trelvo_arch STREQUAL arm64)
  set(_trelvo_ytdlp_asset "yt-dlp_linux_aarch64")
  set(_trelvo_ffmpeg_url "https://ffmpeg.martin-riedl.de/redirect/latest/linux/arm64/release/ffmpeg.zip")
  set(_trelvo_ffmpeg_checksum_url "${_trelvo_ffmpeg_url}.sha256")
elseif(_trelvo_arch STREQUAL armv7l)
  set(_trelvo_ytdlp_asset "yt-dlp_linux_armv7l")
  set(_trelvo_ffmpeg_url "")
  set(_trelvo_ffmpeg_checksum_url "")
else()
  set(_trelvo_ytdlp_asset "yt-dlp_linux")
  set(_trelvo_ffmpeg_url "https://ffmpeg.martin-riedl.de/redirect/latest/linux/amd64/release/ffmpeg.zip")
  set(_trelvo_ffmpeg_checksum_url "${_trelvo_ffmpeg_url}.sha256")
endif()

set(TRELVO_YTDLP_RELEASE_URL "https://github.com/yt-dlp/yt-dlp/releases/latest/download" CACHE STRING
  "Where the yt-dlp release assets and their SHA2-256SUMS file are downloaded from (https only)")
set(TRELVO_YTDLP_ASSET "${_trelvo_ytdlp_asset}" CACHE STRING "The yt-dlp release asset for this platform")
set(TRELVO_FFMPEG_URL "${_trelvo_ffmpeg_url}" CACHE STRING "Address of a zip archive holding an ffmpeg binary (https only)")
set(TRELVO_FFMPEG_CHECKSUM_URL "${_trelvo_ffmpeg_checksum_url}" CACHE STRING
  "Address of the publisher's SHA-256 checksum of that archive (https only; empty: FFmpeg is never installed)")

list(APPEND TRELVO_SETTING_DEFINITIONS
  TRELVO_SERVICE_DOMAIN="${TRELVO_SERVICE_DOMAIN}"
  TRELVO_SHORT_LINK_DOMAIN="${TRELVO_SHORT_LINK_DOMAIN}"
  TRELVO_THUMBNAIL_HOST="${TRELVO_THUMBNAIL_HOST}"
  TRELVO_AVATAR_HOST="${TRELVO_AVATAR_HOST}"
  TRELVO_YTDLP_RELEASE_URL="${TRELVO_YTDLP_RELEASE_URL}"
  TRELVO_YTDLP_ASSET="${TRELVO_YTDLP_ASSET}"
  TRELVO_FFMPEG_URL="${TRELVO_FFMPEG_URL}"
  TRELVO_FFMPEG_CHECKSUM_URL="${TRELVO_FFMPEG_CHECKSUM_URL}")
