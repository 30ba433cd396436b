#!/usr/bin/env bash
# Checks deploy/systemd/parvix-host@.service with systemd's own checker, as an instance
# (parvix-host@8081) installed under a scratch root beside the built parvix-host at the path the
# unit names: `systemd-analyze verify` must accept it without a word, and the exposure score of
# `systemd-analyze security` must stay low. Exits 77 (skipped) where systemd-analyze is missing.
#   verify_unit.sh UNIT ENV_FILE PARVIX_HOST
set -euo pipefail
unit=$1 env_file=$2 host=$3
analyze=$(command -v systemd-analyze || true)
if [ -z "$analyze" ]; then
  echo "skipped: systemd-analyze is not installed"
  exit 77
fi
units=""
for dir in /usr/lib/systemd/system /lib/systemd/system; do
  [ -f "$dir/sysinit.target" ] && { units=$dir; break; }
done
if [ -z "$units" ]; then
  echo "skipped: systemd's own units (sysinit.target) are not installed"
  exit 77
fi

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
exec_start=$(sed -n 's/^ExecStart=\([^ ]*\).*/\1/p' "$unit")
mkdir -p "$root/usr/lib/systemd" "$root/etc/systemd/system" "$root/etc/parvix" \
  "$root$(dirname "$exec_start")"
cp -r "$units" "$root/usr/lib/systemd/system"
cp "$host" "$root$exec_start"
cp "$unit" "$root/etc/systemd/system/parvix-host@.service"
cp "$env_file" "$root/etc/parvix/host.env"

# verify exits 0 on a unit it only warns about, so any output is a failure. The first run, on a
# copy with a misspelt setting, shows that such a warning is caught. The man page the unit names
# comes with the package (man looks for it outside the scratch root): not looked up.
check() {
  "$analyze" verify --man=no --root="$root" parvix-host@8081.service 2>&1 || echo "(exit status $?)"
}
sed -i 's/^Restart=/Restrat=/' "$root/etc/systemd/system/parvix-host@.service"
if [ -z "$(check)" ]; then
  echo "FAIL: systemd-analyze verify did not notice a misspelt setting"
  exit 1
fi
cp "$unit" "$root/etc/systemd/system/parvix-host@.service"
out=$(check)
if [ -n "$out" ]; then
  echo "FAIL: systemd-analyze verify on parvix-host@8081.service:"
  echo "$out"
  exit 1
fi
echo "systemd-analyze verify: parvix-host@8081.service accepted"

# The hardening: exposure 0 (locked down) to 10 (none); ours is about 1.4.
if ! "$analyze" security --offline=true --root="$root" --threshold=20 \
  parvix-host@8081.service >"$root/security.txt" 2>&1; then
  echo "FAIL: the unit's exposure is above 2.0:"
  cat "$root/security.txt"
  exit 1
fi
tail -n 1 "$root/security.txt"
