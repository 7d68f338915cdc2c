#!/usr/bin/env bash
# The Windows packages under Wine, as a user would meet them: the portable zip's contents, then
# the installer run silently (/S) in a Wine prefix of the build's own, what it put in place (the
# program, the Start-menu shortcut read back through the shell, the uninstall entry), the
# installed program started with a stub browser, the uninstaller refusing while the program
# runs, and the silent uninstall removing everything the installer added while the user's
# configuration folder stays. Needs the cross build's browser_stub.exe and shortcut_probe.exe.
# `make test-package-windows` runs it through scripts/isolated, so that a Starloom running on
# this machine is not the one the installed program finds; the Wine server starts in there too.
# Usage: tests/package/windows_test.sh <cross build folder>
set -euo pipefail
. "$(dirname "$0")/common.sh"

[ $# -eq 1 ] || { echo "usage: $0 <cross build folder>" >&2; exit 2; }

win=$(cd "$1" && pwd)
info() { sed -n "s/^$1=//p" "$win/packaging/windows-package.txt"; }
app_id=$(info app_id)
version=$(info version)
exe=$(info exe)
setup=$(info setup)
zip=$(info zip)

step() { echo "windows_test: $*"; }
fail() {
  echo "windows_test: FAIL: $*" >&2
  exit 1
}

export WINEPREFIX=$win/wineprefix-package
export WINEDEBUG=-all
# No Mono or Gecko dialogs, and no Linux menu entries made from the Start-menu shortcut.
export WINEDLLOVERRIDES="mscoree=;mshtml=;winemenubuilder.exe=d"
unset DISPLAY WAYLAND_DISPLAY
work=$(mktemp -d)
# Whatever Wine would still write for the desktop lands here, never in the user's home.
export XDG_DATA_HOME=$work/xdg-data XDG_CONFIG_HOME=$work/xdg-config

# Ends every Windows process of the prefix, and with them the server (which then writes the
# registry to disk).
stop_wine() {
  wineserver -k 2>/dev/null || true
  wineserver -w 2>/dev/null || true
}
# One server kept up between the steps; it cannot be made persistent while another runs.
restart_wine() {
  stop_wine
  wineserver -p
}

app_pid=""
cleanup() {
  if [ -n "$app_pid" ]; then kill "$app_pid" 2>/dev/null || true; fi
  stop_wine
  rm -rf "$work"
}
trap cleanup EXIT

# Text from a Windows program without the CR of its line ends.
wine_out() { wine "$@" 2>/dev/null | tr -d '\r'; }
unix_path() { realpath -m "$(winepath -u "$1" 2>/dev/null)"; }
# The string value of $1 (a REG_SZ or REG_DWORD) under the uninstall key.
uninstall_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\'"$app_id"
reg_value() { wine_out reg query "$uninstall_key" /v "$1" | sed -n "s/^ *$1 *REG_[A-Z]* *//p"; }
has_uninstall_key() { wine reg query "$uninstall_key" >/dev/null 2>&1; }
# The UTF-16 strings of a program's version information: the value after the key $2.
version_value() { strings -el "$1" | grep -A1 -x "$2" | sed -n 2p; }

step "portable zip"
[ "$(unzip -Z1 "$zip" | sort | tr '\n' ' ')" = "Starloom/ Starloom/starloom.exe " ] \
  || fail "the zip holds $(unzip -Z1 "$zip" | tr '\n' ' '), want Starloom/starloom.exe only"
unzip -q "$zip" -d "$work/zip"
cmp -s "$work/zip/Starloom/starloom.exe" "$exe" || fail "the zip's starloom.exe is not the built one"

step "version information"
for f in "$exe" "$setup"; do
  [ "$(version_value "$f" ProductVersion)" = "$version" ] || fail "$(basename "$f"): ProductVersion is not $version"
  [ "$(version_value "$f" FileVersion)" = "$version" ] || fail "$(basename "$f"): FileVersion is not $version"
done
[ "$(version_value "$exe" ProductName)" = Starloom ] || fail "starloom.exe: ProductName is not Starloom"

# Where the installer puts things, in Windows' and Linux' spelling.
locate() {
  appdata_win=$(wine_out cmd /c echo %APPDATA%)
  localappdata_win=$(wine_out cmd /c echo %LOCALAPPDATA%)
  appdata=$(unix_path "$appdata_win")
  localappdata=$(unix_path "$localappdata_win")
  [ -d "$appdata" ] && [ -d "$localappdata" ] || fail "no %APPDATA% or %LOCALAPPDATA% in $WINEPREFIX"
  instdir_win="$localappdata_win\\Programs\\Starloom"
  instdir=$localappdata/Programs/Starloom
  link_win="$appdata_win\\Microsoft\\Windows\\Start Menu\\Programs\\Starloom.lnk"
  link=$appdata/Microsoft/Windows/Start\ Menu/Programs/Starloom.lnk
}
if [ -f "$WINEPREFIX/system.reg" ]; then
  restart_wine
  locate
  if has_uninstall_key || [ -e "$instdir" ] || [ -e "$link" ]; then
    step "the prefix holds remains of an installation from an earlier run: starting afresh"
    stop_wine
    rm -rf "$WINEPREFIX"
  fi
fi
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  step "creating the Wine prefix"
  wineboot -i >/dev/null 2>&1 || true
  restart_wine
  locate
fi
users=$WINEPREFIX/drive_c/users
confdir=$appdata/Starloom

# The user's own settings, which the uninstaller must leave as they are.
rm -rf "$confdir"
mkdir -p "$confdir"
printf '{"proxyMode":"none","concurrency":4}' >"$confdir/config.json"
conf_files() { (cd "$confdir" && find . -type f -print0 | sort -z | xargs -0 sha256sum); }
# The stub where the program's browser search finds it (no Edge, no Chrome in the prefix).
stubdir=$localappdata/Google/Chrome/Application
rm -rf "$stubdir"
mkdir -p "$stubdir"
cp "$win/browser_stub.exe" "$stubdir/chrome.exe"

# Files only: the per-user folders the installer fills (Programs, the Start menu) are shared.
# The temporary folder is left out: Windows itself empties the uninstaller's copy there at the
# next restart. The configuration folder and the stub's record are checked on their own.
user_files() {
  find "$users" \( -type f -o -type l \) -print | grep -v -e '/Temp/' -e "^$confdir/" -e "^$stubdir/calls.txt$" | sort
}
user_files >"$work/files-before"

step "silent install of $(basename "$setup")"
# The shell's trace shows the shortcut's property store being written where Wine's shell
# cannot read it back.
WINEDEBUG=fixme+shell,trace+shell wine "$setup" /S 2>"$work/install-trace" || fail "the installer failed (status $?)"
user_files >"$work/files-installed"
added=$(comm -13 "$work/files-before" "$work/files-installed")
want=$(printf '%s\n' "$instdir/starloom.exe" "$instdir/uninstall.exe" "$link" | sort)
[ "$added" = "$want" ] || fail "the installer added:
$added
want:
$want"
cmp -s "$instdir/starloom.exe" "$exe" || fail "the installed starloom.exe is not the built one"

step "Start-menu shortcut"
wine_out "$win/shortcut_probe.exe" "$link_win" >"$work/link" || fail "the shortcut cannot be loaded: $(cat "$work/link")"
field() { sed -n "s/^$1=//p" "$work/link"; }
[ "$(field target)" = "$instdir_win\\starloom.exe" ] || fail "the shortcut points at $(field target)"
[ "$(field workdir)" = "$instdir_win" ] || fail "the shortcut starts in $(field workdir)"
[ "$(field icon)" = "$instdir_win\\starloom.exe,0" ] || fail "the shortcut's icon is $(field icon)"
[ -n "$(field description)" ] || fail "the shortcut has no description"
if grep -q '^appid=' "$work/link"; then
  [ "$(field appid)" = "$app_id" ] || fail "the shortcut's AppUserModelID is '$(field appid)', want $app_id"
elif [ "$(field appid-error)" = 0x80004001 ]; then
  # Wine's shell accepts a link's properties without keeping them (E_NOTIMPL on reading); what
  # can be seen is the installer loading the saved link, setting a property, committing the
  # store and saving the link again.
  load=$(grep -n "IPersistFile_fnLoad .*Starloom.lnk" "$work/install-trace" | head -1 | cut -d: -f1)
  [ -n "$load" ] || fail "the installer never opened the saved shortcut again"
  tail -n "+$load" "$work/install-trace" | grep -o -e 'propertystore_SetValue' -e 'propertystore_Commit' \
    -e 'IPersistFile_fnSave .*Starloom.lnk' | cut -d' ' -f1 | uniq | tr '\n' ' ' >"$work/calls" || true
  [ "$(cat "$work/calls")" = "propertystore_SetValue propertystore_Commit IPersistFile_fnSave " ] \
    || fail "the shortcut's AppUserModelID was not written (calls: $(cat "$work/calls"))"
  step "note: Wine keeps no link properties; the AppUserModelID was written (SetValue, Commit, Save), not read back"
else
  fail "the shortcut's property store cannot be read: $(field appid-error)"
fi

step "uninstall entry $uninstall_key"
want_value() { [ "$(reg_value "$1")" = "$2" ] || fail "uninstall entry: $1 is '$(reg_value "$1")', want '$2'"; }
want_value DisplayName Starloom
want_value DisplayVersion "$version"
want_value DisplayIcon "$instdir_win\\starloom.exe,0"
want_value InstallLocation "$instdir_win"
want_value UninstallString "\"$instdir_win\\uninstall.exe\""
want_value QuietUninstallString "\"$instdir_win\\uninstall.exe\" /S"
want_value NoModify 0x1
want_value NoRepair 0x1
[ -n "$(reg_value Publisher)" ] || fail "uninstall entry: no Publisher"
size=$(reg_value EstimatedSize)
[ $((size)) -ge $(($(stat -c %s "$exe") / 1024)) ] || fail "uninstall entry: EstimatedSize $size KB is below the program's size"
if wine reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\'"$app_id" >/dev/null 2>&1; then
  fail "an uninstall entry for all users was written"
fi

log=$confdir/app.log
serving() { grep -qE '本地服务已启动: |检测到已有实例' "$log" 2>/dev/null; }
# Starts the installed program and sets base (its address) and token (from its launch page).
start_app() {
  rm -f "$log"
  SLM_API_BASE=http://127.0.0.1:9 wine "$instdir/starloom.exe" >"$work/app-out" 2>&1 &
  app_pid=$!
  eventually 60 serving || fail "no serving line in the log: $(cat "$log" "$work/app-out" 2>/dev/null)"
  grep -q '检测到已有实例' "$log" && fail "another instance of the program runs on this machine; end it first"
  base=$(sed -n 's/.*本地服务已启动: \([^\r]*\).*/\1/p' "$log" | tail -1)
  eventually 30 test -f "$confdir/launch.html" || fail "no launch page in $confdir"
  token=$(grep -o '#t=[0-9a-f]*' "$confdir/launch.html" | head -1 | cut -c4-)
  [ ${#token} -eq 32 ] || fail "no session token in the launch page: $(cat "$confdir/launch.html")"
}
quit_app() {
  http -X POST -H "X-App-Token: $token" -H 'Content-Type: application/json' -d '{}' "$base/api/quit" >/dev/null \
    || fail "POST /api/quit failed"
  local status=0
  wait "$app_pid" || status=$?
  app_pid=""
  [ "$status" -eq 0 ] || fail "the program ended with status $status: $(cat "$log")"
}

step "running the installed program with a browser stub"
start_app
check_serving "$base" "$version"
http -H "X-App-Token: $token" "$base/api/state" >/dev/null || fail "the window's token is refused"
eventually 30 test -s "$stubdir/calls.txt" || fail "the browser stub was not started"
grep -q -- "--app=" "$stubdir/calls.txt" || fail "the stub was not started as an app window: $(cat "$stubdir/calls.txt")"

step "silent uninstall while the program runs: refused, nothing changed"
# Run in place (_?=) so that its status is this process's.
status=0
wine "$instdir/uninstall.exe" /S "_?=$instdir_win" >/dev/null 2>&1 || status=$?
[ "$status" -eq 2 ] || fail "the uninstaller ended with status $status while the program runs, want 2 (aborted)"
user_files >"$work/files-refused"
cmp -s "$work/files-installed" "$work/files-refused" || fail "the refused uninstall changed files:
$(diff "$work/files-installed" "$work/files-refused")"
has_uninstall_key || fail "the refused uninstall removed the uninstall entry"
step "silent install over the running program: refused, nothing changed"
status=0
wine "$setup" /S >/dev/null 2>&1 || status=$?
[ "$status" -eq 2 ] || fail "the installer ended with status $status while the program runs, want 2 (aborted)"
user_files >"$work/files-refused"
cmp -s "$work/files-installed" "$work/files-refused" || fail "the refused install changed files:
$(diff "$work/files-installed" "$work/files-refused")"
cmp -s "$instdir/starloom.exe" "$exe" || fail "the refused install changed starloom.exe"
quit_app
# The stub browser stays open like a real window; end it and everything else of this prefix.
restart_wine

step "silent uninstall"
conf_files >"$work/conf-before"
grep -q ' ./config.json$' "$work/conf-before" && grep -q ' ./app.log$' "$work/conf-before" \
  || fail "the configuration folder lacks config.json or app.log: $(cat "$work/conf-before")"
wine "$instdir/uninstall.exe" /S >/dev/null 2>&1 || fail "the uninstaller failed to start (status $?)"
# The uninstaller runs on from a copy in the temporary folder.
uninstalled() { [ ! -e "$instdir" ] && ! has_uninstall_key; }
eventually 60 uninstalled || fail "still installed a minute later: $(ls "$instdir" 2>&1)"
stop_wine
user_files >"$work/files-after"
left=$(comm -13 "$work/files-before" "$work/files-after")
[ -z "$left" ] || fail "left behind after uninstalling: $left"
gone=$(comm -23 "$work/files-before" "$work/files-after")
[ -z "$gone" ] || fail "removed by the uninstaller though not its own: $gone"
stale=$(grep -l -F "$app_id" "$WINEPREFIX"/*.reg || true)
[ -z "$stale" ] || fail "the registry still names $app_id: $stale"
conf_files >"$work/conf-after"
cmp -s "$work/conf-before" "$work/conf-after" || fail "the uninstaller changed the configuration folder:
$(diff "$work/conf-before" "$work/conf-after")"
step "ok: $(basename "$setup") ($(stat -c %s "$setup") bytes) and $(basename "$zip") ($(stat -c %s "$zip") bytes) installed, ran and uninstalled"
