# Installs what the build and the tests need and is not there yet.
# Sourced by run.sh and test.sh; works as root or, through sudo, as a user.

molvex_sudo() {
  if [ "$(id -u)" = 0 ]; then "$@"; else sudo "$@"; fi
}

# Debian packages: build tools and libraries first, then what the tests use.
MOLVEX_BUILD_PACKAGES="build-essential cmake ninja-build ccache lld pkg-config git
  libgtest-dev libgmock-dev libbenchmark-dev libcurl4-openssl-dev
  libssl-dev libsodium-dev libre2-dev libutf8proc-dev libpugixml-dev zlib1g-dev
  libboost-dev libgtk-3-dev libwebkit2gtk-4.1-dev libsecret-1-dev tzdata"
MOLVEX_TEST_PACKAGES="clang-format-14 chromium zip unzip clang-16 libclang-rt-16-dev util-linux
  xvfb xauth x11-utils imagemagick systemd dbus dbus-x11 gnome-keyring libsecret-tools xdg-utils
  libxml2-utils openssl tinyproxy stunnel4 microsocks python3-nacl python3-cryptography python3-asn1crypto
  python3-openpyxl xdotool
  strace exfat-fuse exfatprogs libfuse-dev"

molvex_install_packages() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  command -v node >/dev/null 2>&1 || missing+=(nodejs)
  command -v npm >/dev/null 2>&1 || missing+=(npm)
  command -v python3 >/dev/null 2>&1 || missing+=(python3)
  if [ ${#missing[@]} -gt 0 ]; then
    echo "Устанавливаем пакеты: ${missing[*]}"
    molvex_sudo env DEBIAN_FRONTEND=noninteractive apt-get update -qq
    molvex_sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
  fi
}

# The page toolchain, from the lock file; skipped when already in step with it.
molvex_install_frontend() {
  local dir="$1/frontend"
  if [ ! -f "$dir/node_modules/.package-lock.json" ] || ! cmp -s "$dir/package-lock.json" "$dir/node_modules/.molvex-lock"; then
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
    cp "$dir/package-lock.json" "$dir/node_modules/.molvex-lock"
  fi
}
