# shellcheck shell=bash
# Shell helpers the benchmark runners share (bench/run-*, scripts/bench), sourced from the
# repository's root: messages, builds, process trees and their CPU time, ports, answer checks, and
# wrk's figures with the medians and ratios made of them. A helper's own complaint starts with the
# runner's name ("run-http: ...").

# say TEXT...: one line on stderr.
say() { printf '%s\n' "$*" >&2; }

# die TEXT...: says TEXT after the runner's name and ends the runner.
die() {
  say "${0##*/}: $*"
  exit 1
}

# need TOOL...: ends the runner unless every TOOL is on the PATH (or in /usr/sbin, where nginx is).
need() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] || die "$tool is missing"
  done
}

# build_bench DIR TARGET...: builds TARGETs in the Release tree DIR with the benchmarks on (the
# build's log on stderr); prints DIR.
build_bench() {
  local dir=$1
  shift
  BUILD_DIR=$dir EXTRA_CMAKE=-DPARVIX_BUILD_BENCH=ON scripts/build-release "$@"
}

# ---- Processes ----

# tree_of PID: PID and its descendants that are still running, on one line.
tree_of() {
  local -a todo=("$1") found=()
  local table pid child parent
  table=$(ps -e -o pid=,ppid=)
  while [ ${#todo[@]} -gt 0 ]; do
    pid=${todo[0]}
    todo=("${todo[@]:1}")
    [ -d "/proc/$pid" ] || continue
    found+=("$pid")
    while read -r child parent; do
      [ "$parent" = "$pid" ] && todo+=("$child")
    done <<<"$table"
  done
  echo "${found[@]}"
}

# stop_tree PID: stops PID and its descendants (TERM, then KILL after 5 s) and reaps PID.
stop_tree() {
  local -a tree
  read -r -a tree <<<"$(tree_of "$1")"
  [ ${#tree[@]} -gt 0 ] || return 0
  kill -TERM "${tree[@]}" 2>/dev/null || true
  for _ in $(seq 50); do
    kill -0 "${tree[@]}" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "${tree[@]}" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

# user_system_ticks PID: the process's user and system time so far, in clock ticks ("U S").
user_system_ticks() {
  local stat
  local -a fields
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  read -r -a fields <<<"${stat##*) }"  # after the command name, which may hold spaces
  echo "${fields[11]} ${fields[12]}"   # utime, stime
}

# cpu_ticks PID...: the processor time the processes have used so far, in clock ticks (a process
# that has gone counts nothing).
cpu_ticks() {
  local sum=0 pid user system
  for pid in "$@"; do
    read -r user system < <(user_system_ticks "$pid") || continue
    sum=$((sum + user + system))
  done
  echo "$sum"
}

# settle ROOT_PID: waits (up to 60 s) until the server's tree has been idle for half a second, so
# that work queued by the last load (requests wrk gave up on) does not slow the next one.
settle() {
  local -a tree
  local before after
  read -r -a tree <<<"$(tree_of "$1")"
  for _ in $(seq 120); do
    before=$(cpu_ticks "${tree[@]}")
    sleep 0.5
    after=$(cpu_ticks "${tree[@]}")
    [ $((after - before)) -le 5 ] && return 0
  done
  say "${0##*/}: the server ($1) is still busy; measuring anyway"
}

# ---- Ports and answers ----

# free_port: a TCP port on 127.0.0.1 that nothing listened on a moment ago.
free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# port_from_log LOG WHAT PID: waits (up to 60 s, while PID runs) for a
# "listening on http://127.0.0.1:PORT/" line in LOG and prints PORT; otherwise says that WHAT did
# not start, shows LOG and fails.
port_from_log() {
  local log=$1 what=$2 pid=$3 port
  for _ in $(seq 600); do
    port=$(grep -o 'listening on http://127\.0\.0\.1:[0-9]*' "$log" 2>/dev/null | head -n1 |
      sed 's/.*://') || true
    [ -n "$port" ] && { echo "$port"; return 0; }
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  say "${0##*/}: $what did not start:"
  cat "$log" >&2
  return 1
}

# wait_healthy PORT: waits (up to 5 s) until the host on PORT answers /healthz; fails otherwise.
wait_healthy() {
  for _ in $(seq 100); do
    curl -fs "http://127.0.0.1:$1/healthz" >/dev/null 2>&1 && return 0
    sleep 0.05
  done
  return 1
}

# check URL FORMAT OUT [HEADERS]: the answer is 200 with an image of FORMAT (JPG or GIF), kept in
# OUT (its headers in HEADERS); prints how many seconds the request took. Otherwise prints why
# not and fails.
check() {
  local url=$1 format=$2 out=$3 headers=${4:-/dev/null} got seconds code type magic
  local want_type want_magic
  case $format in
    JPG) want_type=image/jpeg want_magic=ffd8ff ;;
    GIF) want_type=image/gif want_magic=474946 ;;
  esac
  if ! got=$(curl -sS --max-time 60 -o "$out" -D "$headers" \
    -w '%{time_total} %{http_code} %{content_type}' "$url" 2>&1); then
    echo "curl failed: $got"
    return 1
  fi
  seconds=${got%% *}
  got=${got#* }
  code=${got%% *}
  type=${got#* }
  magic=$(head -c 3 "$out" | od -An -tx1 | tr -d ' \n')
  if [ "$code" != 200 ] || [ "${type%%;*}" != "$want_type" ] || [ "$magic" != "$want_magic" ]; then
    echo "answered $got, body starts $magic (want 200 $want_type, $want_magic)"
    return 1
  fi
  echo "$seconds"
}

# ---- wrk's figures ----

# The awk function ms(t): one of wrk's times (12.34us, 5.67ms, 1.20s, 1.00m) in milliseconds.
wrk_ms_awk='function ms(t, v) {
  v = t + 0
  if (t ~ /us$/) return v / 1000
  if (t ~ /ms$/) return v
  if (t ~ /m$/) return v * 60000
  if (t ~ /s$/) return v * 1000
  return v
}'

# to_ms TIME: one of wrk's times in milliseconds (four decimals; callers round).
to_ms() {
  awk -v t="$1" "$wrk_ms_awk"' BEGIN { printf "%.4f\n", ms(t) }'
}

# read_wrk FILE: the figures of one wrk run's output, on one line:
#   requests seconds req/s non2xx socket_errors p50_ms p99_ms
# seconds is the run's length, socket_errors connect/read/write/timeout, the latencies "-" without
# --latency or where nothing was answered. Prints nothing and fails where wrk gave no figures.
# Goodput, the 200 answers per second, is (requests - non2xx) / seconds.
read_wrk() {
  awk "$wrk_ms_awk"'
    / requests in / { n = $1; t = $4; sub(",", "", t); s = ms(t) / 1000 }
    /^Requests\/sec:/ { rps = $2 }
    /Non-2xx or 3xx responses:/ { bad = $NF }
    /Socket errors:/ { gsub(",", ""); err = $4 "/" $6 "/" $8 "/" $10 }
    $1 == "50%" { p50 = ms($2) }
    $1 == "99%" { p99 = ms($2) }
    END {
      if (n == "" || rps == "") exit 1
      if (n == 0 || p50 == "") p50 = "-"
      if (n == 0 || p99 == "") p99 = "-"
      printf "%d %.4f %s %d %s %s %s\n", n, s, rps, bad, (err == "" ? "0/0/0/0" : err), p50, p99
    }' "$1"
}

# goodput REQUESTS SECONDS NON2XX: 200 answers per second, one decimal.
goodput() {
  awk -v n="$1" -v s="$2" -v bad="$3" 'BEGIN { printf "%.1f\n", (s > 0 ? (n - bad) / s : 0) }'
}

# ---- Medians and ratios ----

# median VALUE...: the median of the numbers among the VALUEs (the middle one as given, or the
# mean of the two middle ones); "-" where there is none.
median() {
  printf '%s\n' "$@" | awk '$1 ~ /^[0-9.]+$/' | sort -g | awk '{ v[NR] = $1 } END {
    if (NR == 0) print "-"; else if (NR % 2) print v[(NR + 1) / 2];
    else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# spread: the smallest, the median (as by median) and the largest of the numbers on stdin, one a
# line, as "MIN MEDIAN MAX"; "0 0 0" where there is none, so that a table can print it as numbers.
spread() {
  local -a values
  mapfile -t values < <(sort -g)
  [ ${#values[@]} -gt 0 ] || { echo "0 0 0"; return; }
  echo "${values[0]} $(median "${values[@]}") ${values[-1]}"
}

# ratio A B: A / B to two places, or n/a where either is missing or B is not above 0.
ratio() {
  awk -v a="${1:-}" -v b="${2:-}" 'BEGIN {
    if (a !~ /^[0-9.]+$/ || b !~ /^[0-9.]+$/ || b + 0 <= 0) print "n/a"
    else printf "%.2f\n", a / b }'
}
