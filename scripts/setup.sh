# Set-up shared by ./test.sh and ./run.sh: the packages the native build needs and the build
# itself. Meant to be sourced from the project's root folder (Debian 12, as root).

# What the native build, the command-line player and its tests need (the emulated machine that
# the end-to-end tests load from the sound needs gcc, python3-numpy and python3-pil).
native_packages=(
  cmake g++ make pkg-config zlib1g-dev libgtest-dev libgmock-dev libbenchmark-dev
  libsndfile1-dev libasound2-dev libcli11-dev libzip-dev libsoxr-dev scdoc zsh minimodem
  nlohmann-json3-dev man-db
  python3-numpy python3-pil gcc
)

# The web page: emscripten to compile the engine (its optimiser runs on Node), Node and npm for
# its tests and their modules, and Chromium that the browser tests drive headless. Some builds of
# Node bring npm inside them and conflict with Debian's npm package: that is installed only where
# no npm is there.
web_packages=(emscripten nodejs chromium)
command -v npm >/dev/null || web_packages+=(npm)

package_installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }

# Installs those of the named packages that are missing; runs apt-get update once, first.
install_packages() {
  local missing=()
  for p in "$@"; do package_installed "$p" || missing+=("$p"); done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "== installing: ${missing[*]}"
    # Packages of the i386 architecture (32-bit Wine) need it known before the update.
    if printf '%s\n' "${missing[@]}" | grep -q ':i386$'; then
      dpkg --print-foreign-architectures | grep -qx i386 || dpkg --add-architecture i386
    fi
    apt-get update -q
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
  fi
}

# Configures and builds the native tree in build/native; arguments are passed on to cmake.
build_native() {
  echo "== native build"
  cmake -S . -B build/native -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCASSABEL_WERROR=ON "$@"
  cmake --build build/native -j "$(nproc)"
}

# Installs the web page's npm modules, exactly as web/package-lock.json pins them. No install
# scripts run: the modules are JavaScript for the tests and C sources that web/build.sh compiles.
install_web_modules() {
  echo "== npm modules of the web page"
  (cd web && npm ci --ignore-scripts --no-audit --no-fund)
}
