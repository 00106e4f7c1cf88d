#!/usr/bin/env bash
# sdk_test.sh BUILD_DIR SOURCE_DIR APP_PROJECT_DIR [EXEC_PREFIX]
# Installs the build into a fresh prefix and builds an application against it twice
# (pkg-config, CMake package), and the installed raw device example once, then runs each
# from an unrelated directory on the default bench, as well as the installed bench host. Then: a module found nowhere names the directories searched, and a
# module beside the program is found when the platform's directory lacks it.
set -euo pipefail
build=$1 source=$2 project=$3 exec_prefix=${4:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix app=$work/app run=$work/run
mkdir -p "$app" "$run"

fail() { echo "FAIL: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >/dev/null
for f in include/busgate/busgate.h include/busgate/windows.h include/busgate/can_message.h \
         include/busgate/can_ioctl.h lib/libceplatform.so lib/busgate.dll lib/orvaisa.dll \
         lib/pkgconfig/busgate.pc lib/cmake/busgate/busgateConfig.cmake share/busgate/bench/default.reg \
         bin/bench_host share/busgate/examples/raw_device.c share/busgate/examples/README.md; do
  [ -e "$prefix/$f" ] || fail "$f is not installed"
done

# The compile and link line pkg-config gives.
PKG_CONFIG_PATH=$prefix/lib/pkgconfig
export PKG_CONFIG_PATH
gcc -std=c11 -Wall -Werror -o "$app/echo_pc" "$source/examples/busgate_echo.c" \
  $(pkg-config --cflags --libs busgate)
# The device file used directly, from the installed example source.
gcc -std=c11 -Wall -Werror -o "$app/raw_pc" "$prefix/share/busgate/examples/raw_device.c" \
  $(pkg-config --cflags --libs busgate)

# A CMake project using the package (a 32-bit one: the package refuses a 64-bit project).
cmake -S "$project" -B "$app/cmake" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_FLAGS=-m32 \
  -DAPP_SOURCE="$source/examples/busgate_echo.c" >/dev/null
cmake --build "$app/cmake" >/dev/null
cp "$app/cmake/echo_app" "$app/echo_cmake"

cd "$run"
for program in echo_pc echo_cmake; do
  out=$($exec_prefix "$app/$program" 2>&1) || fail "$program: $out"
  grep -q "^echo ok$" <<<"$out" || fail "$program: $out"
  echo "$program: echo ok"
done
out=$($exec_prefix "$app/raw_pc" 2>&1) || fail "raw_pc: $out"
grep -q "^raw device ok$" <<<"$out" || fail "raw_pc: $out"
echo "raw_pc: raw device ok"

# The installed bench host boots the installed default bench.
out=$($exec_prefix "$prefix/bin/bench_host" --seconds 0.2 2>&1) || fail "bench_host: $out"
grep -qF "share/busgate/bench/default.reg runs for 0.2 s" <<<"$out" || fail "bench_host: $out"
echo "bench_host: the default bench ran"

# Nowhere: the console names the platform's directory, then the program's.
mv "$prefix/lib/orvaisa.dll" "$app/orvaisa.dll.aside"
out=$($exec_prefix "$app/echo_pc" 2>&1) && fail "ran without the driver: $out"
grep -qF "LoadLibrary: orvaisa.dll not found in $prefix/lib, $app" <<<"$out" || fail "no report: $out"
echo "missing module reported"

# Beside the program only.
mv "$app/orvaisa.dll.aside" "$app/orvaisa.dll"
out=$($exec_prefix "$app/echo_pc" 2>&1) || fail "beside the program: $out"
grep -q "^echo ok$" <<<"$out" || fail "beside the program: $out"
echo "module beside the program found"
