# shellcheck shell=bash
# shellcheck disable=SC2034,SC2154  # the servers' globals: set by the runner, or set for it
# Shell helpers the benchmark runners share (bench/run-*, scripts/bench), sourced from the
# repository's root: messages, builds, process trees and their CPU time, ports, answer checks,
# wrk's figures with the medians and ratios made of them, and the servers under load that
# run-http and run-formats measure side by side (the photos, parvix-host and sharp, wrk's runs
# by rounds). A helper's own complaint starts with the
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

# check URL FORMAT OUT [HEADERS]: the answer is 200 with an image of FORMAT (JPG, GIF, PNG, WEBP
# or AVIF), kept in OUT (its headers in HEADERS); prints how many seconds the request took.
# Otherwise prints why not and fails.
check() {
  local url=$1 format=$2 out=$3 headers=${4:-/dev/null} got seconds code type magic
  local want_type want_magic
  # want_magic: a pattern of the body's first 12 bytes in hex (. any digit).
  case $format in
    JPG) want_type=image/jpeg want_magic=ffd8ff ;;
    GIF) want_type=image/gif want_magic=474946 ;;
    PNG) want_type=image/png want_magic=89504e470d0a1a0a ;;
    WEBP) want_type=image/webp want_magic=52494646........57454250 ;;         # RIFF....WEBP
    AVIF) want_type=image/avif want_magic=........6674797061766966 ;;       # ....ftypavif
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
  magic=$(head -c 12 "$out" | od -An -tx1 | tr -d ' \n')
  if [ "$code" != 200 ] || [ "${type%%;*}" != "$want_type" ] || [[ ! $magic =~ ^$want_magic ]]
  then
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

# ---- Servers under load (run-http, run-formats) ----
# A runner sets `build` (the Release tree built with parvix-host, libparvix.so and thumb_quality)
# and `cores`, calls load_settings, open_work, make_photos, and starts its servers; the helpers
# below keep their state in these globals: work, photos, started, root_pid, port_of, sampler,
# sharp_version, sharp_workers, and the cell_* figures.

# load_settings: the load's settings from the environment (the runners' headers describe them):
# duration, min_answers, rounds, warmup, connections, wrk_threads, wrk_timeout, and base_seconds,
# DURATION in whole seconds.
load_settings() {
  duration=${DURATION:-10s}
  min_answers=${MIN_ANSWERS:-10}
  rounds=${ROUNDS:-1}
  warmup=${WARMUP:-1s}
  connections=${CONNECTIONS:-8}
  wrk_threads=${THREADS:-2}
  wrk_timeout=${TIMEOUT:-30s}
  base_seconds=$(awk -v ms="$(to_ms "$duration")" \
    'BEGIN { s = int(ms / 1000); print (s > 0 ? s : 1) }')
}

declare -A root_pid=() port_of=()  # by server name: its process tree's root, its port
started=()                         # the server processes we started (each the root of its tree)

# open_work PREFIX: a fresh folder `work` under the temporary one, removed at exit together with
# every server started; INT and TERM end the runner through it.
open_work() {
  work=$(mktemp -d "${TMPDIR:-/tmp}/$1.XXXXXX")
  trap close_work EXIT
  trap 'exit 130' INT TERM
}

close_work() {
  local pid
  [ -n "${sampler:-}" ] && kill "$sampler" 2>/dev/null
  for pid in "${started[@]}"; do stop_tree "$pid"; done
  rm -rf "$work"
}

# install_sharp: sharp from bench/peers/package-lock.json into $build/peers; sets sharp_version.
install_sharp() {
  say "== installing sharp from bench/peers/package-lock.json into $build/peers"
  mkdir -p "$build/peers"
  cp bench/peers/package.json bench/peers/package-lock.json "$build/peers/"
  (cd "$build/peers" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
  sharp_version=$(cd "$build/peers" && node -p "require('sharp/package.json').version")
}

# make_photos: the sweep's photos in $work/photos (`photos`), copied from mate-backgrounds, as
# the imaging library does not follow symbolic links; their names in jpeg_2560, jpeg_3840,
# png_1920, webp_2560 and webp_4096.
make_photos() {
  local mate=/usr/share/backgrounds/mate thumb_quality=$build/bench/thumb_quality
  photos=$work/photos
  mkdir -p "$photos"
  jpeg_2560=Garden.jpg                          # 2560 x 1600, baseline
  jpeg_3840=Elephants_3840x2160.jpg             # 3840 x 2160, progressive (made so if it is not)
  png_1920=Ubuntu-Mate-Cold-no-logo.png         # 1920 x 1280, RGB
  webp_2560=Garden.webp                         # 2560 x 1600, lossy, made from the JPEG
  webp_4096=Elephants-square.webp               # 4096 x 4096, lossy, made from the 5640x3172 JPEG
  cp "$mate/nature/$jpeg_2560" "$mate/desktop/$png_1920" "$photos/"
  if LC_ALL=C grep -qaP '\xff\xc2' "$mate/abstract/$jpeg_3840"; then  # a progressive frame header
    cp "$mate/abstract/$jpeg_3840" "$photos/"
  else
    jpegtran -copy all -progressive -outfile "$photos/$jpeg_3840" "$mate/abstract/$jpeg_3840"
  fi
  "$thumb_quality" webp "$photos/$jpeg_2560" "$photos/$webp_2560" 80
  "$thumb_quality" webp "$mate/abstract/Elephants_5640x3172.jpg" "$photos/$webp_4096" 80 4096
}

# start_parvix NAME FLAGS...: a parvix-host over the photos, one worker per core.
start_parvix() {
  local name=$1
  shift
  "$build/host/parvix-host" --quiet --threads "$cores" --listen 127.0.0.1:0 --images "$photos" \
    "$@" 2>"$work/$name.log" &
  started+=($!)
  root_pid[$name]=$!
  port_of[$name]=$(port_from_log "$work/$name.log" "parvix-host ($name)" "$!")
}

# start_sharp: bench/peers/sharp-server.js over the photos, a cluster of one process per core.
start_sharp() {
  sharp_workers=$cores
  node bench/peers/sharp-server.js --modules "$build/peers/node_modules" --root "$photos" \
    --workers "$sharp_workers" 2>"$work/sharp.log" &
  started+=($!)
  root_pid[sharp]=$!
  port_of[sharp]=$(port_from_log "$work/sharp.log" sharp-server "${root_pid[sharp]}")
}

# url SERVER FILE BOX FORMAT QUALITY: the thumbnail URL of FILE on SERVER, or nothing where the
# server cannot make that thumbnail.
url() {
  local server=$1 file=$2 box=$3 format=$4 quality=$5
  local width=${box%x*} height=${box#*x} base="http://127.0.0.1:${port_of[$server]}"
  case $server in
    parvix*) echo "$base/parvix?$width:$height;$format:$quality;$photos/$file;" ;;
    sharp) echo "$base/thumb?$width:$height;$format:$quality;$photos/$file;" ;;
    nginx)
      # nginx's filter writes the input's format: JPEG from JPEG, never GIF or JPEG from PNG.
      [ "$format" = JPG ] && [[ $file == *.jpg ]] &&
        echo "$base/thumb/$file?w=$width&h=$height&q=$quality"
      ;;
  esac
  return 0
}

# Peak of the summed VmRSS of the given processes, in KiB, written to FILE until killed.
sample_rss() {
  local out=$1 peak=0 sum key value _ pid
  shift
  while kill -0 "$$" 2>/dev/null; do  # $$: the script, should it end first
    sum=0
    for pid in "$@"; do
      while read -r key value _; do
        [ "$key" = VmRSS: ] && sum=$((sum + value))
      done <"/proc/$pid/status" 2>/dev/null || true
    done
    if [ "$sum" -gt "$peak" ]; then
      peak=$sum
      echo "$peak" >"$out"
    fi
    sleep 0.2
  done
}

sum_status() {  # sum_status FIELD PIDS...: the sum of a /proc/PID/status field, in KiB
  local field=$1 sum=0 key value _ pid
  shift
  for pid in "$@"; do
    while read -r key value _; do
      [ "$key" = "$field:" ] && sum=$((sum + value))
    done <"/proc/$pid/status" 2>/dev/null || true
  done
  echo "$sum"
}

# run SERVER URL CONNECTIONS ONE_REQUEST_SECONDS: loads URL with wrk after a warm-up, for
# DURATION or, where one request alone took long, for MIN_ANSWERS such requests; prints
#   "req/s goodput p50_ms p99_ms rss_MiB hwm_MiB non2xx answers run_seconds socket_errors"
# with socket_errors as connect/read/write/timeout, or "-" fields and "wrk-failed" at the end.
# Latencies are "-" where nothing was answered within the run.
run() {
  local server=$1 url=$2 conns=$3 one=$4 pid=${root_pid[$1]}
  local out=$work/wrk.$server.txt seconds
  local -a tree
  seconds=$(awk -v d="$base_seconds" -v t="$one" -v n="$min_answers" \
    'BEGIN { s = d; if (t * n > s) s = int(t * n) + 1; print s }')
  settle "$pid"
  if [ "$warmup" != 0 ]; then
    wrk -t"$wrk_threads" -c"$connections" -d"$warmup" --timeout "$wrk_timeout" "$url" \
      >/dev/null 2>&1 || true
    settle "$pid"
  fi
  read -r -a tree <<<"$(tree_of "$pid")"
  for p in "${tree[@]}"; do echo 5 >"/proc/$p/clear_refs" 2>/dev/null || true; done
  echo 0 >"$work/rss"
  sample_rss "$work/rss" "${tree[@]}" &
  sampler=$!
  wrk -t"$wrk_threads" -c"$conns" -d"${seconds}s" --timeout "$wrk_timeout" --latency "$url" \
    >"$out" 2>&1 || true
  kill "$sampler" 2>/dev/null
  wait "$sampler" 2>/dev/null || true
  sampler=""
  local hwm figures requests took rps non2xx sockerr p50 p99
  hwm=$(sum_status VmHWM "${tree[@]}")
  if ! figures=$(read_wrk "$out"); then
    say "${0##*/}: wrk gave no figures for $server:"
    cat "$out" >&2
    echo "- - - - - - - - - wrk-failed"
    return
  fi
  read -r requests took rps non2xx sockerr p50 p99 <<<"$figures"
  awk -v r="$rps" -v g="$(goodput "$requests" "$took" "$non2xx")" -v p50="$p50" -v p99="$p99" \
    -v m="$(cat "$work/rss")" -v h="$hwm" -v bad="$non2xx" -v n="$requests" -v run="$seconds" \
    -v e="$sockerr" 'BEGIN {
      if (p50 != "-") p50 = sprintf("%.1f", p50)
      if (p99 != "-") p99 = sprintf("%.1f", p99)
      printf "%.1f %s %s %s %.1f %.1f %d %d %d %s\n", r, g, p50, p99, m / 1024, h / 1024, bad, n,
        run, e }'
}

# note NON2XX ANSWERS RUN_SECONDS SOCKET_ERRORS: what to know about a run, or nothing.
note() {
  local non2xx=$1 answers=$2 ran=$3 sockerr=$4 text=""
  [ "$sockerr" = wrk-failed ] && { echo "wrk failed"; return; }
  [ "$ran" -gt "$base_seconds" ] && text="ran ${ran}s"
  [ "$answers" = 0 ] && text="${text:+$text, }nothing answered within the run"
  [ "$non2xx" != 0 ] && text="${text:+$text, }$non2xx non-2xx"
  [ "$sockerr" != 0/0/0/0 ] && text="${text:+$text, }socket errors c/r/w/t $sockerr"
  echo "$text"
}
# largest VALUES...: the largest number among VALUES, or "-" where there is none.
largest() {
  printf '%s\n' "$@" | awk '$1 ~ /^[0-9.]+$/' | sort -g | tail -n1 | grep . || echo -
}

# The figures of the measured cells, by "CELL|server": the medians over the rounds of req/s and
# p99, the largest peak memory figures, and what the runs' notes said.
declare -A cell_rps=() cell_p99=() cell_rss=() cell_hwm=() cell_note=()

# measure_cell CELL TITLE READY...: loads each READY server ("server|url|one request's seconds")
# ROUNDS times, the servers taking turns so that a burst of other work on the machine falls on
# all of them alike, and fills in the cell_* figures of "CELL|server".
measure_cell() {
  local cell=$1 title=$2 round entry server u one text
  local rps goodput p50 p99 rss hwm non2xx answers ran sockerr
  local -A rps_runs=() p99_runs=() rss_runs=() hwm_runs=() notes=()
  shift 2
  for round in $(seq "$rounds"); do
    for entry in "$@"; do
      IFS='|' read -r server u one <<<"$entry"
      if [ "$rounds" -gt 1 ]; then say "   $title: $server, round $round"; else
        say "   $title: $server"; fi
      read -r rps goodput p50 p99 rss hwm non2xx answers ran sockerr \
        <<<"$(run "$server" "$u" "$connections" "$one")"
      rps_runs[$server]+=" $rps"
      p99_runs[$server]+=" $p99"
      rss_runs[$server]+=" $rss"
      hwm_runs[$server]+=" $hwm"
      text=$(note "$non2xx" "$answers" "$ran" "$sockerr")
      [ -z "$text" ] || notes[$server]+="$text"$'\n'
    done
  done
  for entry in "$@"; do
    server=${entry%%|*}
    # shellcheck disable=SC2086  # the runs' figures are lists
    {
      cell_rps["$cell|$server"]=$(median ${rps_runs[$server]})
      cell_p99["$cell|$server"]=$(median ${p99_runs[$server]})
      cell_rss["$cell|$server"]=$(largest ${rss_runs[$server]})
      cell_hwm["$cell|$server"]=$(largest ${hwm_runs[$server]})
    }
    cell_note["$cell|$server"]=$(printf '%s' "${notes[$server]:-}" | sort -u | paste -sd ';' |
      sed 's/;/; /g')
  done
}
