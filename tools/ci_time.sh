#!/usr/bin/env bash
# Times CI as a fresh machine runs it: for each REF, a minimal Debian 12
# system made with debootstrap, a clone of this repository at REF in it, and
# `CI=true bash .ci/run` there, pinned to two cores of its own. Several refs
# run side by side (cores 0-1, 2-3, ...), so that their times share the
# machine's noise; the last lines give each time and its ratio to the first.
#
#   tools/ci_time.sh REF [REF ...]       e.g. tools/ci_time.sh main~5 main
#
# Needs root, debootstrap and two free cores per ref. The systems trust what
# this machine trusts (its local CA certificates) and read their archive with
# its apt settings, as a CI machine of the same place does. Logs and the
# base system stay in ${CI_TIME_DIR:-/var/tmp/velkacq-ci-time}.
set -euo pipefail
cd "$(dirname "$0")/.."
repo="$PWD"
[ $# -ge 1 ] || { sed -n '2,13p' "$0" | sed 's/^# \{0,1\}//'; exit 2; }
[ "$(id -u)" = 0 ] || { echo "ci_time.sh: needs root (debootstrap, chroot, mount)" >&2; exit 2; }
dir="${CI_TIME_DIR:-/var/tmp/velkacq-ci-time}"
mirror="${CI_TIME_MIRROR:-http://deb.debian.org/debian}"
mkdir -p "$dir"

if [ ! -f "$dir/bookworm.tar" ]; then
  echo "== a minimal Debian 12 from $mirror"
  rm -rf --one-file-system "$dir/base"
  debootstrap --variant=minbase bookworm "$dir/base" "$mirror" >"$dir/debootstrap.log" 2>&1
  tar -C "$dir/base" -cf "$dir/bookworm.tar" .
  rm -rf --one-file-system "$dir/base"
fi

unmount_under() {  # deepest first
  findmnt -rn -o TARGET | { grep "^$1/" || true; } | sort -r | while read -r m; do
    umount "$m" 2>/dev/null || umount -l "$m"
  done
}

one() {  # n ref
  local n=$1 ref=$2 root="$dir/run$1" cores="$((2 * $1)),$((2 * $1 + 1))" log="$dir/run$1.log" start rc
  unmount_under "$root"
  rm -rf --one-file-system "$root"
  mkdir -p "$root"
  tar -C "$root" -xf "$dir/bookworm.tar"
  git clone -q "$repo" "$root/ci-clone"
  git -C "$root/ci-clone" checkout -q "$ref"
  mount -t proc proc "$root/proc"
  mount -t sysfs sysfs "$root/sys"
  mount --rbind /dev "$root/dev"
  mount --make-rslave "$root/dev"
  cp -L /etc/resolv.conf "$root/etc/resolv.conf"
  if [ -d /usr/local/share/ca-certificates ]; then
    mkdir -p "$root/usr/local/share/ca-certificates"
    cp -a /usr/local/share/ca-certificates/. "$root/usr/local/share/ca-certificates/"
  fi
  cp -a /etc/apt/apt.conf.d/. "$root/etc/apt/apt.conf.d/"
  start=$SECONDS
  rc=0
  taskset -c "$cores" chroot "$root" /usr/bin/env -i HOME=/root LANG=C.UTF-8 CI=true \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    /bin/bash -c "cd /ci-clone && bash .ci/run" >"$log" 2>&1 || rc=$?
  echo "$((SECONDS - start)) $rc" >"$root.time"
  unmount_under "$root"
  rm -rf --one-file-system "$root"
}

refs=("$@")
for i in "${!refs[@]}"; do
  echo "== ${refs[$i]} on cores $((2 * i)),$((2 * i + 1)); log $dir/run$i.log"
  one "$i" "${refs[$i]}" &
done
wait
first=""
for i in "${!refs[@]}"; do
  read -r seconds rc <"$dir/run$i.time"
  first="${first:-$seconds}"
  printf '%s: %d s (exit %d), %s of the first\n' "${refs[$i]}" "$seconds" "$rc" \
    "$(awk -v a="$seconds" -v b="$first" 'BEGIN { printf "%.2f", a / b }')"
done
