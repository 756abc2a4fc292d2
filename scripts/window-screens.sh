#!/usr/bin/env bash
# Photographs the window in each of its states and each of its messages, under Xvfb, at scale
# factors 1 and 2, in Italian and in English, into docs/screens/<language>-<scale>x/; the
# terminal's answers (--help, no display) go beside them as text.
#   scripts/window-screens.sh [OUTDIR]   (default: docs/screens)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="${1:-$root/docs/screens}"
bash "$root/scripts/setup.sh"
cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$root/build" -j "$(nproc)" --target ombrevia-download quarnell-window-screens

work="$(mktemp -d /tmp/window-screens.XXXXXX)"
xvfb=""
cleanup() {
  [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
# Xvfb picks a free display number and writes it once it is ready.
Xvfb -displayfd 3 -screen 0 1600x900x24 -nolisten tcp 3>"$work/display" >/dev/null 2>&1 &
xvfb=$!
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
display=":$(head -n1 "$work/display")"

# A fresh root and home, so that the default folder and the settings are the demo's own.
export QUARNELL_ROOT="$work/root" HOME="$work/home" XDG_RUNTIME_DIR="$work/run"
mkdir -p "$QUARNELL_ROOT" "$HOME" && mkdir -m 700 "$XDG_RUNTIME_DIR"
for language in it en; do
  for scale in 1 2; do
    folder="$out/$language-${scale}x"
    rm -rf "$folder" && mkdir -p "$folder"
    DISPLAY="$display" QT_QPA_PLATFORM=xcb QT_SCALE_FACTOR=$scale LANG=C.UTF-8 LANGUAGE=$language \
      "$root/build/tools/quarnell-window-screens" "$folder"
  done
  # What a terminal shows: the help, and the program started where there is no display.
  program="$root/build/app/ombrevia-download"
  { echo "\$ ombrevia-download --help"; LANGUAGE=$language "$program" --help
    echo; echo "\$ ombrevia-download --version"; LANGUAGE=$language "$program" --version
    echo; echo "\$ ombrevia-download    # no DISPLAY nor WAYLAND_DISPLAY"
    env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM LANGUAGE=$language "$program" 2>&1 || echo "(exit code $?)"
  } > "$out/terminal-$language.txt"
done
echo "screenshots: $out"
