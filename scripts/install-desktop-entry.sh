#!/usr/bin/env bash
# Puts the host in the desktop's application menu for the user who runs it: an entry
# (app.zelto.host.desktop, the name the application gives its windows) and its icon under the
# hicolor theme, both in $XDG_DATA_HOME (~/.local/share). The "Start at login" entry names the same
# icon. On KDE Plasma the entry is also what grants the binary it names kwin's input and screen-cast
# interfaces (X-KDE-Wayland-Interfaces): kwin offers them to no other program. scripts/run.sh runs
# this after each build; the entry starts the binary given:
#
#   scripts/install-desktop-entry.sh build/release/zelto-host
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
binary=$(realpath -- "${1:?usage: install-desktop-entry.sh PATH-TO-zelto-host}")
[ -x "$binary" ] || { echo "install-desktop-entry.sh: $binary is not an executable" >&2; exit 1; }
data=${XDG_DATA_HOME:-$HOME/.local/share}
case $data in /*) ;; *) data=$HOME/.local/share ;; esac
apps=$data/applications
icons=$data/icons/hicolor/scalable/apps
mkdir -p "$apps" "$icons"
install -m 644 "$here/../data/app.zelto.host.svg" "$icons/app.zelto.host.svg"
# The Exec value quoted as the desktop-entry format asks: \ " ` $ escaped inside double quotes,
# then every backslash doubled as in any string value, and % written %%.
quoted=$(printf '%s' "$binary" | sed -e 's/[\\"`$]/\\&/g' -e 's/\\/\\\\/g' -e 's/%/%%/g')
entry=$apps/app.zelto.host.desktop
tmp=$(mktemp "$apps/.app.zelto.host.XXXXXX")
cat >"$tmp" <<DESKTOP
[Desktop Entry]
Type=Application
Name=Zelto Host
Comment=Lets your phone or tablet see and control this computer
Exec="$quoted"
Icon=app.zelto.host
Terminal=false
Categories=Network;RemoteAccess;
X-KDE-Wayland-Interfaces=org_kde_kwin_fake_input,zkde_screencast_unstable_v1
DESKTOP
chmod 644 "$tmp"
mv -f "$tmp" "$entry"
# Menus built from a cache see the new entry and icon at once; without these tools they look on
# their own.
command -v update-desktop-database >/dev/null && update-desktop-database -q "$apps" || true
command -v gtk-update-icon-cache >/dev/null && [ -e "$data/icons/hicolor/index.theme" ] &&
  gtk-update-icon-cache -q "$data/icons/hicolor" || true
echo "installed $entry and the icon app.zelto.host"
