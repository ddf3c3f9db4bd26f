# shellcheck shell=bash
# Starts the real FTP servers the tests talk to, each on a free 127.0.0.1
# port with its own temporary root, user and password, checks that each one
# really serves a login and transfers, and exports where they are:
#
#   ZEB_SERVERS="pyftpdlib vsftpd pureftpd proftpd"
#   ZEB_<NAME>_PORT  ZEB_<NAME>_USER  ZEB_<NAME>_PASS  ZEB_<NAME>_ROOT  ZEB_<NAME>_VERSION
#   ZEB_<NAME>_PORT6
#
# ZEB_<NAME>_PORT6 is the port of a second instance of the same server, with
# the same user, password and root, that listens on ::1 (IPv6) instead;
# ZEB_SERVERS_IPV6=NO starts none.
#
# It is sourced, not run, so that the variables reach the shell that runs the
# tests (the Win32 tests under Wine see the same environment):
#
#   source tests/servers/start.sh && build/posix/tests/zeb_tests; zeb_servers_stop
#
# ZEB_VSFTPD_LOG=NO turns vsftpd's log of every command off (the benchmark
# does not want the server writing a line per NOOP).
#
# ZEB_SERVERS_START picks a subset ("pyftpdlib vsftpd"); each one picked is
# required: the script returns non-zero when any of them fails to start, and
# then stops the others. zeb_servers_stop stops every server process, removes
# the test account and the temporary directory, and may be called any number
# of times. Should the shell that sourced this die without calling it, a
# watchdog does the same within a second; it also ends the servers after
# ZEB_SERVERS_LIFETIME seconds (three hours by default) in any case.
#
# Must run as root: vsftpd logs on real local accounts, so each run creates
# one, and the servers switch to it after the login.

# The ZEB_<NAME>_... variables are set by plain assignments and exported by
# name further down, which shellcheck cannot follow.
# shellcheck disable=SC2034

_ZEB_SERVERS_HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
_ZEB_PYTHON=/usr/bin/python3 # Debian's, which has pyftpdlib
_ZEB_ALL_SERVERS="pyftpdlib vsftpd pureftpd proftpd"
_ZEB_START_WAIT=20 # seconds a server may take to accept connections
_ZEB_ACCOUNT_MARK="zeb32 test servers for pid"

_zeb_say() { printf '  %s\n' "$*"; }

# $1 random bytes as letters and digits.
_zeb_random_text() { head -c "$1" /dev/urandom | base64 -w0 | tr '+/=' 'xyz'; }

# A port nobody listens on now. The server binds it a moment later; should
# another program take it in between, the server fails and gets a new one.
_zeb_free_port() {
  "$_ZEB_PYTHON" -c 'import socket
s = socket.socket()
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])'
}

# The address a server instance listens on: ::1 for the second instances
# (their names end in 6), 127.0.0.1 for every other.
_zeb_host_of() {
  case $1 in *6) echo ::1 ;; *) echo 127.0.0.1 ;; esac
}

# The same on ::1.
_zeb_free_port6() {
  "$_ZEB_PYTHON" -c 'import socket
s = socket.socket(socket.AF_INET6)
s.bind(("::1", 0))
print(s.getsockname()[1])'
}

# The first port of this run's passive ranges. The library listens on
# 16384-32767 in active mode and Linux picks outgoing ports from 32768 up, so
# the passive ports live in 10000-15999: ten slots of 600 ports, one per run,
# preferring a slot in which no socket is open (another worktree's tests may
# be running).
_zeb_passive_base() {
  local used try base port busy
  used=$(ss -Htan 2>/dev/null | awk '{ n = split($4, a, ":"); print a[n] }')
  for ((try = 0; try < 20; try++)); do
    base=$((10000 + (RANDOM % 10) * 600))
    busy=0
    for port in $used; do
      if [ "$port" -ge "$base" ] && [ "$port" -lt $((base + 600)) ]; then busy=1; break; fi
    done
    [ "$busy" -eq 0 ] && break
  done
  echo "$base"
}

# The start time of process $1 in clock ticks since boot (field 22 of its
# stat line, after the name in parentheses), which with the pid names one
# process for good; empty when there is no such process.
_zeb_start_time() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 0
  # shellcheck disable=SC2086 # the fields are wanted as words
  set -- ${stat##*) }
  echo "${20}"
}

# What is left of earlier runs whose shell died before anything could clean
# up: normally the watchdog does, but a SIGKILL aimed at both leaves the
# servers running. Only what carries this script's marks is touched, and a
# server only while its leader is the very process that was started.
_zeb_remove_stale_runs() {
  local name gecos owner dir
  for dir in "${TMPDIR:-/tmp}"/zeb-servers.*; do
    [ -f "$dir/owner" ] || continue
    kill -0 "$(cat "$dir/owner")" 2>/dev/null || _zeb_servers_cleanup "$dir" "" verify
  done
  while IFS=: read -r name _ _ _ gecos _; do
    case $gecos in
    "$_ZEB_ACCOUNT_MARK "*)
      owner=${gecos##* }
      kill -0 "$owner" 2>/dev/null || userdel -f "$name" >/dev/null 2>&1
      ;;
    esac
  done < <(getent passwd)
}

# Stops the servers of run directory $1, removes account $2 and the
# directory. Every server runs as the leader of its own session (setsid), so
# its session id finds the processes it forked for its clients too. With
# $3 = verify, a session counts only while its leader's start time is the
# one noted when it started (for runs of a shell that is long gone).
_zeb_servers_cleanup() {
  local run=$1 account=$2 verify=${3:-} pidfile sessions="" sid pids tries leader started
  for pidfile in "$run"/*/pid; do
    [ -f "$pidfile" ] || continue
    if [ "$verify" = verify ]; then
      read -r leader started <"${pidfile%pid}leader" 2>/dev/null || continue
      if [ -z "$started" ] || [ "$(_zeb_start_time "$leader")" != "$started" ]; then continue; fi
      sessions+=" $leader"
    else
      sessions+=" $(cat "$pidfile")"
    fi
  done
  for ((tries = 1; tries <= 31; tries++)); do
    pids=""
    for sid in $sessions; do
      # A zombie has ended already; it waits only for init to reap it.
      pids+=" $(ps -o pid=,stat= -s "$sid" 2>/dev/null | awk '$2 !~ /^Z/ { printf "%s ", $1 }')"
    done
    [ -z "${pids// /}" ] && break
    # TERM first; what is left after three seconds gets KILL.
    # shellcheck disable=SC2086
    if [ "$tries" -lt 31 ]; then kill -TERM $pids 2>/dev/null; else kill -KILL $pids 2>/dev/null; fi
    sleep 0.1
  done
  # The ended servers were orphans, which init reaps within a second or so;
  # waiting for that leaves no trace of them in a process listing.
  for ((tries = 0; tries < 20; tries++)); do
    pids=""
    for sid in $sessions; do pids+=$(ps -o pid= -s "$sid" 2>/dev/null); done
    [ -z "${pids// /}" ] && break
    sleep 0.1
  done
  if [ -n "$account" ] && getent passwd "$account" | grep -q ":$_ZEB_ACCOUNT_MARK "; then
    userdel -f "$account" >/dev/null 2>&1
  fi
  case $run in
  */zeb-servers.*) rm -rf "$run" ;;
  esac
}

# Called in a || list, the stop runs to its end even in a shell with set -e,
# where an expected failure (a kill of a process that has just ended) would
# otherwise leave the rest undone.
zeb_servers_stop() { _zeb_servers_stop_now || true; }

_zeb_servers_stop_now() {
  [ -n "${_ZEB_SERVERS_RUN:-}" ] || return 0
  local run=$_ZEB_SERVERS_RUN name upper key
  if [ -f "$run/watchdog.pid" ]; then
    kill -TERM "$(cat "$run/watchdog.pid")" 2>/dev/null
  fi
  _zeb_servers_cleanup "$run" "${_ZEB_SERVERS_ACCOUNT:-}"
  for name in ${_ZEB_SERVERS_NAMES:-}; do
    upper=${name^^}
    for key in PORT USER PASS ROOT VERSION PORT6; do unset "ZEB_${upper}_${key}"; done
  done
  for key in EXPIRED OTHERNAME UNKNOWN UNKNOWNLEAF OTHERNAME6; do unset "ZEB_TLS_BAD_${key}_PORT"; done
  unset ZEB_TLS_SERVERS ZEB_TLS_OTHER_SERVERS ZEB_TLS_CERTS ZEB_TLS_CA
  unset ZEB_SERVERS _ZEB_SERVERS_RUN _ZEB_SERVERS_ACCOUNT _ZEB_SERVERS_NAMES _ZEB_SERVERS_OWNER
  return 0
}

# Watches the shell that sourced this script; when it is gone, or the
# lifetime is over, cleans up as zeb_servers_stop would. Fully detached: its
# output goes nowhere, so that it never holds a pipe of whoever ran the tests.
_zeb_start_watchdog() {
  local run=$1 account=$2 owner=$_ZEB_SERVERS_OWNER lifetime=${ZEB_SERVERS_LIFETIME:-10800}
  (
    (
      exec </dev/null >/dev/null 2>&1
      echo "$BASHPID" >"$run/watchdog.pid"
      nap=""
      trap 'kill $nap 2>/dev/null; exit 0' TERM
      trap '' INT HUP
      end=$((SECONDS + lifetime))
      while kill -0 "$owner" 2>/dev/null && [ "$SECONDS" -lt "$end" ]; do
        sleep 1 &
        nap=$!
        wait "$nap"
      done
      _zeb_servers_cleanup "$run" "$account" || true
    ) &
  )
}

# Starts the rest of the command line as server $1, in a session of its own,
# output appended to its server.log, input from /dev/null (or, after
# --input-is-log, appended to the log as well). The session leader's pid
# lands in its pid file.
_zeb_launch() {
  local dir=$_ZEB_SERVERS_RUN/$1 input=/dev/null
  shift
  if [ "$1" = --input-is-log ]; then
    input=""
    shift
  fi
  rm -f "$dir/pid"
  # shellcheck disable=SC2016 # $$ and $0 are the inner shell's
  if [ -n "$input" ]; then
    (setsid sh -c 'echo $$ >"$0"; exec "$@"' "$dir/pid" "$@" <"$input" >>"$dir/server.log" 2>&1 &)
  else
    (setsid sh -c 'echo $$ >"$0"; exec "$@"' "$dir/pid" "$@" 0>>"$dir/server.log" >>"$dir/server.log" 2>&1 &)
  fi
}

# Whether process $1 runs: kill -0 would also count a zombie that init has
# not reaped yet.
_zeb_alive() { grep -qE '^State:[[:space:]]+[^Z]' "/proc/$1/status" 2>/dev/null; }

# Waits until server $1 accepts connections on port $2. Returns 0 when it
# does, 2 when the server ended (a port taken meanwhile, or a bad config), 1
# after the time allowed.
_zeb_wait_ready() {
  local pidfile=$_ZEB_SERVERS_RUN/$1/pid port=$2 host=${3:-127.0.0.1} pid="" end=$((SECONDS + _ZEB_START_WAIT))
  while [ "$SECONDS" -le "$end" ]; do
    [ -z "$pid" ] && [ -s "$pidfile" ] && pid=$(cat "$pidfile")
    if [ -n "$pid" ]; then
      _zeb_alive "$pid" || return 2
      if (exec 3<>"/dev/tcp/$host/$port") 2>/dev/null; then return 0; fi
    fi
    sleep 0.1
  done
  return 1
}

# ---- the servers --------------------------------------------------------
# For each NAME: _zeb_prepare_NAME makes its directory, root, user and
# password once and sets its version; _zeb_launch_NAME PORT writes the config
# for that port and starts it (again with a new port when the first one was
# taken). Passive ranges are offsets from the run's base: pyftpdlib +0,
# vsftpd +100 (300 ports, for the load tests), pure-ftpd +400, proftpd +500.

# A new server directory for $1 with an empty root owned by the test account.
_zeb_server_dir() {
  local dir=$_ZEB_SERVERS_RUN/$1
  mkdir -p "$dir/root" && chmod 711 "$dir" &&
    chown "$_ZEB_UID:$_ZEB_GID" "$dir/root" && chmod 755 "$dir/root" &&
    printf -v "ZEB_${1^^}_ROOT" '%s' "$dir/root" &&
    printf -v "ZEB_${1^^}_PASS" '%s' "$(_zeb_random_text 15)"
}

# A crypt(3) SHA-512 hash of $1, which the unpacked servers check fast.
_zeb_hash() { printf '%s' "$1" | openssl passwd -6 -stdin; }

_zeb_prepare_pyftpdlib() {
  _zeb_server_dir pyftpdlib || return 1
  cp "$_ZEB_SERVERS_HERE/pyftpd.py" "$_ZEB_SERVERS_RUN/pyftpdlib/" || return 1
  ZEB_PYFTPDLIB_USER=zebpy
  ZEB_PYFTPDLIB_VERSION=$("$_ZEB_PYTHON" -c 'import pyftpdlib; print(pyftpdlib.__ver__)') || return 1
}

# $1 the port; $2 the name (pyftpdlib or pyftpdlibtls) and $3 a certificate
# file for FTPS.
_zeb_launch_pyftpdlib() {
  local name=${2:-pyftpdlib} dir=$_ZEB_SERVERS_RUN/pyftpdlib base=$_ZEB_PASSIVE_BASE
  # It runs as the test account, so that what it writes belongs to the same
  # user as with the other servers. The password travels in the environment.
  (
    export ZEB_SERVE_PASS=$ZEB_PYFTPDLIB_PASS
    export ZEB_SERVE_HOST=$(_zeb_host_of "$name")
    mkdir -p "$_ZEB_SERVERS_RUN/$name"
    _zeb_launch "$name" setpriv --reuid="$_ZEB_UID" --regid="$_ZEB_GID" --clear-groups \
      "$_ZEB_PYTHON" "$dir/pyftpd.py" "$1" "$ZEB_PYFTPDLIB_ROOT" "$ZEB_PYFTPDLIB_USER" \
      "$base" $((base + 99)) ${3:+"$3"}
  )
}

# The second instances, on ::1: $1 the port. Each has a directory of its
# own (NAME6) for its pid, log and config; the passive ports are the same
# numbers as the first instance's, on the other address.
_zeb_launch6_pyftpdlib() { _zeb_launch_pyftpdlib "$1" pyftpdlib6; }

_zeb_prepare_vsftpd() {
  # vsftpd logs on the local account itself, whose home is this root.
  mkdir -p "$_ZEB_SERVERS_RUN/vsftpd/empty" || return 1
  _zeb_server_dir vsftpd || return 1
  ZEB_VSFTPD_USER=$_ZEB_SERVERS_ACCOUNT
  # SHA-512 instead of Debian's default yescrypt: a login then costs
  # about 15 ms of server time instead of 50.
  printf '%s:%s\n' "$ZEB_VSFTPD_USER" "$ZEB_VSFTPD_PASS" | chpasswd -c SHA512 || return 1
  # vsftpd -v writes its version to standard input.
  ZEB_VSFTPD_VERSION=$(/usr/sbin/vsftpd -v 0>&1 2>/dev/null | sed -n 's/.*version \([^ ]*\).*/\1/p')
  [ -n "$ZEB_VSFTPD_VERSION" ]
}

# $1 the port; $2 the server's name (vsftpd, or one of its TLS variants,
# which share its account and root) and $3 lines added to the config.
_zeb_launch_vsftpd() {
  local name=${2:-vsftpd}
  local dir=$_ZEB_SERVERS_RUN/$name base=$((_ZEB_PASSIVE_BASE + 100))
  mkdir -p "$dir/empty" || return 1
  local listen="listen=YES
listen_ipv6=NO
listen_address=127.0.0.1"
  if [ "$(_zeb_host_of "$name")" = ::1 ]; then
    # vsftpd listens on one family per instance: listen_ipv6 with an IPv6
    # address (listen_address6) serves IPv6 alone.
    listen="listen=NO
listen_ipv6=YES
listen_address6=::1"
  fi
  # The user is locked into the root (chroot), as with the other servers, so
  # that every server shows the same tree from "/"; the root stays writable
  # for the tests. No network or process namespaces per login (isolate):
  # they cost time and would only guard a throwaway server. No limit on
  # sessions: vsftpd turns away more than 50 from one address unless told
  # otherwise, and the load runs bring 64 at once.
  cat >"$dir/vsftpd.conf" <<EOF
$listen
listen_port=$1
background=NO
seccomp_sandbox=NO
isolate=NO
isolate_network=NO
pam_service_name=vsftpd
secure_chroot_dir=$dir/empty
anonymous_enable=NO
local_enable=YES
write_enable=YES
local_umask=022
chroot_local_user=YES
allow_writeable_chroot=YES
max_clients=0
max_per_ip=0
pasv_enable=YES
pasv_min_port=$base
pasv_max_port=$((base + 299))
port_enable=YES
connect_from_port_20=NO
ascii_upload_enable=YES
ascii_download_enable=YES
delay_failed_login=0
dirmessage_enable=NO
xferlog_enable=${ZEB_VSFTPD_LOG:-YES}
xferlog_std_format=NO
log_ftp_protocol=${ZEB_VSFTPD_LOG:-YES}
vsftpd_log_file=$dir/vsftpd.log
${3:-}
EOF
  # vsftpd writes its start-up errors ("500 OOPS: ...") to standard input.
  _zeb_launch "$name" --input-is-log /usr/sbin/vsftpd "$dir/vsftpd.conf"
}

_zeb_launch6_vsftpd() { _zeb_launch_vsftpd "$1" vsftpd6; }

# Unpacks Debian package $1 into the run's packages folder. The packages are
# kept in build/ftp-packages, so only the first run downloads them; they are
# not installed, because Debian's FTP servers conflict with each other.
_zeb_unpack() {
  local cache=$_ZEB_SERVERS_HERE/../../build/ftp-packages debs
  mkdir -p "$cache" || return 1
  debs=("$cache/$1"_*.deb)
  if [ ! -f "${debs[-1]}" ]; then
    local fetch
    fetch=$(mktemp -d "$cache/fetch.XXXXXX") || return 1
    # -o ...Sandbox: a root-owned folder that apt's own user may not write to.
    (cd "$fetch" && apt-get -qq -o APT::Sandbox::User=root download "$1") >>"$_ZEB_SERVERS_RUN/apt.log" 2>&1 ||
      { apt-get update -qq >>"$_ZEB_SERVERS_RUN/apt.log" 2>&1 &&
        (cd "$fetch" && apt-get -qq -o APT::Sandbox::User=root download "$1") >>"$_ZEB_SERVERS_RUN/apt.log" 2>&1; }
    mv "$fetch"/*.deb "$cache/" 2>/dev/null
    rm -rf "$fetch"
    debs=("$cache/$1"_*.deb)
    if [ ! -f "${debs[-1]}" ]; then
      _zeb_say "cannot download the $1 package:"
      tail -5 "$_ZEB_SERVERS_RUN/apt.log"
      return 1
    fi
  fi
  dpkg-deb -x "${debs[-1]}" "$_ZEB_SERVERS_RUN/packages"
}

_zeb_prepare_pureftpd() {
  local bin=$_ZEB_SERVERS_RUN/packages/usr
  _zeb_unpack pure-ftpd || return 1
  _zeb_server_dir pureftpd || return 1
  local dir=$_ZEB_SERVERS_RUN/pureftpd
  ZEB_PUREFTPD_USER=zebpure
  # A virtual user of pure-ftpd's own database, mapped onto the test
  # account; "/./" in the home locks the user into it. The hash is written
  # here rather than by pure-pw useradd, whose argon2 hashes make every login
  # slow.
  printf '%s:%s:%s:%s::%s/./::::::::::::\n' "$ZEB_PUREFTPD_USER" "$(_zeb_hash "$ZEB_PUREFTPD_PASS")" \
    "$_ZEB_UID" "$_ZEB_GID" "$ZEB_PUREFTPD_ROOT" >"$dir/users.txt" || return 1
  chmod 600 "$dir/users.txt"
  "$bin/bin/pure-pw" mkdb "$dir/users.pdb" -f "$dir/users.txt" >/dev/null || return 1
  ZEB_PUREFTPD_VERSION=$("$bin/sbin/pure-ftpd" --help 2>&1 | sed -n '1s/^pure-ftpd v\([^ ]*\).*/\1/p')
  [ -n "$ZEB_PUREFTPD_VERSION" ]
}

# $1 the port; $2 the name (pureftpd or pureftpdtls) and $3... more options.
_zeb_launch_pureftpd() {
  local name=${2:-pureftpd} port=$1
  local dir=$_ZEB_SERVERS_RUN/pureftpd base=$((_ZEB_PASSIVE_BASE + 400))
  shift $(($# < 2 ? $# : 2))
  # -E no anonymous logins, -A everyone locked into the home, -H no name
  # lookups, -c/-C room for every channel at once.
  _zeb_launch "$name" "$_ZEB_SERVERS_RUN/packages/usr/sbin/pure-ftpd" \
    -S "$(_zeb_host_of "$name"),$port" -l "puredb:$dir/users.pdb" -E -A -H \
    -p "$base:$((base + 99))" -c 100 -C 100 -g "$_ZEB_SERVERS_RUN/$name/pure-ftpd.pid" "$@"
}

_zeb_launch6_pureftpd() { _zeb_launch_pureftpd "$1" pureftpd6; }

_zeb_prepare_proftpd() {
  local bin=$_ZEB_SERVERS_RUN/packages/usr/sbin/proftpd
  _zeb_unpack proftpd-core || return 1
  _zeb_server_dir proftpd || return 1
  local dir=$_ZEB_SERVERS_RUN/proftpd
  ZEB_PROFTPD_USER=zebpro
  # A user of its own password file (mod_auth_file), mapped onto the test
  # account, so that no system file is involved.
  printf '%s:%s:%s:%s::%s:/bin/sh\n' "$ZEB_PROFTPD_USER" "$(_zeb_hash "$ZEB_PROFTPD_PASS")" \
    "$_ZEB_UID" "$_ZEB_GID" "$ZEB_PROFTPD_ROOT" >"$dir/passwd" || return 1
  printf '%s:x:%s:\n' "$(id -gn "$_ZEB_SERVERS_ACCOUNT")" "$_ZEB_GID" >"$dir/group" || return 1
  chmod 600 "$dir/passwd" "$dir/group"
  ZEB_PROFTPD_VERSION=$("$bin" -v 2>&1 | sed -n 's/^ProFTPD Version \([^ ]*\).*/\1/p')
  [ -n "$ZEB_PROFTPD_VERSION" ]
}

# $1 the port; $2 the name (proftpd or proftpdtls) and $3 lines added to
# the config.
_zeb_launch_proftpd() {
  local name=${2:-proftpd}
  local dir=$_ZEB_SERVERS_RUN/$name base=$((_ZEB_PASSIVE_BASE + 500))
  local run=$dir address=127.0.0.1 ipv6=off
  [ "$(_zeb_host_of "$name")" = ::1 ] && address=::1 ipv6=on
  mkdir -p "$dir" || return 1
  cat >"$dir/proftpd.conf" <<EOF
ServerType standalone
ServerName "zeb32 test"
Port $1
DefaultAddress $address
SocketBindTight on
UseIPv6 $ipv6
User $_ZEB_SERVERS_ACCOUNT
Group $(id -gn "$_ZEB_SERVERS_ACCOUNT")
PidFile $run/proftpd.pid
ScoreboardFile $run/proftpd.scoreboard
DelayTable none
WtmpLog off
SystemLog $run/proftpd.log
TransferLog none
UseReverseDNS off
AuthOrder mod_auth_file.c
AuthUserFile $_ZEB_SERVERS_RUN/proftpd/passwd
AuthGroupFile $_ZEB_SERVERS_RUN/proftpd/group
RequireValidShell off
DefaultRoot ~
PassivePorts $base $((base + 99))
MaxInstances 100
Umask 022
AllowOverwrite on
# APPE (and REST before STOR) are refused with 451 without it.
AllowStoreRestart on
${3:-}
EOF
  _zeb_launch "$name" "$_ZEB_SERVERS_RUN/packages/usr/sbin/proftpd" -n -q -c "$dir/proftpd.conf"
}

_zeb_launch6_proftpd() { _zeb_launch_proftpd "$1" proftpd6; }

# Starts server $1 on a free port, up to three ports when one is taken.
_zeb_start_one() {
  local name=$1 attempt port state
  for ((attempt = 0; attempt < 3; attempt++)); do
    port=$(_zeb_free_port) || return 1
    "_zeb_launch_$name" "$port" || return 1
    _zeb_wait_ready "$name" "$port" && state=0 || state=$?
    if [ "$state" -eq 0 ]; then
      local leader
      leader=$(cat "$_ZEB_SERVERS_RUN/$name/pid")
      echo "$leader $(_zeb_start_time "$leader")" >"$_ZEB_SERVERS_RUN/$name/leader"
      printf -v "ZEB_${name^^}_PORT" '%s' "$port"
      return 0
    fi
    [ "$state" -eq 1 ] && break
  done
  if [ "$state" -eq 1 ]; then
    _zeb_say "$name did not accept connections within ${_ZEB_START_WAIT} s; its output:"
  else
    _zeb_say "$name ended before it accepted connections; its output:"
  fi
  tail -15 "$_ZEB_SERVERS_RUN/$name/server.log" 2>/dev/null | sed 's/^/    /'
  return 1
}

# Starts the second instance of server $1, on ::1, up to three ports.
_zeb_start_one6() {
  local name=$1 attempt port state instance=${1}6
  mkdir -p "$_ZEB_SERVERS_RUN/$instance" || return 1
  for ((attempt = 0; attempt < 3; attempt++)); do
    port=$(_zeb_free_port6) || return 1
    "_zeb_launch6_$name" "$port" || return 1
    _zeb_wait_ready "$instance" "$port" ::1 && state=0 || state=$?
    if [ "$state" -eq 0 ]; then
      local leader
      leader=$(cat "$_ZEB_SERVERS_RUN/$instance/pid")
      echo "$leader $(_zeb_start_time "$leader")" >"$_ZEB_SERVERS_RUN/$instance/leader"
      printf -v "ZEB_${name^^}_PORT6" '%s' "$port"
      return 0
    fi
    [ "$state" -eq 1 ] && break
  done
  _zeb_say "$name on ::1 did not start; its output:"
  tail -15 "$_ZEB_SERVERS_RUN/$instance/server.log" 2>/dev/null | sed 's/^/    /'
  return 1
}

_zeb_servers_start() {
  local names=${ZEB_SERVERS_START:-$_ZEB_ALL_SERVERS} name upper key
  for name in $names; do
    case " $_ZEB_ALL_SERVERS " in
    *" $name "*) ;;
    *)
      _zeb_say "unknown server '$name' in ZEB_SERVERS_START (known: $_ZEB_ALL_SERVERS)"
      return 1
      ;;
    esac
  done
  if [ "$(id -u)" -ne 0 ]; then
    _zeb_say "the FTP test servers need root (test accounts, vsftpd)"
    return 1
  fi

  # A second start replaces the first.
  zeb_servers_stop
  _zeb_remove_stale_runs

  # The servers belong to this shell (a subshell that sources the script is
  # its own owner: the variables die with it, so the servers must too).
  _ZEB_SERVERS_OWNER=$BASHPID
  _ZEB_SERVERS_RUN=$(mktemp -d "${TMPDIR:-/tmp}/zeb-servers.XXXXXX") || return 1
  _ZEB_SERVERS_NAMES=$names
  chmod 711 "$_ZEB_SERVERS_RUN"
  echo "$_ZEB_SERVERS_OWNER" >"$_ZEB_SERVERS_RUN/owner"

  # The account every server works as after a login. vsftpd logs on it
  # and locks it into its home, so the home is vsftpd's root.
  _ZEB_SERVERS_ACCOUNT=zeb$(od -An -N4 -tx1 /dev/urandom | tr -d ' \n')
  useradd --no-create-home --no-user-group --shell /bin/sh \
    --home-dir "$_ZEB_SERVERS_RUN/vsftpd/root" --comment "$_ZEB_ACCOUNT_MARK $_ZEB_SERVERS_OWNER" "$_ZEB_SERVERS_ACCOUNT" || {
    _ZEB_SERVERS_ACCOUNT=""
    return 1
  }
  _ZEB_UID=$(id -u "$_ZEB_SERVERS_ACCOUNT")
  _ZEB_GID=$(id -g "$_ZEB_SERVERS_ACCOUNT")
  _zeb_start_watchdog "$_ZEB_SERVERS_RUN" "$_ZEB_SERVERS_ACCOUNT"
  _ZEB_PASSIVE_BASE=$(_zeb_passive_base)

  for name in $names; do
    if ! "_zeb_prepare_$name"; then
      _zeb_say "cannot prepare $name"
      return 1
    fi
    _zeb_start_one "$name" || return 1
    if [ "${ZEB_SERVERS_IPV6:-YES}" != NO ]; then
      _zeb_start_one6 "$name" || return 1
    fi
  done

  export ZEB_SERVERS=$names
  for name in $names; do
    upper=${name^^}
    for key in PORT USER PASS ROOT VERSION; do export "ZEB_${upper}_${key}"; done
    key=ZEB_${upper}_PORT6
    [ -n "${!key:-}" ] && export "$key"
  done
  if ! timeout 90 "$_ZEB_PYTHON" "$_ZEB_SERVERS_HERE/check.py"; then
    _zeb_say "a server failed its check; the ends of the servers' logs:"
    local log
    for log in "$_ZEB_SERVERS_RUN"/*/*.log; do
      [ -s "$log" ] || continue
      _zeb_say "--- ${log#"$_ZEB_SERVERS_RUN"/}"
      tail -8 "$log" | sed 's/^/    /'
    done
    return 1
  fi
}

# ---- FTPS variants ------------------------------------------------------
# Each TLS server is a second instance of a plain one, with its account,
# password and root, started when that one is: ZEB_TLS_SERVERS lists them,
# with the same ZEB_<NAME>_... variables. The certificates are made for the
# run (make_certs.py) in ZEB_TLS_CERTS; ZEB_TLS_CA is the CA to trust.
# ZEB_TLS_BAD_<KIND>_PORT are openssl s_server instances that answer the
# handshake (implicit TLS from the first byte) with a bad certificate:
# EXPIRED, OTHERNAME, UNKNOWN (sent with its CA), UNKNOWNLEAF (alone).
# ZEB_TLS_BAD_OTHERNAME6_PORT shows the other host's certificate on ::1.
# ZEB_TLS_SERVERS_START picks TLS servers by name; set and empty, none.
# pyftpdlibtls has a second instance on ::1 (ZEB_PYFTPDLIBTLS_PORT6), for
# the certificate checks of IPv6 addresses; it is not an interop row.
#
#   vsftpdtls       explicit, TLS required, data sessions must reuse the
#                   control session (vsftpd's default require_ssl_reuse=YES)
#   vsftpdtlsnr     the same without the reuse requirement
#   vsftpdimplicit  implicit TLS, no reuse requirement
#   pureftpdtls     explicit, TLS required on control and data
#   proftpdtls      mod_tls, TLS required, its default reuse requirement;
#                   TLS 1.2 only: with TLS 1.3 it takes every ticket once,
#                   and a data connection that uploads is given none in
#                   time for the next one (docs/interop.md, FTPS)
#   pyftpdlibtls    TLS_FTPHandler, TLS required on control and data
#
# ZEB_TLS_OTHER_SERVERS lists TLS servers that the TLS tests meet by name
# but that are no rows of the interop table (they serve less than every
# operation of a row: no active mode, for one):
#
#   aioftpimplicit  the aioftp server (python3-aioftp), implicit TLS; it
#                   takes no command but USER and PASS before the login
#                   (PBSZ before it: 503)
#   loginfirsttls   login_first_ftpd.py, a scripted server in implicit TLS
#                   that answers PBSZ and PROT before the login with 530,
#                   and to the user "strict" with 503 after it as well;
#                   it serves the login alone
# Both use pyftpdlib's account, password and root.
_ZEB_ALL_TLS_SERVERS="vsftpdtls vsftpdtlsnr vsftpdimplicit pureftpdtls proftpdtls pyftpdlibtls"
_ZEB_OTHER_TLS_SERVERS="aioftpimplicit loginfirsttls"

_zeb_tls_base() {
  case $1 in
  vsftpd*) echo vsftpd ;;
  pureftpd*) echo pureftpd ;;
  proftpd*) echo proftpd ;;
  pyftpdlib* | aioftp* | loginfirst*) echo pyftpdlib ;;
  esac
}

# strict_ssl_read_eof: an upload that ends without close_notify fails, so
# that every upload shows the client sent it; strict_ssl_write_shutdown:
# downloads end with one.
_zeb_vsftpd_tls_lines() {
  printf '%s\n' ssl_enable=YES "rsa_cert_file=$ZEB_TLS_CERTS/server.pem" force_local_logins_ssl=YES \
    force_local_data_ssl=YES ssl_ciphers=HIGH strict_ssl_read_eof=YES strict_ssl_write_shutdown=YES "$@"
}
_zeb_launch_vsftpdtls() { _zeb_launch_vsftpd "$1" vsftpdtls "$(_zeb_vsftpd_tls_lines)"; }
_zeb_launch_vsftpdtlsnr() { _zeb_launch_vsftpd "$1" vsftpdtlsnr "$(_zeb_vsftpd_tls_lines require_ssl_reuse=NO)"; }
_zeb_launch_vsftpdimplicit() {
  _zeb_launch_vsftpd "$1" vsftpdimplicit "$(_zeb_vsftpd_tls_lines require_ssl_reuse=NO implicit_ssl=YES)"
}
_zeb_launch_pureftpdtls() {
  mkdir -p "$_ZEB_SERVERS_RUN/pureftpdtls"
  # -Y 3: TLS required for the login and for every data connection.
  _zeb_launch_pureftpd "$1" pureftpdtls -Y 3 -2 "$ZEB_TLS_CERTS/server.pem"
}
_zeb_launch_proftpdtls() {
  _zeb_launch_proftpd "$1" proftpdtls "ModulePath $_ZEB_SERVERS_RUN/packages/usr/lib/proftpd
LoadModule mod_tls.c
TLSEngine on
TLSRequired on
TLSProtocol TLSv1.2
TLSRSACertificateFile $ZEB_TLS_CERTS/server.pem
TLSRSACertificateKeyFile $ZEB_TLS_CERTS/server.pem
TLSLog $_ZEB_SERVERS_RUN/proftpdtls/tls.log"
}
_zeb_launch_pyftpdlibtls() { _zeb_launch_pyftpdlib "$1" pyftpdlibtls "$ZEB_TLS_CERTS/server.pem"; }
_zeb_launch6_pyftpdlibtls() { _zeb_launch_pyftpdlib "$1" pyftpdlibtls6 "$ZEB_TLS_CERTS/server.pem"; }
_zeb_launch_aioftpimplicit() {
  local name=aioftpimplicit dir=$_ZEB_SERVERS_RUN/aioftpimplicit
  mkdir -p "$dir" && cp "$_ZEB_SERVERS_HERE/aioftpd.py" "$dir/" || return 1
  (
    export ZEB_SERVE_PASS=$ZEB_PYFTPDLIB_PASS
    _zeb_launch "$name" setpriv --reuid="$_ZEB_UID" --regid="$_ZEB_GID" --clear-groups \
      "$_ZEB_PYTHON" "$dir/aioftpd.py" "$1" "$ZEB_PYFTPDLIB_ROOT" "$ZEB_PYFTPDLIB_USER" "$ZEB_TLS_CERTS/server.pem"
  )
}
_zeb_version_aioftpimplicit() { "$_ZEB_PYTHON" -c 'import aioftp; print(aioftp.__version__)'; }
_zeb_launch_loginfirsttls() {
  local name=loginfirsttls dir=$_ZEB_SERVERS_RUN/loginfirsttls
  mkdir -p "$dir" && cp "$_ZEB_SERVERS_HERE/login_first_ftpd.py" "$dir/" || return 1
  (
    export ZEB_SERVE_PASS=$ZEB_PYFTPDLIB_PASS
    _zeb_launch "$name" setpriv --reuid="$_ZEB_UID" --regid="$_ZEB_GID" --clear-groups \
      "$_ZEB_PYTHON" "$dir/login_first_ftpd.py" "$1" "$ZEB_TLS_CERTS/server.pem"
  )
}
_zeb_version_loginfirsttls() { echo 1; }

# An s_server instance that shows certificate $1.pem on port $2; $3 "6"
# for one on ::1.
_zeb_launch_badtls() {
  local instance=badtls$1$3 address=127.0.0.1:$2
  [ "$3" = 6 ] && address=[::1]:$2
  mkdir -p "$_ZEB_SERVERS_RUN/$instance"
  _zeb_launch "$instance" openssl s_server -quiet -accept "$address" -cert "$ZEB_TLS_CERTS/$1.pem"
}

_zeb_tls_servers_start() {
  local name base names="" others version kind port upper key
  ZEB_TLS_CERTS=$_ZEB_SERVERS_RUN/certs
  "$_ZEB_PYTHON" "$_ZEB_SERVERS_HERE/make_certs.py" "$ZEB_TLS_CERTS" || { _zeb_say "cannot make the TLS certificates"; return 1; }
  ZEB_TLS_CA=$ZEB_TLS_CERTS/ca.pem
  # The test CA as a directory, in OpenSSL's hashed form and as a plain copy
  # that was never hashed.
  mkdir -p "$ZEB_TLS_CERTS/ca-hashed" "$ZEB_TLS_CERTS/ca-unhashed" &&
    cp "$ZEB_TLS_CA" "$ZEB_TLS_CERTS/ca-hashed/" && cp "$ZEB_TLS_CA" "$ZEB_TLS_CERTS/ca-unhashed/" &&
    openssl rehash "$ZEB_TLS_CERTS/ca-hashed" || { _zeb_say "cannot make the CA directories"; return 1; }
  if [ "${ZEB_TLS_SERVERS_START-unset}" = unset ]; then
    for name in $_ZEB_ALL_TLS_SERVERS; do
      base=$(_zeb_tls_base "$name")
      case " $_ZEB_SERVERS_NAMES " in *" $base "*) names+=" $name" ;; esac
    done
  else
    names=$ZEB_TLS_SERVERS_START
  fi
  others=""
  if [ "${ZEB_TLS_SERVERS_START-unset}" = unset ]; then
    case " $_ZEB_SERVERS_NAMES " in *" pyftpdlib "*) others=$_ZEB_OTHER_TLS_SERVERS ;; esac
  fi
  case " $names " in *" proftpdtls "*) _zeb_unpack proftpd-mod-crypto || { _zeb_say "cannot unpack proftpd-mod-crypto"; return 1; } ;; esac
  for name in $names; do
    base=$(_zeb_tls_base "$name")
    upper=${base^^}
    for key in USER PASS ROOT VERSION; do
      printf -v "ZEB_${name^^}_${key}" '%s' "$(eval "echo \"\${ZEB_${upper}_${key}}\"")"
    done
    _zeb_start_one "$name" || return 1
    if [ "$name" = pyftpdlibtls ] && [ "${ZEB_SERVERS_IPV6:-YES}" != NO ]; then
      _zeb_start_one6 "$name" || return 1
    fi
  done
  for name in $others; do
    for key in USER PASS ROOT; do
      printf -v "ZEB_${name^^}_${key}" '%s' "$(eval "echo \"\${ZEB_PYFTPDLIB_${key}}\"")"
    done
    version=$("_zeb_version_$name") && [ -n "$version" ] ||
      { _zeb_say "cannot run $name (python3-aioftp for aioftpimplicit)"; return 1; }
    printf -v "ZEB_${name^^}_VERSION" '%s' "$version"
    _zeb_start_one "$name" || return 1
  done
  local attempt state family host
  for kind in expired othername unknown unknownleaf othername6; do
    family="" host=127.0.0.1
    case $kind in *6) family=6 host=::1 ;; esac
    [ "$family" = 6 ] && [ "${ZEB_SERVERS_IPV6:-YES}" = NO ] && continue
    # A port taken between the choice and the bind ends s_server: another.
    for ((attempt = 0; attempt < 3; attempt++)); do
      if [ "$family" = 6 ]; then port=$(_zeb_free_port6) || return 1; else port=$(_zeb_free_port) || return 1; fi
      _zeb_launch_badtls "${kind%6}" "$port" "$family" || return 1
      _zeb_wait_ready "badtls$kind" "$port" "$host" && state=0 || state=$?
      [ "$state" -eq 2 ] || break
    done
    if [ "$state" -ne 0 ]; then
      _zeb_say "openssl s_server ($kind.pem) did not start; its output:"
      tail -5 "$_ZEB_SERVERS_RUN/badtls$kind/server.log" 2>/dev/null | sed 's/^/    /'
      return 1
    fi
    printf -v "ZEB_TLS_BAD_${kind^^}_PORT" '%s' "$port"
    export "ZEB_TLS_BAD_${kind^^}_PORT"
  done
  _ZEB_SERVERS_NAMES+=" $names $others"
  export ZEB_TLS_SERVERS=${names# } ZEB_TLS_OTHER_SERVERS=$others ZEB_TLS_CERTS ZEB_TLS_CA
  for name in $names $others; do
    upper=${name^^}
    for key in PORT USER PASS ROOT VERSION; do export "ZEB_${upper}_${key}"; done
    key=ZEB_${upper}_PORT6
    if [ -n "${!key:-}" ]; then export "$key"; fi
  done
}

if _zeb_servers_start && { [ "${ZEB_TLS_SERVERS_START-unset}" = "" ] || _zeb_tls_servers_start; }; then
  true
else
  zeb_servers_stop
  false
fi
