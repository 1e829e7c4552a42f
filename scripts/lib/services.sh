# Real components the tests run against, started for one test run and stopped by process id.
# Each start_* exports what the tests need to find its service.
#
# Each service runs in a session of its own (setsid), out of the terminal's process group: a
# Ctrl-C reaches the program in the foreground alone, which can then stop in order while its X
# server, sound server and bus are still there; stop_services ends them after it. A script's
# background job is no process-group leader, so setsid runs the service itself without a fork:
# $! is the service's pid and the id of its process group.

service_pids=()
service_dirs=()

# Polls a command every 0.1 s until it succeeds; gives up after 10 s.
wait_until() {
  local i
  for ((i = 0; i < 100; i++)); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}

keyring_owns_its_name() {
  DBUS_SESSION_BUS_ADDRESS=$1 dbus-send --session --print-reply --dest=org.freedesktop.DBus \
    /org/freedesktop/DBus org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null |
    grep -q true
}

start_services() {
  local build=$1
  local runtime
  runtime=$(mktemp -d /tmp/brivel-test.XXXXXX)
  service_dirs+=("$runtime")
  export BRIVEL_TEST_RUNTIME=$runtime
  start_xvfb "$runtime" || true  # tests that need it say so
  start_pulse "$runtime" || true
  start_keyring "$runtime" || true
  start_atspi "$runtime" || true
  start_avahi "$runtime" || true
  start_xvfb_without_xtest "$runtime" || true
  start_wide_xvfb "$runtime" || true
  start_dummy_xorg "$runtime" || true
  start_tray "$runtime" || true
}

# A private X server whose screen is larger than its main monitor (1920x1080 at the origin), so
# monitors can be added beside it: 3200x1200 unless a size is given. Xvfb cannot resize its
# framebuffer, and without -noreset it resets (and drops every monitor) when its last client
# leaves. Exports DISPLAY.
start_xvfb() {
  local runtime=$1 size=${2:-3200x1200}
  local ready=$runtime/xvfb.display
  setsid Xvfb -displayfd 3 -screen 0 "${size}x24" -noreset -nolisten tcp 3>"$ready" 2>"$runtime/xvfb.log" &
  service_pids+=($!)
  if ! wait_until test -s "$ready"; then
    echo "services: Xvfb did not start (see $runtime/xvfb.log)" >&2
    return 1
  fi
  export DISPLAY=:$(tr -d '[:space:]' <"$ready")
  # Give the server's only output to a named primary monitor of 1920x1080 at the origin.
  xrandr --setmonitor '*Main' 1920/508x1080/286+0+0 screen >/dev/null
}

# A private PulseAudio server with a null sink (48 kHz stereo) as its default output. Its runtime
# directory and home are private to the test run. Exports PULSE_SERVER.
start_pulse() {
  local runtime=$1
  local dir=$runtime/pulse
  mkdir -p "$dir/xdg"
  local socket=$dir/native
  XDG_RUNTIME_DIR=$dir/xdg HOME=$dir DISPLAY= setsid pulseaudio -n --daemonize=no --exit-idle-time=-1 \
    --system=false --disable-shm=true \
    -L "module-null-sink sink_name=brivel_null rate=48000 channels=2" \
    -L "module-native-protocol-unix socket=$socket auth-anonymous=1" >"$dir/log" 2>&1 &
  service_pids+=($!)
  if ! wait_until test -S "$socket"; then
    echo "services: PulseAudio did not start (see $dir/log)" >&2
    return 1
  fi
  export PULSE_SERVER=unix:$socket
}

# A private session bus with gnome-keyring's Secret Service, its login keyring created and
# unlocked with a throwaway password in a throwaway home. Exports DBUS_SESSION_BUS_ADDRESS.
start_keyring() {
  local runtime=$1
  local dir=$runtime/keyring
  mkdir -p "$dir/home" "$dir/data" "$dir/config" "$dir/cache" "$dir/xdg"
  chmod 700 "$dir/xdg"
  local bus
  # Out of the terminal's process group too while it starts: a Ctrl-C then would end it before it
  # has told its pid, leaving the daemon it forked unrecorded.
  if ! bus=$(setsid dbus-daemon --session --fork --nopidfile --print-address=1 --print-pid=1 2>"$dir/dbus.log"); then
    echo "services: the session bus did not start (see $dir/dbus.log)" >&2
    return 1
  fi
  local address pid
  address=$(sed -n 1p <<<"$bus")
  pid=$(sed -n 2p <<<"$bus")
  service_pids+=("$pid")
  local password=brivel-test
  printf '%s' "$password" | setsid env HOME="$dir/home" XDG_DATA_HOME="$dir/data" XDG_CONFIG_HOME="$dir/config" \
    XDG_CACHE_HOME="$dir/cache" XDG_RUNTIME_DIR="$dir/xdg" DBUS_SESSION_BUS_ADDRESS="$address" DISPLAY= \
    gnome-keyring-daemon --foreground --unlock --components=secrets >"$dir/keyring.log" 2>&1 &
  service_pids+=($!)
  if ! wait_until keyring_owns_its_name "$address"; then
    echo "services: gnome-keyring did not start (see $dir/keyring.log)" >&2
    return 1
  fi
  export DBUS_SESSION_BUS_ADDRESS=$address
  export BRIVEL_TEST_KEYRING=1
}

# A private system bus and an Avahi daemon in network and mount namespaces of their own: the
# daemon sees only a loopback interface, so multicast DNS never leaves the machine. Needs root
# (unshare). Exports DBUS_SYSTEM_BUS_ADDRESS and BRIVEL_TEST_AVAHI=1.
start_avahi() {
  local runtime=$1
  local dir=$runtime/avahi
  mkdir -p "$dir"
  command -v avahi-daemon >/dev/null && command -v unshare >/dev/null || return 1
  cat >"$dir/bus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$dir/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
EOF
  cat >"$dir/avahi-daemon.conf" <<EOF
[server]
host-name=brivel-test
use-ipv4=yes
use-ipv6=no
enable-dbus=yes
ratelimit-interval-usec=1000000
ratelimit-burst=1000
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
EOF
  setsid dbus-daemon --config-file="$dir/bus.conf" --nofork --nopidfile >"$dir/bus.log" 2>&1 &
  service_pids+=($!)
  if ! wait_until test -S "$dir/system_bus_socket"; then
    echo "services: the private system bus did not start (see $dir/bus.log)" >&2
    return 1
  fi
  export DBUS_SYSTEM_BUS_ADDRESS=unix:path=$dir/system_bus_socket
  # A tmpfs over /run inside the mount namespace keeps the daemon's pid file away from any
  # daemon of the machine itself.
  setsid unshare --net --mount sh -c 'mount -t tmpfs tmpfs /run && mkdir -p /run/avahi-daemon &&
    ip link set lo up && exec avahi-daemon -f "$1" --no-drop-root --no-chroot --no-rlimits' \
    sh "$dir/avahi-daemon.conf" >"$dir/avahi.log" 2>&1 &
  service_pids+=($!)
  if ! wait_until grep -q "Server startup complete" "$dir/avahi.log" 2>/dev/null; then
    echo "services: avahi-daemon did not start in its own network namespace (see $dir/avahi.log)" >&2
    return 1
  fi
  export BRIVEL_TEST_AVAHI=1
}

# A second, small X server without the XTEST and MIT-SCREEN-SAVER extensions: a display where
# input cannot be posted and the screen saver cannot be held off. Exports
# BRIVEL_TEST_DISPLAY_NO_XTEST.
start_xvfb_without_xtest() {
  local runtime=$1
  local ready=$runtime/xvfb-no-xtest.display
  setsid Xvfb -displayfd 3 -screen 0 640x480x24 -extension XTEST -extension MIT-SCREEN-SAVER -noreset -nolisten tcp \
    3>"$ready" \
    2>"$runtime/xvfb-no-xtest.log" &
  service_pids+=($!)
  if ! wait_until test -s "$ready"; then
    echo "services: Xvfb without XTEST did not start (see $runtime/xvfb-no-xtest.log)" >&2
    return 1
  fi
  export BRIVEL_TEST_DISPLAY_NO_XTEST=:$(tr -d '[:space:]' <"$ready")
}

# The extra-display tests add tablet-sized displays beside a main monitor, two at once: they get
# an X server of their own with room for two of 2732x2048 (Xvfb cannot grow its screen later).
# Exports BRIVEL_TEST_DISPLAY_WIDE.
start_wide_xvfb() {
  local runtime=$1
  local ready=$runtime/xvfb-wide.display
  setsid Xvfb -displayfd 3 -screen 0 7424x2048x24 -noreset -nolisten tcp 3>"$ready" 2>"$runtime/xvfb-wide.log" &
  service_pids+=($!)
  if ! wait_until test -s "$ready"; then
    echo "services: the wide Xvfb did not start (see $runtime/xvfb-wide.log)" >&2
    return 1
  fi
  local display=:$(tr -d '[:space:]' <"$ready")
  DISPLAY=$display xrandr --setmonitor '*Main' 1920/508x1080/286+0+0 screen >/dev/null
  export BRIVEL_TEST_DISPLAY_WIDE=$display
}

# An X server whose driver offers virtual heads: Xorg with the dummy driver (as root), its first
# head a 2048x1536 screen and fifteen more free. Exports BRIVEL_TEST_DISPLAY_DUMMY.
start_dummy_xorg() {
  local dir=$1/xorg-dummy
  [ -e /usr/lib/xorg/modules/drivers/dummy_drv.so ] && command -v Xorg >/dev/null || return 1
  mkdir -p "$dir/conf.d"
  cat >"$dir/xorg.conf" <<'XORG'
Section "Device"
  Identifier "dummy"
  Driver "dummy"
  VideoRam 256000
EndSection
Section "Monitor"
  Identifier "monitor"
  HorizSync 5.0-1000.0
  VertRefresh 5.0-200.0
EndSection
Section "Screen"
  Identifier "screen"
  Device "dummy"
  Monitor "monitor"
  DefaultDepth 24
  SubSection "Display"
    Depth 24
    Virtual 8192 4096
  EndSubSection
EndSection
Section "ServerFlags"
  Option "AutoAddDevices" "false"
EndSection
XORG
  setsid Xorg -displayfd 3 -config "$dir/xorg.conf" -configdir "$dir/conf.d" -noreset -nolisten tcp \
    -logfile "$dir/xorg.log" 3>"$dir/display" >"$dir/out.log" 2>&1 &
  service_pids+=($!)
  if ! wait_until test -s "$dir/display"; then
    echo "services: Xorg with the dummy driver did not start (see $dir/xorg.log)" >&2
    return 1
  fi
  export BRIVEL_TEST_DISPLAY_DUMMY=:$(tr -d '[:space:]' <"$dir/display")
}

# A small X server of its own with a system tray (trayer at the top right, no window manager):
# tray icons dock there and take clicks. The other tests' server stays without a tray, as a
# desktop without one. Exports BRIVEL_TEST_DISPLAY_TRAY.
start_tray() {
  local runtime=$1
  local ready=$runtime/xvfb-tray.display
  command -v trayer >/dev/null || return 1
  setsid Xvfb -displayfd 3 -screen 0 1280x800x24 -noreset -nolisten tcp 3>"$ready" 2>"$runtime/xvfb-tray.log" &
  service_pids+=($!)
  if ! wait_until test -s "$ready"; then
    echo "services: the tray's Xvfb did not start (see $runtime/xvfb-tray.log)" >&2
    return 1
  fi
  local display=:$(tr -d '[:space:]' <"$ready")
  DISPLAY=$display DBUS_SESSION_BUS_ADDRESS=disabled: setsid trayer --edge top --align right --widthtype request \
    --height 32 --SetDockType true --transparent false >"$runtime/trayer.log" 2>&1 &
  service_pids+=($!)
  # Trayer maps its panel once it has taken the screen's system-tray selection.
  if ! wait_until tray_is_up "$display"; then
    echo "services: trayer did not start (see $runtime/trayer.log)" >&2
    return 1
  fi
  export BRIVEL_TEST_DISPLAY_TRAY=$display
}

tray_is_up() {
  DISPLAY=$1 xdotool search --onlyvisible --classname '^panel$' >/dev/null 2>&1
}

a11y_bus_is_up() {
  dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus org.a11y.Bus.GetAddress 2>/dev/null |
    grep -q unix
}

# The accessibility (AT-SPI) bus on the test session bus, accessibility switched on, so that
# toolkits expose their widgets to the focus watcher. Needs the session bus and the X server.
# Exports BRIVEL_TEST_ATSPI=1.
start_atspi() {
  local runtime=$1
  local launcher=/usr/libexec/at-spi-bus-launcher
  [ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ] && [ -x "$launcher" ] || return 1
  setsid "$launcher" --launch-immediately --a11y=1 >"$runtime/atspi.log" 2>&1 &
  service_pids+=($!)
  if ! wait_until a11y_bus_is_up; then
    echo "services: the accessibility bus did not start (see $runtime/atspi.log)" >&2
    return 1
  fi
  export BRIVEL_TEST_ATSPI=1
}

# The loopback account server and relay (tools/brivel-devstack) with one viewer device, the host
# signed in to its account in this session's keychain (start_keyring first). Writes its values to
# RUNTIME/devstack.env and sources them (BRIVEL_ACCOUNT_ORIGIN, BRIVEL_RELAY_URL, BRIVEL_VIEWER_*,
# BRIVEL_HOST_ID ...). Extra arguments go to the dev stack. With --signed-out the host is left
# signed out (to sign in from its window): no BRIVEL_HOST_ID until it has.
#   start_devstack [--signed-out] BUILD RUNTIME LOG [ARGS...]
start_devstack() {
  local sign_in=(--sign-in-host) ready=BRIVEL_PSK
  if [ "$1" = --signed-out ]; then
    sign_in=()
    ready=BRIVEL_VIEWER_TOKEN
    shift
  fi
  local build=$1 runtime=$2 log=$3
  shift 3
  local env_file=$runtime/devstack.env
  setsid "$build/tools/brivel-devstack" --env-file "$env_file" "${sign_in[@]}" "$@" >"$log" 2>&1 &
  service_pids+=($!)
  if ! wait_until grep -q "^$ready=" "$env_file" 2>/dev/null; then
    echo "services: the dev stack did not come up (see $log)" >&2
    return 1
  fi
  # shellcheck source=/dev/null
  source "$env_file"
}

# A runtime folder for a host of its own (exported as XDG_RUNTIME_DIR): the host allows one
# instance per runtime folder, and without a folder of its own it would hand over to any other
# host of this user (a desktop's, another script's) and end at once.
#   use_private_runtime_dir RUNTIME
use_private_runtime_dir() {
  mkdir -m 700 "$1/host-runtime"
  export XDG_RUNTIME_DIR=$1/host-runtime
}

# Whether a process still runs: a child that has ended stays (a zombie) until it is waited for.
process_running() {
  local state
  state=$(ps -o stat= -p "$1" 2>/dev/null) && [[ $state != Z* ]]
}

# The TCP port a running process listens on (the host's LAN listener: the system picks it).
# Prints nothing if it is not listening within 10 s or has ended.
listening_port() {
  local pid=$1 port i
  for ((i = 0; i < 100; i++)); do
    port=$(ss -Hltnp 2>/dev/null | grep "pid=$pid," | awk '{print $4}' | sed 's/.*://' | head -n1 || true)
    [ -n "$port" ] && { echo "$port"; return 0; }
    process_running "$pid" || return 1
    sleep 0.1
  done
  return 1
}

# Whether any of the services still runs.
services_running() {
  local pid
  for pid in "${service_pids[@]}"; do process_running "$pid" && return 0; done
  return 1
}

stop_services() {
  local pid
  # Each service's whole process group, so that what it started goes with it; a pid that leads
  # no group of its own is ended alone. One that has not ended 5 s later is killed.
  for pid in "${service_pids[@]}"; do kill -- "-$pid" 2>/dev/null || kill "$pid" 2>/dev/null || true; done
  local deadline=$((SECONDS + 5))
  while services_running && ((SECONDS < deadline)); do sleep 0.1 || true; done
  for pid in "${service_pids[@]}"; do
    process_running "$pid" || continue
    kill -KILL -- "-$pid" 2>/dev/null || kill -KILL "$pid" 2>/dev/null || true
  done
  for pid in "${service_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  local dir
  for dir in "${service_dirs[@]}"; do rm -rf "$dir"; done
}
