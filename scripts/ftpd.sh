# Sourced helper: starts and stops a throwaway FTP server (scripts/ftpd.py) on
# 127.0.0.1 with a fresh random password that lives only in the environment.
#   ftpd_start ROOT LIFETIME [--anonymous]  sets FTPD_PORT, FTPD_USER, FTPD_PID,
#                                           exports ZEB_FTPD_PASSWORD
#   ftpd_stop
# The server stops by itself after LIFETIME seconds or when the shell that
# started it is gone, so a killed script leaves nothing running.

FTPD_PY="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/ftpd.py"

ftpd_random_password() {
  # 24 characters from the kernel's random source, letters and digits only
  # so that they need no quoting in a URL.
  LC_ALL=C tr -dc 'A-Za-z0-9' </dev/urandom | head -c 24
}

ftpd_start() {
  local root=$1 lifetime=$2
  shift 2
  FTPD_USER=${FTPD_USER:-zeb}
  ZEB_FTPD_PASSWORD=$(ftpd_random_password)
  export ZEB_FTPD_PASSWORD
  local portfile
  portfile=$(mktemp "${TMPDIR:-/tmp}/zeb32-ftpd-port.XXXXXX")
  rm -f "$portfile"
  /usr/bin/python3 "$FTPD_PY" --root "$root" --user "$FTPD_USER" --port-file "$portfile" \
    --lifetime "$lifetime" "$@" &
  FTPD_PID=$!
  local i
  for i in $(seq 1 100); do
    if [ -s "$portfile" ]; then
      FTPD_PORT=$(cat "$portfile")
      rm -f "$portfile"
      return 0
    fi
    kill -0 "$FTPD_PID" 2>/dev/null || break
    sleep 0.1
  done
  echo "ftpd: the FTP server did not start" >&2
  kill "$FTPD_PID" 2>/dev/null
  rm -f "$portfile"
  return 1
}

ftpd_stop() {
  if [ -n "${FTPD_PID:-}" ]; then
    kill "$FTPD_PID" 2>/dev/null
    wait "$FTPD_PID" 2>/dev/null
    FTPD_PID=
  fi
}
