#!/usr/bin/env bash
# Writes the seed inputs of the torrent-input fuzz target into the given
# folder: short media made here with ffmpeg (every container the streamer
# serves, plus text subtitles) and files that must never open anything else
# (a concat script, an HLS playlist). Each seed gets two shape bytes in front
# (see torrent_input_fuzzer.cpp): one plain layout, one with a leading file,
# no pad file, small pieces and seeks.
set -euo pipefail
out=${1:?usage: make_seeds.sh <folder>}
mkdir -p "$out"
raw=$(mktemp -d)
trap 'rm -rf "$raw"' EXIT

video=(-f lavfi -i "testsrc2=duration=1:size=64x48:rate=10")
audio=(-f lavfi -i "sine=frequency=440:duration=1:sample_rate=22050")
h264=(-c:v libx264 -preset ultrafast -g 5 -pix_fmt yuv420p)
make() {  # make <name> <ffmpeg arguments...>
  local name=$1; shift
  ffmpeg -nostdin -v error -y "$@" "$raw/$name"
}
make h264_aac.mkv "${video[@]}" "${audio[@]}" "${h264[@]}" -c:a aac -b:a 24k
make h264_aac.mp4 "${video[@]}" "${audio[@]}" "${h264[@]}" -c:a aac -b:a 24k
make h264_aac_faststart.mp4 "${video[@]}" "${audio[@]}" "${h264[@]}" -c:a aac -b:a 24k -movflags +faststart
make h264_aac.ts "${video[@]}" "${audio[@]}" "${h264[@]}" -c:a aac -b:a 24k -f mpegts
make h264_ac3.mkv "${video[@]}" "${audio[@]}" "${h264[@]}" -c:a ac3 -b:a 64k
make sine.mp3 "${audio[@]}" -c:a libmp3lame -b:a 32k
make sine.flac "${audio[@]}" -c:a flac
make sine.aac "${audio[@]}" -c:a aac -b:a 24k -f adts
printf '1\n00:00:00,000 --> 00:00:01,000\nHello\n\n2\n00:00:01,500 --> 00:00:02,000\nWorld\n' >"$raw/sub.srt"
printf 'WEBVTT\n\n00:00.000 --> 00:01.000\nHello\n' >"$raw/sub.vtt"
printf 'ffconcat version 1.0\nfile /etc/hostname\nfile sub.srt\n' >"$raw/script.ffconcat"
printf '#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\nhttp://127.0.0.1:9/a.ts\n#EXT-X-ENDLIST\n' >"$raw/list.m3u8"

for f in "$raw"/*; do
  base=$(basename "$f")
  { printf '\x00\x00'; cat "$f"; } >"$out/$base.plain"
  { printf '\x1c\x07'; cat "$f"; } >"$out/$base.shifted"
done
