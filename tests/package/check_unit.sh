#!/bin/sh
# The packaged unit under systemd-analyze: `verify` on it alone, with the TLS drop-in of the
# examples and with the low-port lines uncommented, each with nothing to say; then its
# exposure under `security` no worse than 2.0 ("OK").
# verify insists that ExecStart= exists and that `man zenfa(8)` finds the page, so it runs on
# a copy whose ExecStart= points into the unpacked package, with MANPATH at its pages.
set -eu
analyze=$1
package=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
dpkg-deb -x "$package" "$work/root"
unit=$work/units/zenfa.service
mkdir -p "$work/units"
sed "s|^ExecStart=/usr/sbin/zenfa\$|ExecStart=$work/root/usr/sbin/zenfa|" \
  "$work/root/lib/systemd/system/zenfa.service" >"$unit"
grep -q "^ExecStart=$work/root/usr/sbin/zenfa\$" "$unit"

verify() {
  out=$(MANPATH="$work/root/usr/share/man" "$analyze" verify "$unit" 2>&1) || {
    echo "verify failed ($1):"; echo "$out"; exit 1
  }
  if [ -n "$out" ]; then echo "verify ($1) says:"; echo "$out"; exit 1; fi
}

verify "the unit"
mkdir "$unit.d"
cp "$work/root/usr/share/doc/zenfa/examples/tls.conf" "$unit.d/"
verify "with examples/tls.conf"
rm "$unit.d/tls.conf"
{
  echo "[Service]"
  sed -n 's/^#\(\(CapabilityBoundingSet\|AmbientCapabilities\)=CAP_NET_BIND_SERVICE\)$/\1/p' "$unit"
} >"$unit.d/low-port.conf"
[ "$(grep -c CAP_NET_BIND_SERVICE "$unit.d/low-port.conf")" = 2 ]
verify "with the low-port lines"
rm -r "$unit.d"

"$analyze" security --offline=true --threshold=20 "$unit" | tail -n 1
