#!/usr/bin/env bash
# Removes what scripts/install-desktop-entry.sh and the panel's "Start at login" put in the user's
# folders: the application-menu entry, its icon and the autostart entry. All three name a binary
# in this build tree, so they go before the tree does. The Debian packages scripts/deps.sh
# installed are listed in build/deps-installed.txt, and scripts/remove-packages.sh removes them.
set -euo pipefail
data=${XDG_DATA_HOME:-$HOME/.local/share}
case $data in /*) ;; *) data=$HOME/.local/share ;; esac
config=${XDG_CONFIG_HOME:-$HOME/.config}
case $config in /*) ;; *) config=$HOME/.config ;; esac
for file in "$data/applications/app.zelto.host.desktop" \
  "$data/icons/hicolor/scalable/apps/app.zelto.host.svg" \
  "$config/autostart/app.zelto.host.desktop"; do
  if [ -e "$file" ]; then
    rm -f -- "$file"
    echo "removed $file"
  fi
done
command -v update-desktop-database >/dev/null && [ -d "$data/applications" ] &&
  update-desktop-database -q "$data/applications" || true
command -v gtk-update-icon-cache >/dev/null && [ -e "$data/icons/hicolor/index.theme" ] &&
  gtk-update-icon-cache -q "$data/icons/hicolor" || true
