# Shared by the package tests (sourced). The sourcing script defines fail.

# Polls a command for up to $1 seconds.
eventually() {
  local limit=$1
  shift
  for _ in $(seq $((limit * 10))); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}

# A request to the program on the loopback address, never through a proxy.
http() { curl -fsS --noproxy '*' --max-time 10 "$@"; }

# The program at base address $1 serves its page and answers /api/ping as Starloom version $2.
check_serving() {
  local ping page
  ping=$(http "$1/api/ping") || fail "GET $1/api/ping failed"
  if ! grep -Eq '"app": ?"Starloom"' <<<"$ping" || ! grep -Eq "\"version\": ?\"$2\"" <<<"$ping"; then
    fail "/api/ping answered $ping, want app Starloom version $2"
  fi
  page=$(http "$1/") || fail "GET $1/ failed"
  grep -q '<title>Starloom' <<<"$page" || fail "the page at $1/ is not Starloom's"
}
