#!/usr/bin/env bash
# Fails when a source file includes from a layer it may not use.
#
#   net/                        outbound HTTP(S), resolver
#   core/                       engine host services             -> net
#   telemetry/ wallet/          subsystems                       -> core, net
#   libtorrent-webui/           web UI server and actions        -> telemetry, core, net
#   media/                      streaming                        -> libtorrent-webui, core, net
#   app/                        composition root                 -> everything
#
# tests/, bench/ and fuzz/ may include anything. Only quoted includes that
# name a top folder are checked; a file's includes from its own folder are
# always allowed.
set -euo pipefail
cd "$(dirname "$0")/.."

allowed() {
  case "$1" in
    net) echo "net" ;;
    core) echo "core net" ;;
    telemetry) echo "telemetry core net" ;;
    wallet) echo "wallet core net" ;;
    libtorrent-webui) echo "libtorrent-webui telemetry core net" ;;
    media) echo "media libtorrent-webui core net" ;;
    app) echo "app media libtorrent-webui telemetry wallet core net" ;;
  esac
}

layers="net core telemetry wallet libtorrent-webui media app"
bad=0
for layer in $layers; do
  [[ -d $layer ]] || continue
  ok=" $(allowed "$layer") "
  while IFS= read -r hit; do
    file=${hit%%:*}
    target=$(sed -E 's/.*#[[:space:]]*include[[:space:]]*"([^"]+)".*/\1/' <<<"$hit")
    top=${target%%/*}
    [[ $target == */* ]] || continue
    [[ " $layers " == *" $top "* ]] || continue
    if [[ $ok != *" $top "* ]]; then
      echo "layering: $file includes \"$target\" ($layer may use:$(allowed "$layer" | sed 's/^/ /'))"
      bad=1
    fi
  done < <(grep -rEn '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$layer" \
             --include='*.cpp' --include='*.hpp' --include='*.h' --include='*.c' || true)
done
exit "$bad"
