# Sourced by the other scripts: moves to the project's root, and installs what is missing.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

build_packages=(g++ cmake ninja-build pkg-config libsqlite3-dev libssl-dev libinih-dev
  libcurl4-openssl-dev nlohmann-json3-dev)
test_packages=("${build_packages[@]}" libgtest-dev libgmock-dev etcd-server iproute2 nftables
  openssl)

install_packages() {
  local package missing=() as_root=()
  for package in "$@"; do
    [[ $(dpkg-query -W -f '${db:Status-Status}' "$package" 2>/dev/null) == installed ]] ||
      missing+=("$package")
  done
  ((${#missing[@]} > 0)) || return 0
  echo "Installing ${missing[*]}"
  ((EUID == 0)) || as_root=(sudo)
  "${as_root[@]}" apt-get update -qq
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive \
    apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# build_directory PRESET
build_directory() {
  if [[ $1 == release ]]; then echo build; else echo "build/$1"; fi
}

# configure PRESET [CMAKE OPTION...]
configure() {
  cmake --preset "$@" --log-level=WARNING >/dev/null
}
