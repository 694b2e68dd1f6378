#!/usr/bin/env bash
# Removes the Debian packages scripts/deps.sh installed, as build/deps-installed.txt lists them
# (those it asked for and those apt brought along with them), and nothing else: no autoremove,
# which would also take packages this computer had no more use for before the host came. With no
# list, an empty one, or none of its packages still installed, it says so and removes nothing.
#
# A package of the list that a package outside it needs would take that one with it: then it
# names those packages and removes nothing, so a program of the person's own never goes with the
# host. apt-get asks before it removes anything, and sudo asks for the password when not root.
set -euo pipefail
cd "$(dirname "$0")/.."
list=build/deps-installed.txt

listed=()
[ -f "$list" ] && mapfile -t listed < <(awk 'NF { print $1 }' "$list" | sort -u)
installed=()
if [ ${#listed[@]} -gt 0 ]; then
  mapfile -t installed < <(dpkg-query -W -f='${db:Status-Abbrev} ${Package}\n' "${listed[@]}" \
    2>/dev/null | awk '$1 == "ii" { print $2 }' | sort -u || true)
fi
if [ ${#installed[@]} -eq 0 ]; then
  echo "remove-packages.sh: $list names no installed package; nothing to remove"
  exit 0
fi

# What apt would remove with them, by name without the architecture.
others=$(comm -23 \
  <(apt-get -s remove "${installed[@]}" | awk '$1 == "Remv" { sub(/:.*/, "", $2); print $2 }' |
    sort -u) \
  <(printf '%s\n' "${installed[@]}"))
if [ -n "$others" ]; then
  echo "remove-packages.sh: nothing removed: these packages the host did not install need some it" \
    "did, and would be removed with them:" >&2
  printf '%s\n' "$others" | tr '\n' ' ' | fold -s -w 96 | sed 's/^/  /' >&2
  echo >&2
  echo "remove-packages.sh: remove by hand those of $list you no longer need" >&2
  exit 1
fi

echo "remove-packages.sh: removing the ${#installed[@]} packages the host installed:"
printf '%s\n' "${installed[*]}" | fold -s -w 96 | sed 's/^/  /'
sudo=()
[ "$(id -u)" -ne 0 ] && sudo=(sudo)
"${sudo[@]}" apt-get remove "${installed[@]}"
