# bench/lib.sh: shared steps of the benchmark scripts (sourced, not run).
#
#   source "$(dirname "$0")/lib.sh"
#   bench_init bench-xxx             # cd to the repo, temp dir, cleanup trap
#   bench_build velto-chat load      # configure + build the named targets
#   bench_db                         # throwaway MariaDB with the demo bot; exports DB_*
#   bench_upstreams --gemini-chunks 200 ...   # fake-upstreams; sets GEMINI_URL
#   bench_service [VAR=value ...]    # the service in production mode; sets SVC_PORT, SVC_PID
#
# Everything started here is stopped by the EXIT trap. BUILD_DIR overrides
# the build directory (default build/release).

bench_init() {
  cd "$(dirname "${BASH_SOURCE[1]}")/.." || exit 1
  ROOT=$(pwd)
  BUILD_DIR=${BUILD_DIR:-build/release}
  case "$BUILD_DIR" in /*) ;; *) BUILD_DIR="$ROOT/$BUILD_DIR" ;; esac
  BENCH_NAME=$1
  WORK=$(mktemp -d "/tmp/$BENCH_NAME.XXXXXX")
  DB_DIR="$ROOT/.run/$BENCH_NAME"
  BENCH_PIDS=()
  trap bench_cleanup EXIT
  trap 'exit 130' INT TERM
}

bench_cleanup() {
  local p
  for p in "${BENCH_PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${BENCH_PIDS[@]}"; do
    for _ in $(seq 100); do kill -0 "$p" 2>/dev/null || break; sleep 0.05; done
    kill -9 "$p" 2>/dev/null || true
  done
  if [ -n "${DB_DIR:-}" ]; then scripts/mariadb stop "$DB_DIR" >/dev/null 2>&1 || true; fi
  if [ -n "${KEEP_WORK:-}" ]; then echo "bench: work dir kept: $WORK" >&2; else rm -rf "$WORK"; fi
}

bench_build() {
  if [ -z "${BENCH_NO_BUILD:-}" ]; then
    scripts/install-deps >/dev/null
    cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    ninja -C "$BUILD_DIR" "$@" >/dev/null || { ninja -C "$BUILD_DIR" "$@" | tail -n 30; exit 1; }
  fi
}

bench_free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

bench_db() {
  scripts/mariadb start "$DB_DIR" --demo >/dev/null
  # shellcheck disable=SC1091
  source "$DB_DIR/env"
  export DB_HOST DB_PORT DB_USER DB_PASSWORD DB_NAME
}

bench_sql() {
  mariadb --no-defaults --socket="$DB_DIR/mysqld.sock" -uroot "$DB_NAME" "$@"
}

# Waits until a TCP port on 127.0.0.1 accepts connections (at most ~10 s).
bench_wait_port() {
  for _ in $(seq 200); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "bench: nothing listens on port $1" >&2
  return 1
}

# The Gemini stand-in (fake-upstreams) on a free port with the given flags.
bench_upstreams() {
  GEMINI_KEY=bench-key
  GEMINI_PORT=$(bench_free_port)
  "$BUILD_DIR/fake-upstreams" --gemini-port "$GEMINI_PORT" --gemini-key "$GEMINI_KEY" "$@" \
    >"$WORK/upstreams.log" 2>&1 &
  UPSTREAMS_PID=$!
  BENCH_PIDS+=("$UPSTREAMS_PID")
  bench_wait_port "$GEMINI_PORT"
  GEMINI_URL="http://127.0.0.1:$GEMINI_PORT"
}

# The service in production mode in its own working dir (templates/, static/,
# an empty .env.production: the mode comes from the file, and production
# leaves debug lines out). Extra VAR=value arguments go into its environment.
# GEMINI_URL and GEMINI_KEY must be set (bench_upstreams or the caller).
# SVC_BIN runs another build of the service (default $BUILD_DIR/velto-chat).
# BENCH_WRAP (e.g. "gdb -batch -ex run -ex bt --args") runs it under a tool.
bench_service() {
  local dir="$WORK/svc"
  mkdir -p "$dir"
  cp -r templates static "$dir/"
  : >"$dir/.env.production"
  SVC_PORT=$(bench_free_port)
  # The load comes from one loopback address: no turn budget unless asked for.
  (cd "$dir" && exec env APP_ENV=production PORT="$SVC_PORT" RATE_LIMIT_TURNS_PER_MINUTE_PER_IP=0 \
      GOOGLE_API_KEY="$GEMINI_KEY" GOOGLE_GEMINI_BASE_URL="$GEMINI_URL" "$@" \
      ${BENCH_WRAP:-} "${SVC_BIN:-$BUILD_DIR/velto-chat}" >"$WORK/service.out" 2>&1) &
  SVC_PID=$!
  BENCH_PIDS+=("$SVC_PID")
  bench_wait_port "$SVC_PORT" || { tail -n 20 "$WORK/service.out" >&2; exit 1; }
  if ! grep -q "production mode" "$WORK/service.out" "$dir"/logs/* 2>/dev/null; then
    echo "bench: the service did not start in production mode" >&2
    exit 1
  fi
}

bench_header() {
  echo "== $1"
  echo "machine: $(nproc) cores, $(awk '/MemTotal/ {printf "%.0f GiB", $2/1048576}' /proc/meminfo), $(uname -r)"
}

# Stops one process started here and waits for it.
bench_stop() {
  kill "$1" 2>/dev/null || true
  for _ in $(seq 200); do kill -0 "$1" 2>/dev/null || return 0; sleep 0.05; done
  kill -9 "$1" 2>/dev/null || true
}
