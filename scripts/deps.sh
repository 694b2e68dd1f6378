#!/usr/bin/env bash
# Installs everything the build, the tests and the host need, from Debian 12 packages.
# Idempotent: packages already present are not asked for again. Uses sudo when not root.
# `scripts/deps.sh --bench` installs instead what only the benchmarks need (their references: a
# proxy, a screen recorder for sway).
set -euo pipefail

packages=(
  # toolchain and test frameworks (the build uses ccache when it is installed; a one-off run on a
  # fresh machine gains nothing from it but a second copy of every object, so it is not installed)
  build-essential cmake ninja-build pkg-config g++ clang lld libclang-rt-14-dev clang-tidy
  libgtest-dev libgmock-dev libbenchmark-dev python3 valgrind
  # libraries
  nlohmann-json3-dev libasio-dev libssl-dev libicu-dev
  libavahi-client-dev libsystemd-dev libpam0g-dev
  libavcodec-dev libavutil-dev libswscale-dev libswresample-dev libpulse-dev libx264-dev
  libxcb1-dev libxcb-shm0-dev libxcb-composite0-dev libxcb-damage0-dev libxcb-xfixes0-dev
  libxcb-randr0-dev libxcb-xtest0-dev libxcb-res0-dev libxcb-ewmh-dev libxcb-icccm4-dev
  libxcb-xkb-dev libxcb-image0-dev libxcb-keysyms1-dev libxcb-screensaver0-dev libxcb-dpms0-dev
  # services and tools the tests start or call
  avahi-daemon avahi-utils dbus dbus-daemon iproute2 util-linux mount procps lsof tmux curl
  xvfb xauth x11-utils x11-xserver-utils xclip openbox pulseaudio pulseaudio-utils
  # an X server with two monitors side by side, which Xvfb cannot show
  xserver-xorg-core xserver-xorg-video-dummy
  qt6-base-dev qt6-qpa-plugins libqrencode-dev fonts-dejavu-core trayer xdotool zbar-tools
  # the panel on a Wayland desktop (Qt's wayland platform plugin)
  qt6-wayland
  # decodes streams in the end-to-end scenarios; the reference of the display-stream benchmark
  ffmpeg
  python3-dbusmock passwd
  # a StatusNotifierWatcher stand-in for the panel test on Wayland
  python3-dbus
  # a headless GNOME compositor for the Wayland cases (scripts/with-own-gnome.sh), frames through
  # PipeWire, and its GTK test window
  libpipewire-0.3-dev mutter pipewire pipewire-bin wireplumber python3-gi gir1.2-gtk-3.0
  python3-gi-cairo
  # the keysyms typed text goes to the compositor as
  libxkbcommon-dev
  # a headless sway (wlroots) compositor for its Wayland cases (scripts/with-own-sway.sh); the
  # client code of its protocols is generated at build time from the XML of wayland-protocols and,
  # for the wlr protocols that Debian packages for no C client, librust-wayland-protocols-dev;
  # wl-clipboard for the clipboard scenarios
  sway libwayland-dev wayland-protocols librust-wayland-protocols-dev wl-clipboard
  # a headless KDE Plasma compositor for its Wayland cases (scripts/with-own-kwin.sh) and the
  # Wayland protocols the host speaks to it
  kwin-wayland plasma-wayland-protocols libwayland-dev wayland-protocols
)

bench_packages=(nginx-light wf-recorder)
[ "${1:-}" = "--bench" ] && packages=("${bench_packages[@]}")

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends -o DPkg::Lock::Timeout=300 \
  "${missing[@]}" >/dev/null
