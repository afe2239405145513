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

# TLS in front of the Gemini stand-in, as the real API is reached: nginx
# terminating TLS on a free port and passing every request to GEMINI_PORT
# unbuffered. $1 is "h1" (HTTP/1.1 only: no ALPN for h2) or "h2" (nginx's
# `ssl http2`; libcurl negotiates HTTP/2). The certificate is a throwaway one
# for localhost; TLS_BUNDLE is the system CA bundle with it appended, for the
# service's SSL_CERT_FILE (so the whole system bundle's cost is seen). Sets
# GEMINI_URL to https://localhost:PORT and NGINX_PID.
bench_tls_front() {
  local mode=$1 dir="$WORK/tls-front" listen
  command -v nginx >/dev/null || DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends nginx-light >/dev/null
  mkdir -p "$dir/tmp"
  chmod 0777 "$dir/tmp"
  chmod a+x "$WORK" "$dir"
  if [ ! -f "$dir/cert.pem" ]; then
    openssl req -x509 -newkey rsa:2048 -nodes -keyout "$dir/key.pem" -out "$dir/cert.pem" -days 3 \
      -subj /CN=localhost -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" >/dev/null 2>&1
    cat /etc/ssl/certs/ca-certificates.crt "$dir/cert.pem" >"$dir/bundle.pem"
  fi
  TLS_BUNDLE="$dir/bundle.pem"
  TLS_PORT=$(bench_free_port)
  listen="127.0.0.1:$TLS_PORT ssl"
  [ "$mode" = h2 ] && listen="$listen http2"
  cat >"$dir/nginx.conf" <<NGX
worker_processes 2;
worker_rlimit_nofile $(ulimit -Hn);
pid $dir/nginx.pid;
error_log $dir/error.log;
events { worker_connections 20000; }
http {
  access_log off;
  client_body_temp_path $dir/tmp; proxy_temp_path $dir/tmp;
  fastcgi_temp_path $dir/tmp; uwsgi_temp_path $dir/tmp; scgi_temp_path $dir/tmp;
  upstream gemini { server 127.0.0.1:$GEMINI_PORT; keepalive 64; }
  server {
    listen $listen;
    ssl_certificate $dir/cert.pem;
    ssl_certificate_key $dir/key.pem;
    keepalive_timeout 300s;
    location / {
      proxy_pass http://gemini;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_buffering off;
      proxy_request_buffering off;
      proxy_read_timeout 600s;
    }
  }
}
NGX
  nginx -c "$dir/nginx.conf" -p "$dir" || { cat "$dir/error.log" >&2; exit 1; }
  NGINX_PID=$(cat "$dir/nginx.pid")
  BENCH_PIDS+=("$NGINX_PID")
  bench_wait_port "$TLS_PORT"
  GEMINI_URL="https://localhost:$TLS_PORT"
}

# user+system CPU seconds of the given processes so far, summed.
bench_cpu_s() {
  local p t=0
  for p in "$@"; do t=$(( t + $(awk '{print $14+$15}' "/proc/$p/stat" 2>/dev/null || echo 0) )); done
  awk -v t="$t" -v hz="$(getconf CLK_TCK)" 'BEGIN {printf "%.1f", t/hz}'
}
