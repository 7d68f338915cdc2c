#!/usr/bin/env bash
# Installs the .deb on this machine as a user would, checks what it put in place, runs the
# installed program with a browser stub, then purges the package and checks that nothing of it
# stays under /usr. Installing needs root (sudo is used otherwise); the checkers come from
# `scripts/bootstrap package`. The package must not be installed already.
set -euo pipefail
. "$(dirname "$0")/common.sh"

[ $# -eq 1 ] || { echo "usage: $0 <package>.deb" >&2; exit 2; }
deb=$(realpath "$1")
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
pkg=$(dpkg-deb -f "$deb" Package)
version=$(dpkg-deb -f "$deb" Version)

step() { echo "deb_test: $*"; }
fail() {
  echo "deb_test: FAIL: $*" >&2
  exit 1
}
installed() { dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'ok installed'; }
apt() { $sudo env DEBIAN_FRONTEND=noninteractive apt-get -y -qq "$@"; }

installed && fail "$pkg is installed already; remove it first"

work=$(mktemp -d)
app_pid=""
cleanup() {
  if [ -n "$app_pid" ]; then kill "$app_pid" 2>/dev/null || true; fi
  if [ -f "$work/stub-pids" ]; then
    while read -r p; do kill "$p" 2>/dev/null || true; done <"$work/stub-pids"
  fi
  # A failed run leaves the machine as it found it.
  if installed; then apt purge "$pkg" >/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

step "lintian (errors fail the test)"
lint=0
lintian --fail-on error --display-level '>=warning' "$deb" >"$work/lintian" 2>&1 || lint=$?
grep -v 'running with root privileges' "$work/lintian" || true
if [ "$lint" -ne 0 ] || grep -q '^E:' "$work/lintian"; then fail "lintian found errors"; fi

step "installing $deb"
# Only files count: shared directories such as /usr/share/man stay by design.
usr_files() { find /usr \( -type f -o -type l \) -print | sort; }
usr_files >"$work/usr-before"
apt install --no-install-recommends "$deb" >/dev/null
installed || fail "$pkg is not installed after apt-get install"
dpkg -L "$pkg" | sort >"$work/pkg-paths"
while read -r p; do [ -d "$p" ] || echo "$p"; done <"$work/pkg-paths" >"$work/pkg-files"

step "installed files"
desktop=$(grep -E '^/usr/share/applications/[^/]+\.desktop$' "$work/pkg-files") || fail "no desktop entry"
[ "$(wc -l <<<"$desktop")" -eq 1 ] || fail "more than one desktop entry: $desktop"
id=$(basename "$desktop" .desktop)
validation=$(desktop-file-validate "$desktop") || fail "desktop-file-validate: $validation"
# Hints are advice (two main categories, as asked for, draw one).
if grep -v ': hint: ' <<<"$validation" | grep -q .; then fail "desktop-file-validate: $validation"; fi
key() { sed -n "s/^$1=//p" "$desktop"; }
[ "$(key Icon)" = "$id" ] || fail "Icon=$(key Icon), want $id"
[ "$(key StartupWMClass)" = "$id" ] || fail "StartupWMClass=$(key StartupWMClass), want $id"
[ "$(PATH=/usr/bin:/bin command -v "$(key Exec)")" = /usr/bin/starloom ] || fail "Exec=$(key Exec) is not /usr/bin/starloom"
metainfo=/usr/share/metainfo/$id.metainfo.xml
appstreamcli validate --no-net "$metainfo" || fail "appstreamcli validate: $metainfo"
grep -q "<id>$id</id>" "$metainfo" || fail "$metainfo names another id"
grep -q "<launchable type=\"desktop-id\">$id.desktop</launchable>" "$metainfo" || fail "$metainfo launches another entry"
[ -f "/usr/share/icons/hicolor/scalable/apps/$id.svg" ] || fail "no scalable icon"
for size in 48 128 256; do
  png=/usr/share/icons/hicolor/${size}x${size}/apps/$id.png
  file "$png" | grep -q "PNG image data, $size x $size," || fail "$png: $(file -b "$png")"
done

step "running the installed program with a browser stub"
home=$work/home
mkdir -p "$home"
stub=$work/browser-stub
cat >"$stub" <<EOF
#!/bin/sh
for a in "\$@"; do echo "\$a"; done > '$work/stub-args.tmp'
mv '$work/stub-args.tmp' '$work/stub-args'
echo \$\$ >> '$work/stub-pids'
exec sleep 600
EOF
chmod +x "$stub"
env -i PATH=/usr/bin:/bin HOME="$home" APPDATA="$home" BROWSER="$stub" /usr/bin/starloom \
  >"$work/stdout" 2>&1 &
app_pid=$!
log=$home/Starloom/app.log
serving() { grep -qE '本地服务已启动: |检测到已有实例' "$log" 2>/dev/null; }
eventually 20 serving || fail "no serving line in the log: $(cat "$log" "$work/stdout" 2>/dev/null)"
grep -q '检测到已有实例' "$log" && fail "another instance of the program runs on this machine; end it first"
# Log lines end in CR LF.
base=$(sed -n 's/.*本地服务已启动: \([^\r]*\).*/\1/p' "$log" | tail -1)
check_serving "$base" "$version"
eventually 20 test -f "$work/stub-args" || fail "the browser stub was not started"
app_arg=$(grep '^--app=' "$work/stub-args") || fail "no --app= in the browser's arguments"
launch=$home/Starloom/launch.html
[ "$app_arg" = "--app=file://$launch" ] || fail "the window opens $app_arg, want the launch page $launch"
# The launch page sends the window on to the served page with the session token.
target=$(grep -o "\"$base/#t=[0-9a-f]*\"" "$launch") || fail "the launch page does not lead to $base: $(cat "$launch")"
token=${target#*#t=}
token=${token%\"}
[ -n "$token" ] || fail "no session token in the launch page"
grep -qx -- "--class=$id" "$work/stub-args" || fail "the window's class is not $id: $(tr '\n' ' ' <"$work/stub-args")"
http -H "X-App-Token: $token" "$base/api/state" >/dev/null || fail "the window's token is refused"
http -X POST -H "X-App-Token: $token" -H 'Content-Type: application/json' -d '{}' "$base/api/quit" >/dev/null \
  || fail "POST /api/quit failed"
ended() { [ ! -e "/proc/$1" ] || grep -q '^[0-9]* (.*) Z' "/proc/$1/stat"; }
eventually 15 ended "$app_pid" || fail "the program did not end after /api/quit"
status=0
wait "$app_pid" || status=$?
app_pid=""
[ "$status" -eq 0 ] || fail "the program ended with status $status"

step "purging"
apt purge "$pkg" >/dev/null
installed && fail "$pkg is still installed"
left=$(while read -r f; do if [ -e "$f" ] || [ -L "$f" ]; then echo "$f"; fi; done <"$work/pkg-files")
[ -z "$left" ] || fail "left behind: $left"
usr_files >"$work/usr-after"
# Caches that the desktop's package triggers rebuild are shared, not the package's own.
added=$(comm -13 "$work/usr-before" "$work/usr-after" | grep -Ev '/(icon-theme|mimeinfo)\.cache$' || true)
[ -z "$added" ] || fail "new under /usr after purging: $added"
stale=$(grep -rlaF "$id" /usr/share/applications /usr/share/icons/hicolor 2>/dev/null || true)
[ -z "$stale" ] || fail "still naming $id after purging: $stale"
step "ok: $pkg $version installed, ran, validated and purged ($(wc -l <"$work/pkg-files") files)"
