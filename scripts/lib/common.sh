# Shared set-up for the project's scripts: install what is missing, then
# configure and build a tree incrementally. Sourced, not run.

DUNOR_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)

# Debian packages the build and the tests need.
DUNOR_PACKAGES=(cmake make g++ pkg-config libgtest-dev libgmock-dev libbenchmark-dev
  liblz-dev libfuse3-dev fuse3 util-linux openssl clang-14 libclang-rt-14-dev mandoc systemd
  acl attr libcap2-bin e2fsprogs xfsprogs mount lintian strace python3)

# The configuration of build/, shared by scripts/run and scripts/test. Given
# in full each time, since CMake keeps options from an earlier configure.
DUNOR_BUILD_OPTIONS=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DDUNOR_PORTABLE=OFF -DDUNOR_SANITIZE=OFF
  -DDUNOR_BUILD_TESTS=ON -DDUNOR_BUILD_BENCH=ON -DDUNOR_WERROR=ON)

dunor_missing_packages() {
  local p missing=()
  for p in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$p")
    fi
  done
  printf '%s\n' "${missing[@]}"
}

# Installs the named packages that are not installed yet; a no-op otherwise.
dunor_ensure_packages() {
  local missing
  mapfile -t missing < <(dunor_missing_packages "$@")
  [ "${#missing[@]}" -eq 0 ] && return 0
  [ -z "${missing[0]}" ] && return 0
  echo "installing: ${missing[*]}" >&2
  local sudo=()
  if [ "$(id -u)" -ne 0 ]; then
    if command -v sudo >/dev/null 2>&1; then sudo=(sudo); else
      echo "error: missing packages (${missing[*]}) and not root; install them first" >&2
      return 1
    fi
  fi
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

dunor_jobs() { nproc 2>/dev/null || echo 2; }

# dunor_build DIR [cmake options...] [-- targets...]
dunor_build() {
  local dir=$1; shift
  local opts=() targets=()
  while [ $# -gt 0 ]; do
    if [ "$1" = -- ]; then shift; targets=("$@"); break; fi
    opts+=("$1"); shift
  done
  cmake -S "$DUNOR_ROOT" -B "$DUNOR_ROOT/$dir" "${opts[@]}" >/dev/null
  if [ "${#targets[@]}" -gt 0 ]; then
    cmake --build "$DUNOR_ROOT/$dir" -j "$(dunor_jobs)" --target "${targets[@]}"
  else
    cmake --build "$DUNOR_ROOT/$dir" -j "$(dunor_jobs)"
  fi
}
