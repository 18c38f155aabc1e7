#!/usr/bin/env bash
# The studio started on one CPU (taskset -c 0) with a saved session while the account and
# update servers accept connections and never answer: the time until its window is on the
# screen of a private X server, and the CPU time the process used until then (what the
# wall time is on an otherwise idle CPU; on a busy machine the wall time also holds the
# other programs' share of that CPU). Prints the goal line.
set -euo pipefail
build=${BUILD_DIR:-build}
# Inside a private D-Bus session with an unlocked keyring, as the tests run: a machine's own
# keyring (locked, or not made yet) would have the studio wait on its prompt, and the figure
# would measure that prompt instead of the studio.
if [ -z "${SHELL_START_PRIVATE_BUS:-}" ] && command -v dbus-run-session >/dev/null &&
   command -v gnome-keyring-daemon >/dev/null; then
  here=$(cd "$(dirname "$0")" && pwd)
  keyring_home=$(mktemp -d)
  rc=0
  HOME="$keyring_home" XDG_DATA_HOME="$keyring_home/.local/share" XDG_CONFIG_HOME="$keyring_home/.config" \
    XDG_CACHE_HOME="$keyring_home/.cache" XDG_RUNTIME_DIR="$keyring_home/run" SHELL_START_PRIVATE_BUS=1 \
    BUILD_DIR="$build" bash -c 'mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR" &&
      exec dbus-run-session -- "$0" bash "$1"' "$here/../scripts/with-keyring" "$0" \
    2> >(grep -v 'Failed to set fd limit' >&2) || rc=$?
  rm -rf "$keyring_home"
  exit $rc
fi
command -v Xvfb >/dev/null && command -v xwininfo >/dev/null && command -v taskset >/dev/null || {
  echo "shell_start: Xvfb, xwininfo or taskset missing; skipped"; exit 0; }
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT
# A copy of the program folder, so its .cache is our own.
mkdir -p "$work/app"
cp "$build/calderix" "$work/app/"
cp -r "$(dirname "$0")/../locales" "$(dirname "$0")/../assets" "$work/app/" 2>/dev/null || true
mkdir -p "$work/app/.cache"
echo '{"id":"1","name":"Ana Lima","username":"ana","email":"ana@example.com","image":null,"token":null,"roles":null,"last_validated":null}' \
  > "$work/app/.cache/user_session.json"
# A listener that never accepts what it queues.
port=$(python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])')
python3 -c "import socket,time;s=socket.socket();s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1);s.bind(('127.0.0.1',$port));s.listen(64);time.sleep(600)" &
display=:$((90 + RANDOM % 100))
Xvfb "$display" -screen 0 1280x800x24 >/dev/null 2>&1 &
for _ in $(seq 50); do xwininfo -display "$display" -root >/dev/null 2>&1 && break; sleep 0.1; done
export DISPLAY=$display HOME="$work/home" QT_MEDIA_BACKEND=ffmpeg
export CALDERIX_ACCOUNT_URL="http://127.0.0.1:$port" CALDERIX_UPDATE_URL="http://127.0.0.1:$port"
mkdir -p "$HOME"
start=$(date +%s.%N)
(cd "$work/app" && exec taskset -c 0 ./calderix >/dev/null 2>&1) &
pid=$!
shown=""
for _ in $(seq 400); do
  if xwininfo -display "$display" -root -tree 2>/dev/null | grep -q '"Calderix v'; then shown=$(date +%s.%N); break; fi
  sleep 0.01
done
if [ -z "$shown" ]; then echo "One CPU, hung account server: window did not appear within 4 s  GOAL MISSED"; exit 0; fi
cpu_ms=$(awk -v hz="$(getconf CLK_TCK)" '{print int(($14+$15)*1000/hz)}' "/proc/$pid/stat")
ms=$(python3 -c "print(round(($shown-$start)*1000))")
verdict=$([ "$cpu_ms" -le 1000 ] && echo "goal met" || echo "GOAL MISSED")
echo "One CPU, hung account server: window on screen after $ms ms wall, $cpu_ms ms of CPU (goal <= 1000 ms)  $verdict"
