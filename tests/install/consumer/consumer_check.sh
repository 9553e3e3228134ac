# Builds and runs the consumer program against an installed libdunor, as
# its users would: through find_package(dunor) and through pkg-config, each
# with both spellings of the umbrella header; and compiles every installed
# header on its own. The headers need C++17, which the CMake target asks
# for and a pkg-config user gives (the compiler's default may be older). Sourced by the install and package checks.
#
#   consumer_check PREFIX LIBDIR WORK SOURCE_DIR CXX "CXXFLAGS"
# PREFIX is the installed tree, LIBDIR its library folder below PREFIX, WORK
# an empty folder for the builds. Ends the shell with a message on failure.
consumer_check() {
  local prefix=$1 libdir=$2 work=$3 source=$4 cxx=$5 cxxflags=$6
  local want=ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad
  local pc_path=$prefix/$libdir/pkgconfig
  # The consumer's project is written here: a CMakeLists.txt below tests/
  # would be taken into the main build.
  mkdir -p "$work/project"
  cp "$source/tests/install/consumer/consumer.cc" "$work/project/"
  cat > "$work/project/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.20)
project(dunor_consumer LANGUAGES CXX)
find_package(dunor 0.1 REQUIRED)
add_executable(consumer consumer.cc)
target_link_libraries(consumer PRIVATE dunor::dunor)
add_executable(consumer_short consumer.cc)
target_compile_definitions(consumer_short PRIVATE DUNOR_CONSUMER_SHORT_INCLUDE)
target_link_libraries(consumer_short PRIVATE dunor::dunor)
CMAKE
  cmake -S "$work/project" -B "$work/by-cmake" -DCMAKE_CXX_COMPILER="$cxx" \
    -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null \
    || fail "find_package(dunor) from $prefix"
  cmake --build "$work/by-cmake" >/dev/null || fail "consumer built through find_package"
  local program
  for program in consumer consumer_short; do
    [ "$("$work/by-cmake/$program")" = "$want" ] || fail "$program built through find_package"
  done

  local flags std=-std=c++17
  flags=$(PKG_CONFIG_PATH=$pc_path pkg-config --cflags --libs dunor) || fail "pkg-config dunor from $pc_path"
  local define
  for define in "" -DDUNOR_CONSUMER_SHORT_INCLUDE; do
    # shellcheck disable=SC2086
    "$cxx" $std $cxxflags $define -o "$work/by-pkg-config" "$source/tests/install/consumer/consumer.cc" $flags \
      || fail "consumer built through pkg-config ($define)"
    [ "$("$work/by-pkg-config")" = "$want" ] || fail "consumer built through pkg-config ($define)"
  done
  PKG_CONFIG_PATH=$pc_path pkg-config --variable=includedir dunor | grep "^$prefix/" >/dev/null \
    || fail "pkg-config paths are not relative to $prefix"

  # Each installed header compiles on its own, by its path below include/.
  local header
  flags=$(PKG_CONFIG_PATH=$pc_path pkg-config --cflags dunor)
  while read -r header; do
    # shellcheck disable=SC2086
    printf '#include <%s>\n' "$header" | "$cxx" $std $cxxflags $flags -fsyntax-only -x c++ - \
      || fail "installed header $header does not compile alone"
  done < <(cd "$prefix/include" && find dunor -name '*.h' | sort)
}
