#!/usr/bin/env bash
# Installs from Debian 12 packages what is missing of one of three lists, with sudo when not root:
#
#   scripts/deps.sh           what building and running the host needs (scripts/run.sh)
#   scripts/deps.sh --tests   that and what the tests need: compilers and tools, the services and
#                             compositors the scenarios start (scripts/test.sh, scripts/tidy.sh)
#   scripts/deps.sh --bench   what only the benchmarks add: their references (a proxy, a screen
#                             recorder for sway, GStreamer's x264enc, strace to count system
#                             calls); scripts/bench.sh asks for --tests first
#
# Idempotent: packages already present are not asked for again, and with nothing missing it says
# nothing. It names what it installs before asking for sudo, and adds to build/deps-installed.txt
# every package the install added (those names and what apt brought with them), so that
# scripts/remove-packages.sh removes them again and nothing else (README). That file is made on
# every run, empty when nothing was ever installed.
set -euo pipefail
cd "$(dirname "$0")/.."
mkdir -p build
touch build/deps-installed.txt

host_packages=(
  # the build (gcc, the release preset's compiler)
  g++ cmake ninja-build pkg-config
  # libraries
  nlohmann-json3-dev libasio-dev libssl-dev libicu-dev
  libavahi-client-dev libsystemd-dev libpam0g-dev
  libavcodec-dev libavutil-dev libswscale-dev libswresample-dev libpulse-dev libx264-dev
  libyuv-dev libvterm-dev
  libxcb1-dev libxcb-shm0-dev libxcb-composite0-dev libxcb-damage0-dev libxcb-xfixes0-dev
  libxcb-randr0-dev libxcb-xtest0-dev libxcb-res0-dev libxcb-ewmh-dev libxcb-icccm4-dev
  libxcb-xkb-dev libxcb-image0-dev libxcb-keysyms1-dev libxcb-screensaver0-dev libxcb-dpms0-dev
  # the tray icon and panel: Qt with its X11 (qpa plugins) and Wayland platform plugins
  qt6-base-dev qt6-qpa-plugins qt6-wayland libqrencode-dev
  # the GNOME backends (frames through PipeWire) and the keysyms typed text goes to a compositor as
  libpipewire-0.3-dev libxkbcommon-dev
  # the client code of the KDE and wlroots protocols is generated at build time from the XML of
  # wayland-protocols, plasma-wayland-protocols and, for the wlr protocols that Debian packages
  # for no C client, librust-wayland-protocols-dev
  libwayland-dev wayland-protocols plasma-wayland-protocols librust-wayland-protocols-dev
  # what the running host calls or talks to: the discovery daemon, the volume (pactl), the port
  # holder (ss)
  avahi-daemon pulseaudio-utils iproute2
)

test_packages=(
  # toolchain and test frameworks (the build uses ccache when it is installed; a one-off run on a
  # fresh machine gains nothing from it but a second copy of every object, so it is not installed)
  build-essential clang lld libclang-rt-14-dev clang-tidy
  libgtest-dev libgmock-dev libbenchmark-dev python3 valgrind
  # services and tools the tests start or call (ps and lsof, which the host's own reading of
  # processes and sockets is checked against)
  avahi-utils dbus dbus-daemon util-linux mount procps lsof tmux curl
  xvfb xauth x11-utils x11-xserver-utils xclip openbox pulseaudio
  # an X server with two monitors side by side, which Xvfb cannot show
  xserver-xorg-core xserver-xorg-video-dummy
  fonts-dejavu-core trayer xdotool zbar-tools
  # decodes streams in the end-to-end scenarios; the reference of the display-stream benchmark
  ffmpeg
  python3-dbusmock passwd
  # a StatusNotifierWatcher stand-in for the panel test on Wayland
  python3-dbus
  # a headless GNOME compositor for the Wayland cases (scripts/with-own-gnome.sh), frames through
  # PipeWire, and its GTK test window
  mutter pipewire pipewire-bin wireplumber python3-gi gir1.2-gtk-3.0 python3-gi-cairo
  # a headless sway (wlroots) compositor for its Wayland cases (scripts/with-own-sway.sh);
  # wl-clipboard for the clipboard scenarios
  sway wl-clipboard
  # a headless KDE Plasma compositor for its Wayland cases (scripts/with-own-kwin.sh)
  kwin-wayland
)

bench_packages=(
  nginx-light wf-recorder gstreamer1.0-tools gstreamer1.0-pipewire gstreamer1.0-plugins-base
  gstreamer1.0-plugins-ugly strace ffmpeg curl x11-utils xdotool trayer
)

case "${1:-}" in
"") packages=("${host_packages[@]}") ;;
--tests) packages=("${host_packages[@]}" "${test_packages[@]}") ;;
--bench) packages=("${bench_packages[@]}") ;;
*)
  echo "usage: scripts/deps.sh [--tests | --bench]" >&2
  exit 2
  ;;
esac

# One query for the whole list: a second run of scripts/run.sh should cost next to nothing here.
installed=$(dpkg-query -W -f='${Package} ${Status}\n' "${packages[@]}" 2>/dev/null |
  awk '$NF == "installed" && $(NF-1) == "ok" { print $1 }' || true)
missing=()
for p in "${packages[@]}"; do
  grep -qxF -- "$p" <<<"$installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "deps.sh: installing ${#missing[@]} Debian packages (with what they depend on):"
printf '%s\n' "${missing[*]}" | fold -s -w 96 | sed 's/^/  /'
sudo=()
if [ "$(id -u)" -ne 0 ]; then
  sudo=(sudo)
  echo "deps.sh: sudo asks for your password to install them"
fi
# Every package installed now, to tell afterwards which ones the install added.
installed_packages() {
  dpkg-query -W -f='${db:Status-Abbrev} ${Package}\n' | awk '$1 == "ii" { print $2 }' | sort -u
}
before=$(installed_packages)
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -q
"${sudo[@]}" apt-get install -y -q --no-install-recommends -o DPkg::Lock::Timeout=300 \
  "${missing[@]}"
comm -13 <(printf '%s\n' "$before") <(installed_packages) >>build/deps-installed.txt
