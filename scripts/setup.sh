#!/bin/sh
# setup.sh -- install the Debian packages the build, tests and demo need
set -eu
pkgs="build-essential cmake zlib1g-dev libgtest-dev python3 attr tzdata clang libclang-rt-14-dev"
missing=""
for p in $pkgs; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
if [ -n "$missing" ]; then
  echo "installing:$missing"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $missing
fi
