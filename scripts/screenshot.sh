#!/usr/bin/env bash
# Renders a page of a bindle to a PNG with headless Chromium:
#   scripts/screenshot.sh PAGE PNG [WIDTHxHEIGHT]
# Chromium is BDL2_CHROMIUM or `chromium` on PATH; where there is none, says
# so and succeeds, for the picture is an extra.
set -euo pipefail

page=$1
png=$2
size=${3:-1200x300}

chromium=${BDL2_CHROMIUM:-$(command -v chromium || true)}
if [ -z "$chromium" ]; then
    echo "Screenshot of $page skipped: no chromium on PATH (scripts/setup.sh installs it)"
    exit 0
fi

mkdir -p "$(dirname "$png")"
profile=$(mktemp -d)
trap 'rm -rf "$profile"' EXIT

options=(--headless --disable-gpu --disable-quic --no-first-run --disable-background-networking
    --disable-component-update --disable-sync --hide-scrollbars --user-data-dir="$profile")
# Chromium refuses to run as root with its sandbox.
if [ "$(id -u)" -eq 0 ]; then
    options+=(--no-sandbox)
fi

rm -f "$png"
# Chromium turns a file path into a percent-encoded file URL itself.
if ! HOME=$profile timeout 60 "$chromium" "${options[@]}" --window-size="${size/x/,}" \
    --screenshot="$(realpath "$png")" "$(realpath "$page")" >"$profile/log" 2>&1 || [ ! -s "$png" ]; then
    echo "Screenshot of $page failed; chromium's log:" >&2
    tail -n 20 "$profile/log" >&2
    exit 1
fi
echo "Screenshot of $page: $png"
