#!/usr/bin/env bash
# Builds the Debian packages and checks them as a machine that installs them would see them:
# lintian without errors, a valid menu entry and AppStream file, an install into a fresh
# root with dpkg (maintainer scripts included), the files and modes in place (the shared
# folders root's, the common settings a conffile), the shared folders of an older version
# closed again, every library the tool links covered by Depends, the downloads kept on
# removal and purge, the development package giving find_package(Quarnell) to another
# project, and (as root) the installed tool run by a normal user saving, checking and
# starting a signed package.
#   scripts/package-test.sh [build folder]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
if ! command -v dpkg-deb >/dev/null; then
  echo "package test skipped: dpkg-deb is missing, so no Debian package can be built here"
  exit 0
fi
build="${1:-$root/build-package}"
bash "$root/scripts/package.sh" "$build"

version="$(sed -n 's/^project(Quarnell VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")"
arch="$(dpkg --print-architecture)"
app="$root/dist/ombrevia-download_${version}_${arch}.deb"
dev="$root/dist/libquarnell-dev_${version}_${arch}.deb"
app_id=example.quarnell.OmbreviaDownload
work="$(mktemp -d /tmp/quarnell-package-test.XXXXXX)"
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
ok() { echo "ok: $*"; }

echo "== lintian"
lintian --tag-display-limit 0 "$app" "$dev" > "$work/lintian.txt" 2>&1 || true
cat "$work/lintian.txt"
if grep -q '^E: ' "$work/lintian.txt"; then fail "lintian reports errors"; else ok "lintian: no errors"; fi

echo "== menu entry and AppStream data"
dpkg-deb -x "$app" "$work/unpacked"
desktop-file-validate "$work/unpacked/usr/share/applications/$app_id.desktop" && ok "desktop-file-validate" ||
  fail "desktop-file-validate"
appstreamcli validate --no-net "$work/unpacked/usr/share/metainfo/$app_id.metainfo.xml" && ok "appstreamcli validate" ||
  fail "appstreamcli validate"

echo "== install into a fresh root with dpkg"
fresh="$work/root"
mkdir -p "$fresh/var/lib/dpkg/info" "$fresh/var/lib/dpkg/updates" "$fresh/opt"
touch "$fresh/var/lib/dpkg/status" "$fresh/var/lib/dpkg/available"
# The maintainer scripts run outside a chroot and find the root in DPKG_ROOT; the fresh root
# has none of the dependencies, which are checked against this machine further down.
dpkg_at() {  # root folder, dpkg's arguments
  local at="$1"; shift
  local command=(dpkg --root="$at" --log=/dev/null --force-script-chrootless --force-depends --force-not-root "$@")
  if [ "$(id -u)" -eq 0 ]; then "${command[@]}"; else fakeroot "${command[@]}"; fi
}
dpkg_at "$fresh" -i "$app" "$dev" > "$work/dpkg.txt" 2>&1 || { cat "$work/dpkg.txt"; fail "dpkg -i"; }

mode_of() { stat -c %a "$1" 2>/dev/null || echo missing; }
expect_mode() {  # path, mode
  local got; got="$(mode_of "$fresh$1")"
  [ "$got" = "$2" ] && ok "$1 mode $2" || fail "$1 has mode $got, expected $2"
}
expect_mode /usr/bin/ombrevia-download 755
expect_mode /usr/share/applications/$app_id.desktop 644
expect_mode /usr/share/metainfo/$app_id.metainfo.xml 644
expect_mode /usr/share/man/man1/ombrevia-download.1.gz 644
expect_mode /usr/share/doc/ombrevia-download/copyright 644
expect_mode /usr/share/doc/libquarnell-dev/copyright 644
expect_mode /opt/Quarnell 755
expect_mode /opt/Quarnell/Common 755
expect_mode /opt/Quarnell/Common/Liste 755
expect_mode /etc/quarnell/qngcommon.ini 644
[ ! -e "$fresh/opt/Quarnell/Download" ] && ok "no shared download folder" || fail "a shared download folder was made"
owners="$(stat -c %U "$fresh/opt/Quarnell" "$fresh/opt/Quarnell/Common" "$fresh/opt/Quarnell/Common/Liste" \
               "$fresh/etc/quarnell/qngcommon.ini" | sort -u)"
[ "$owners" = root ] && ok "the shared folders and the common settings are root's" || fail "owners: $owners"
[ "$(readlink -f "$fresh/opt/Quarnell/Common/qngcommon.ini")" = "$fresh/etc/quarnell/qngcommon.ini" ] &&
  ok "Common/qngcommon.ini links to the conffile" || fail "Common/qngcommon.ini does not lead to /etc/quarnell/qngcommon.ini"
dpkg-deb -e "$app" "$work/control"
grep -qx /etc/quarnell/qngcommon.ini "$work/control/conffiles" 2>/dev/null && ok "qngcommon.ini is a conffile" ||
  fail "qngcommon.ini is not a conffile"
if readelf -h "$fresh/usr/bin/ombrevia-download" >/dev/null 2>&1 &&
   ! readelf -S "$fresh/usr/bin/ombrevia-download" | grep -q '\.symtab'; then
  ok "the executable is a stripped ELF file"
else fail "the executable is not a stripped ELF file"; fi
if dpkg_at "$fresh" -L ombrevia-download | grep -q '^/opt'; then
  fail "the package owns files under /opt: dpkg would delete the shared folders with it"
else ok "the shared folders belong to nobody's package"; fi

png_size() {  # width x height from the PNG header
  od -An -tu1 -j16 -N8 "$1" | awk '{ printf "%dx%d", $1*16777216+$2*65536+$3*256+$4, $5*16777216+$6*65536+$7*256+$8 }'
}
for size in 48 64 128 256; do
  icon="$fresh/usr/share/icons/hicolor/${size}x${size}/apps/ombrevia-download.png"
  got="$( [ -f "$icon" ] && png_size "$icon" || echo missing)"
  [ "$got" = "${size}x${size}" ] && ok "icon ${size}x${size}" || fail "icon ${size}x${size}: $got"
done
grep -qx 'Icon=ombrevia-download' "$fresh/usr/share/applications/$app_id.desktop" &&
  grep -qx 'Exec=ombrevia-download' "$fresh/usr/share/applications/$app_id.desktop" &&
  ok "the menu entry starts ombrevia-download with its icon" || fail "the menu entry's Exec or Icon"

echo "== dependencies"
depends="$(dpkg-deb -f "$app" Depends)"
echo "Depends: $depends"
depended="$(tr ',|' '\n\n' <<<"$depends" | sed 's/^ *//; s/ .*//')"  # the package names alone
# Every library the executable names must come from a package in Depends; dpkg-shlibdeps
# gives the version the symbols in use need where the library's package records one.
package_of() {  # library path -> package on this machine
  local path="$1" alt
  for alt in "$path" "$(readlink -f "$path")" "${path/#\/lib\//\/usr\/lib\/}" "${path/#\/usr\/lib\//\/lib\/}"; do
    dpkg -S "$alt" 2>/dev/null | head -n 1 | cut -d: -f1 && return 0
  done
  return 1
}
ldd "$fresh/usr/bin/ombrevia-download" > "$work/ldd.txt"
while read -r soname; do
  # "name => path (address)", or the dynamic loader's "path (address)".
  path="$(awk -v name="$soname" '$1 == name && $2 == "=>" { print $3 }
                                   substr($1, length($1) - length(name)) == "/" name { print $1 }' "$work/ldd.txt" | head -n 1)"
  [ -n "$path" ] || { fail "$soname is not found on this machine"; continue; }
  package="$(package_of "$path")" || { fail "no package holds $path ($soname)"; continue; }
  if grep -qxF "$package" <<<"$depended"; then ok "$soname: $package"
  else fail "$soname comes from $package, which Depends lacks"; fi
done < <(readelf -d "$fresh/usr/bin/ombrevia-download" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
for package in libc6 libqt6core6 libqt6widgets6; do
  grep -Eq "(^|, )$package \(>= [^)]+\)" <<<"$depends" && ok "$package with the version the symbols need" ||
    fail "$package without a version"
done
grep -Eq '(^|, )qt6-qpa-plugins($|,)' <<<"$depends" && ok "qt6-qpa-plugins (loaded at run time)" ||
  fail "Depends lacks qt6-qpa-plugins"

echo "== the development package"
headers="$(cd "$fresh/usr/include/quarnell" && find . -name '*.h' | sed 's|^\./||' | sort)"
echo "$headers" | sed 's/^/  /'
grep -Eq '^(tests|tools|app|bench|packaging)/' <<<"$headers" && fail "headers of the tool or its tests are installed"
grep -q 'CurlSupport.h' <<<"$headers" && fail "a private header is installed"
config="$(find "$fresh/usr/lib" -path '*/cmake/Quarnell/QuarnellConfig.cmake')"
[ -n "$config" ] && ok "QuarnellConfig.cmake" || fail "QuarnellConfig.cmake is missing"
targets="$(sed -n 's/^add_library(\(quarnell::[a-z_]*\) .*/\1/p' "$(dirname "$config")/QuarnellTargets.cmake" | sort -u | xargs)"
echo "exported targets: $targets"
# Every installed header compiles from the installed tree alone, with the exported targets.
mkdir -p "$work/headers"
sed 's|.*|#include "&"|' <<<"$headers" > "$work/headers/all.cpp"
echo 'int main() { return 0; }' >> "$work/headers/all.cpp"
cat > "$work/headers/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.25)
project(AllHeaders LANGUAGES CXX)
find_package(Quarnell REQUIRED)
add_executable(all_headers all.cpp)
target_link_libraries(all_headers PRIVATE $targets)
CMAKE
consumer_ok=1
for project in "$work/headers" "$root/tests/consumer"; do
  name="$(basename "$project")"
  if cmake -S "$project" -B "$work/build-$name" -DCMAKE_PREFIX_PATH="$fresh/usr" >"$work/$name.log" 2>&1 &&
     cmake --build "$work/build-$name" -j "$(nproc)" >>"$work/$name.log" 2>&1; then
    ok "$name builds against the installed package"
  else
    cat "$work/$name.log"; fail "$name does not build against the installed package"; consumer_ok=0
  fi
done
if [ "$consumer_ok" = 1 ]; then
  "$work/build-consumer/core_consumer" && ok "the consumer runs" || fail "the consumer's answers"
  grep -q "$fresh/usr" "$work/build-consumer/CMakeCache.txt" && ok "found in the fresh root" ||
    fail "find_package did not use the fresh root"
fi

echo "== the installed tool, run by a normal user: a signed package saved, checked and started"
run_as_user() {
  if [ "$(id -u)" -ne 0 ] || ! command -v useradd >/dev/null || ! command -v minisign >/dev/null ||
     ! command -v zip >/dev/null; then
    echo "skipped: needs root with useradd (a real account to run the tool as), minisign and zip"
    return
  fi
  local user="qnpkg$$" folder="$work/e2e"
  useradd --create-home --user-group --shell /usr/sbin/nologin "$user" || { fail "useradd"; return; }
  trap 'userdel --remove '"$user"' 2>/dev/null; rm -rf "$work"' EXIT
  chmod 0755 "$work"
  mkdir -p "$folder/packages" "$folder/content"
  printf '#!/bin/sh\necho ran > "$HOME/setup-ran"\n' > "$folder/content/setup"
  chmod 0755 "$folder/content/setup"
  head -c 300000 /dev/urandom > "$folder/content/data.bin"
  (cd "$folder/content" && zip -q "$folder/packages/Ombrevia.zip" setup data.bin)
  minisign -G -W -p "$folder/maker.pub" -s "$folder/maker.key" >/dev/null
  minisign -S -s "$folder/maker.key" -m "$folder/packages/Ombrevia.zip" >/dev/null
  "$build/tools/quarnell-demo-service" "$folder/packages" Ombrevia.zip installa > "$folder/service.url" &
  local service_pid=$!
  for _ in $(seq 100); do [ -s "$folder/service.url" ] && break; sleep 0.1; done
  # The administrator names the service and the maker's key in the conffile.
  printf '[SOFTWARE\\QUARNELL\\COMMON]\nDownloadServer=%s\nPackagePublicKey=%s\n' \
    "$(cat "$folder/service.url")" "$(sed -n 2p "$folder/maker.pub")" > "$fresh/etc/quarnell/qngcommon.ini"
  # With QUARNELL_ROOT naming the fresh root, downloads go to its Quarnell/Download/: the
  # user's own, as a test root gives it.
  install -d -m 0700 -o "$user" "$fresh/opt/Quarnell/Download"
  local home; home="$(getent passwd "$user" | cut -d: -f6)"
  if timeout 120 setpriv --reuid="$user" --regid="$user" --init-groups \
       env -i HOME="$home" USER="$user" PATH=/usr/bin:/bin QT_QPA_PLATFORM=offscreen QUARNELL_ROOT="$fresh/opt" \
       "$fresh/usr/bin/ombrevia-download" > "$folder/tool.log" 2>&1; then
    ok "the tool ended by itself"
  else
    cat "$folder/tool.log"; fail "the tool did not end within two minutes (a message box waits under offscreen)"
  fi
  kill "$service_pid" 2>/dev/null || true
  cmp -s "$fresh/opt/Quarnell/Download/Ombrevia.zip" "$folder/packages/Ombrevia.zip" &&
    ok "the signed package was saved" || fail "the package was not saved"
  for _ in $(seq 100); do [ -f "$home/setup-ran" ] && break; sleep 0.1; done  # started detached
  [ -f "$home/setup-ran" ] && [ "$(stat -c %U "$home/setup-ran")" = "$user" ] &&
    ok "its setup ran, as the user" || fail "the setup did not run"
  rm -rf "$fresh/opt/Quarnell/Download"
  cp /dev/null "$fresh/etc/quarnell/qngcommon.ini"
}
run_as_user

echo "== an older version's shared folders are closed again; removal keeps the downloads"
old="$work/old-root"
mkdir -p "$old/var/lib/dpkg/info" "$old/var/lib/dpkg/updates"
touch "$old/var/lib/dpkg/status" "$old/var/lib/dpkg/available"
install -d -m 0755 "$old/opt/Quarnell"
install -d -m 1777 "$old/opt/Quarnell/Download" "$old/opt/Quarnell/Common" "$old/opt/Quarnell/Common/Liste"
echo "a package" > "$old/opt/Quarnell/Download/Package.zip"
# What another user planted while Common/ was open: a settings link of theirs.
planted="$old/opt/Quarnell/Common/qngcommon.ini"
ln -s /proc/self/cwd/qngcommon.ini "$planted" && chown -h nobody "$planted"
ln -s "$old/etc/quarnell" "$planted.not-taken" && chown -h nobody "$planted.not-taken"  # a trap for a set-aside
dpkg_at "$old" -i "$app" > "$work/dpkg.txt" 2>&1 || { cat "$work/dpkg.txt"; fail "dpkg -i over the old folders"; }
[ "$(mode_of "$old/opt/Quarnell/Common")" = 755 ] && [ "$(mode_of "$old/opt/Quarnell/Common/Liste")" = 755 ] &&
  ok "Common/ and Liste/ are root's again (0755)" || fail "the old shared folders stay open"
[ -L "$planted.not-taken.2" ] && [ "$(readlink "$planted.not-taken.2")" = /proc/self/cwd/qngcommon.ini ] &&
  [ "$(readlink "$planted")" = ../../../etc/quarnell/qngcommon.ini ] &&
  [ -f "$old/etc/quarnell/qngcommon.ini" ] && [ ! -L "$old/etc/quarnell/qngcommon.ini" ] &&
  ok "another user's settings link is set aside beside their trap, the package's own is made" ||
  fail "another user's settings link stays in use, or was moved where they chose"
rm -f "$planted".not-taken*  # the administrator's to look at and remove
dpkg_at "$old" -r ombrevia-download > "$work/dpkg.txt" 2>&1 || { cat "$work/dpkg.txt"; fail "dpkg -r"; }
[ ! -e "$old/usr/bin/ombrevia-download" ] && ok "removed: the executable is gone" || fail "the executable stayed"
[ -f "$old/opt/Quarnell/Download/Package.zip" ] && [ -f "$old/etc/quarnell/qngcommon.ini" ] && [ ! -L "$old/etc/quarnell/qngcommon.ini" ] &&
  ok "removed: the downloads and the settings stay" || fail "removal touched the downloads or the settings"
dpkg_at "$old" -P ombrevia-download > "$work/dpkg.txt" 2>&1 || { cat "$work/dpkg.txt"; fail "dpkg -P"; }
[ -f "$old/opt/Quarnell/Download/Package.zip" ] && ok "purged: the download stays" || fail "purge lost the download"
[ ! -e "$old/opt/Quarnell/Common" ] && [ ! -e "$old/etc/quarnell" ] &&
  ok "purged: the settings, their link and the empty common folders are gone" ||
  fail "purge left the settings or the empty common folders"

if [ "$failures" -ne 0 ]; then
  echo "package test: $failures check(s) failed" >&2
  exit 1
fi
echo "package test: all checks passed"
