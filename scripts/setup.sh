#!/usr/bin/env bash
# Installs every Debian package that the build, the tests, the demo and the benchmarks need.
# Only what is missing is installed, so a second run is quick.
set -euo pipefail

packages=(
  # build
  cmake ninja-build g++ clang libclang-rt-14-dev pkg-config
  zlib1g-dev libdeflate-dev libasio-dev libfltk1.3-dev libdivsufsort-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  # test peers and tools
  nginx-light vsftpd python3-pyftpdlib xvfb xdotool curl gzip pigz
  # benchmarks
  hyperfine xdelta3 bsdiff time libdeflate-tools xz-utils
  # the Windows build (32-bit programs) and its tests under Wine; wine32 is an i386 package
  g++-mingw-w64-i686-posix libz-mingw-w64-dev wine wine32
)

sudo_cmd=()
[ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)

# wine32 comes from the i386 architecture; the apt-get update below then reads its package lists.
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  echo "Adding the i386 architecture (for wine32)"
  "${sudo_cmd[@]}" dpkg --add-architecture i386
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
