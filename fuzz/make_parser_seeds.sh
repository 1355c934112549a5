#!/usr/bin/env bash
# Writes the seed inputs of the parser fuzz targets, one folder per target
# (named as the target without "fuzz_"), below the given folder: valid
# samples of each format, in the input layout each target's source
# describes (shape bytes first where it has them).
set -euo pipefail
out=${1:?usage: make_parser_seeds.sh <folder>}
raw=$(mktemp -d)
trap 'rm -rf "$raw"' EXIT

seed() {  # seed <target> <name>: standard input becomes the seed
  mkdir -p "$out/$1"
  cat >"$out/$1/$2"
}

# --- the outbound client -----------------------------------------------------
printf 'http://example.org/a/b?c=d\n../x?y#z' | seed url relative
printf 'https://user:pw@[2001:db8::1]:8443/p%%20q?r\n//other.test/path' | seed url network_path
printf 'HTTP://Example.ORG:81\n?only=query' | seed url query_only
printf 'http://a.test/dir/page\nhttps://b.test/x/./y/../z' | seed url absolute

crlf() { printf '%s\r\n' "$@"; }
{ printf '\x00'; crlf 'HTTP/1.1 200 OK' 'Content-Length: 5' 'Content-Type: text/plain' ''; printf 'hello'; } |
  seed http_response sized
{ printf '\x02'; crlf 'HTTP/1.1 200 OK' 'Transfer-Encoding: chunked' '' '5' 'hello' '6' ' world' '0' ''; } |
  seed http_response chunked
{ printf '\x00'; crlf 'HTTP/1.0 200 OK' 'Connection: close' ''; printf 'until the end'; } |
  seed http_response until_close
{ printf '\x00'; crlf 'HTTP/1.1 100 Continue' '' 'HTTP/1.1 204 No Content' '' ''; } |
  seed http_response interim
{ printf '\x01'; crlf 'HTTP/1.1 200 OK' 'Content-Length: 1000' ''; } | seed http_response head
printf 'compressed body\n' | gzip -9n >"$raw/body.gz"
{ printf '\x00'; crlf 'HTTP/1.1 200 OK' 'Content-Encoding: gzip' "Content-Length: $(stat -c %s "$raw/body.gz")" '';
  cat "$raw/body.gz"; } | seed http_response gzip
{ printf '\x04'; crlf 'HTTP/1.1 302 Found' 'Location: /next?x=1' 'Content-Length: 0' ''; } |
  seed http_response redirect
{ printf '\x04'; crlf 'HTTP/1.1 301 Moved' 'Location: http://127.0.0.1:9/' 'Content-Length: 0' ''; } |
  seed http_response redirect_away

printf 'a fairly ordinary response body, repeated: ' >"$raw/text"
for _ in 1 2 3 4 5 6 7 8; do cat "$raw/text" "$raw/text" >"$raw/text2"; mv "$raw/text2" "$raw/text"; done
{ printf '\x07'; gzip -9n <"$raw/text"; } | seed gzip text_in_pieces
{ printf '\x7f'; cat "$raw/body.gz"; } | seed gzip short
{ printf '\x10'; cat "$raw/body.gz" "$raw/body.gz"; } | seed gzip two_members
{ printf '\x83'; head -c 3000 "$raw/text"; } | seed gzip compress_here

# --- the web UI's request parts ----------------------------------------------
range() {  # range <name> <file size, two bytes, low first> <header>
  { printf '\x00%b\x00\x00\x00\x00\x00' "$2"; printf '%s' "$3"; } | seed byte_range "$1"
}
range first_last '\xe8\x03' 'bytes=0-99'
range open_end '\xe8\x03' 'bytes=100-'
range beyond '\x10\x00' 'bytes=10-99999999999999999999999'
range suffix '\xe8\x03' 'bytes=-500'
range list '\xe8\x03' 'bytes= 5 - 9,20-30'

printf '\x00token=0123456789abcdef0123456789abcdef01234567&action=list' | seed query_string token
printf '\x01localauth=localapi1%%3Apw&x=1' | seed query_string localauth
printf '\x03list=1&hash=AAAA&hash=BBBB&hash=CC%%20DD' | seed query_string list_args
printf '\x06ih=0123456789abcdef0123456789abcdef01234567&file=2' | seed query_string download
printf '\x02action=setsetting&s=dir&v=%%2Ftmp%%2Fa+b' | seed query_string plus_and_escapes

printf '/gui/index.html?x=%%41%%42' | seed percent_decode path
printf 'a+b%%20c%%zz%%4' | seed percent_decode malformed
printf '%%E2%%9C%%93+%%2f%%2F' | seed percent_decode utf8

printf 'YWRtaW46c2VjcmV0' | seed base64 plain
printf 'YWRtaW46c2VjcmV0MQ==' | seed base64 padded
printf 'YW Rt\naW4\t6c2Vj*cmV0MTI' | seed base64 with_junk

printf '\x01Basic YWRtaW46c2VjcmV0\n' | seed basic_auth header
printf '\x01bAsIc    Z3Vlc3Q6\n' | seed basic_auth case_and_blanks
printf '\x0e\nlocalauth=localapi1%%3Apw' | seed basic_auth local_api_loopback
printf '\x06\nlocalauth=localapi1:pw' | seed basic_auth local_api_remote

token=0123456789abcdef0123456789abcdef01234567
printf '\x01%s\ntoken=%s&action=list\n' "$token" "$token" | seed token query
printf '\x02%s\n\n%s' "$token" "$token" | seed token header
printf '\x03%s\naction=list&TOKEN=%s\n%s' "$token" "$token" "$token" | seed token both

# A single-file torrent: 16 KiB pieces, one piece (its hash left as zeros).
torrent="d8:announce22:http://127.0.0.1:9/ann4:infod6:lengthi1000e4:name5:a.bin12:piece lengthi16384e6:pieces20:$(printf '%020d' 0)ee"
for boundary in XyZ '----formdata-abc'; do
  { printf 'multipart/form-data; boundary=%s\n' "$boundary"
    printf -- '--%s\r\nContent-Disposition: form-data; name="x"\r\n\r\nvalue\r\n' "$boundary"
    printf -- '--%s\r\nContent-Disposition: form-data; name="torrent_file"; filename="a.torrent"\r\n' "$boundary"
    printf 'Content-Type: application/x-bittorrent\r\n\r\n%s\r\n--%s--\r\n' "$torrent" "$boundary"; } |
    seed multipart "boundary_${#boundary}"
done

printf '&s=dir_active_download&v=%%2Fhome%%2Fa+b&s=max_ul_rate&v=100&s=gui.alternate_color&v=true' |
  seed setsetting three
printf 'action=setsetting&s=a&v=1&s=a&v=2&s=b&v=%%zz&s=c' | seed setsetting repeated_and_bad

# --- what the relay sends ------------------------------------------------------
# One text read four ways: a Location, a 400 body, and "query\nname" for the
# query parameter and the routed target.
printf 'http://relay2.test:8080/attach' | seed relay_reply location
printf 'orvik://10.0.0.1/x' | seed relay_reply location_any_scheme
printf '{"code":"/api/attach/no_such_user","message":"unknown"}' | seed relay_reply no_such_user
printf 'user=a%%20b&pub=0123abcd&x\nuser' | seed relay_reply query
printf '/gui/srp/?user=a&pub=1\nverify' | seed relay_reply route
# A session's stage value or form: "content type\nbody".
printf '26455140003607990797832571512394278007865169077399147957818592645298183306729924538031436941093003' |
  seed relay_session public_value
printf '0000409742641958653485634341970844360679116862444881x\n' | seed relay_session proof_leading_zeros
{ printf 'multipart/form-data; boundary=XX\n'; crlf '--XX' 'Content-Disposition: form-data; name="token"' '' \
  '0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef' '--XX' \
  'Content-Disposition: form-data; name="action"' '' 'getsettings' '--XX--'; } | seed relay_session form
{ printf 'multipart/form-data; boundary="q"; charset=utf-8\n'; crlf '--"q"' 'X-Other: 1' '' 'unnamed' \
  '--"q"' 'Content-Disposition: form-data; filename="a"; name="b"' '' 'v'; } | seed relay_session form_quirks

# --- what a second launch hands the running instance ----------------------------
printf '["/home/u/Downloads/x.torrent","magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567"]' |
  seed handover path_and_magnet
printf '["/tmp/a b/\u00fcber \u6f22.torrent","file:///tmp/a%%20b/c.torrent","MAGNET:?xt=urn:btih:AB"]' |
  seed handover spaces_escapes_case
printf '[]' | seed handover none
printf ' [ "https://h.test/t.torrent" ,\n"\\/x\\/y.TORRENT", "\\ud83d\\ude00\\t" ] ' | seed handover blanks_and_escapes
printf '["a",["nested"]]' | seed handover nested
printf '{"items":["/x.torrent"]}' | seed handover object
printf '["a"] ["b"]' | seed handover two_arrays

# --- the wallet's extension handshake ------------------------------------------
printf '\x02d1:md1:ai1e1:bi2e11:ut_metadatai2eee' | seed wallet_handshake wallet_peer
printf '\x03d1:md1:ai0e1:bi300e6:vl_payi-1ee1:pi6881ee' | seed wallet_handshake bad_ids
printf '\x01d1:md11:ut_metadatai2e6:ut_pexi1e12:upload_onlyi3eee' | seed wallet_handshake engine_ids
printf '\x02d1:md1:a1:31:bi254eee' | seed wallet_handshake string_id

# --- files the program reads ---------------------------------------------------
hash=0123456789abcdef0123456789abcdef01234567
salt=00112233445566778899
printf 'admin\t%s\t%s\t0\t0\nguest\t%s\t%s\t1\t0\nlocalapi1a2b\t%s\t%s\t2\t1\n' \
  "$hash" "$salt" "$hash" "$salt" "$hash" "$salt" | seed accounts three_accounts
printf 'bad line\n  spaced   %s  %s 0 0 \r\nx\t%s\t%s\t-1\t0\n' "$hash" "$salt" "$hash" "$salt" |
  seed accounts mixed

printf 'd12:dir_active5:/tmp/11:max_ul_ratei100e8:settingsd10:user_agent7:velmorae3:dhtd5:nodesl6:abcdefeee' |
  seed settings_file own_and_engine
printf 'd1:ai1e1:ai2e1:bli1ei2eee' | seed settings_file repeated_key

mkdir -p "$raw/zip/gui/js"
printf '<!doctype html><title>Velmora</title>\n' >"$raw/zip/index.html"
cp "$raw/text" "$raw/zip/gui/js/app.js"
printf 'body{}' >"$raw/zip/gui/style.css"
(cd "$raw/zip" && zip -q -X -r "$raw/webui.zip" index.html gui && zip -q -X -0 "$raw/stored.zip" index.html)
seed zip_directory webui.zip <"$raw/webui.zip"
seed zip_directory stored.zip <"$raw/stored.zip"

printf 'a1b2c3d4e5f60718\n# comment\na1b2c3d4e5f60718\tTraduction\n0000000000000000 Autre\n' |
  seed language_file found
printf 'ffffffffffffffff\n\n  ffffffffffffffff\n0123456789abcdef\tX\r\n' | seed language_file empty_rest

cat <<'MOUNTS' | seed mounts typical
/dev/sda1 / ext4 rw,relatime 0 0
proc /proc proc rw,nosuid,nodev,noexec,relatime 0 0
tmpfs /run tmpfs rw,nosuid,nodev,size=812345k,mode=755 0 0
/dev/sdb1 /media/user/My\040Disk vfat rw,nosuid,nodev,uid=1000 0 0
/dev/sr0 /media/cdrom iso9660 ro,nosuid,nodev 0 0
/dev/sda1 / ext4 ro,relatime 0 0
MOUNTS
printf 'a /x\\134y\\011z t rw 0 0\nshort line\n' | seed mounts escapes

# --- the updaters' downloads ---------------------------------------------------
ns='https://www.velmora.net/xml-namespaces/update'
cat <<FEED | seed appcast helper_feed
<?xml version="1.0" encoding="utf-8"?>
<rss version="2.0" xmlns:update="$ns"><channel><title>Helper</title>
<item><title>Helper 2.1</title><pubDate>Mon, 01 Jan 2024 10:00:00 +0000</pubDate>
<enclosure url="https://127.0.0.1/helper.zip" update:shortVersionString="2.1.0" length="1" type="application/octet-stream"/>
<update:deltas><enclosure url="https://127.0.0.1/d.zip"/></update:deltas><update:tags><update:critical/></update:tags>
</item></channel></rss>
FEED
cat <<FEED | seed appcast languages
<rss xmlns:up="$ns"><channel><item>
<enclosure xml:lang="de" url="http://127.0.0.1/de.zip" up:shortVersionString="2"/>
<enclosure xml:lang="pt-br" url="http://127.0.0.1/br.zip" up:shortVersionString="2"/>
<enclosure url="http://127.0.0.1/any.zip" up:shortVersionString="2"/>
</item></channel></rss>
FEED
mkdir -p "$raw/pkg/helper.app/Contents/MacOS" "$raw/pkg/helper.app/SIGNATURE"
printf '<plist/>' >"$raw/pkg/helper.app/Contents/Info.plist"
printf '#!/bin/sh\n' >"$raw/pkg/helper.app/Contents/MacOS/helper"
chmod 755 "$raw/pkg/helper.app/Contents/MacOS/helper"
printf 'version 2.1.0\n' >"$raw/pkg/helper.app/SIGNATURE/manifest.txt"
(cd "$raw/pkg" && zip -q -X -r "$raw/helper.zip" helper.app)
seed zip_extract helper.zip <"$raw/helper.zip"
seed zip_extract webui.zip <"$raw/webui.zip"
