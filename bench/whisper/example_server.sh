#!/usr/bin/env bash
# Builds whisper.cpp's own example server (examples/server of the pinned source that setup
# fetched) into the cache, for the memory comparison of server_bench, and prints the directory
# that holds it. Run by the benchmark or by hand; a second run finds it built and does nothing.
# The directory holds the executable beside links to the cache's processor-only runtime, so the
# example server loads the very libraries and CPU module the sidecar does.
set -euo pipefail

cache="${VELMARIN_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/velmarin}"
src="$cache/whisper-0.3.1/cpp/whisper.cpp"
native="$cache/native/cpu/whisper"
out="$cache/whisper-example-server"
[ -x "$out/bin/whisper-server" ] && { echo "$out/bin"; exit 0; }
[ -d "$src" ] && [ -d "$native" ] || { echo "run scripts/setup first" >&2; exit 1; }

exec 9>"$cache/.example-server.lock"
flock 9
[ -x "$out/bin/whisper-server" ] && { echo "$out/bin"; exit 0; }
rm -rf "$out"
mkdir -p "$out"
if ! { cmake -S "$src" -B "$out/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=ON \
         -DGGML_BACKEND_DL=ON -DGGML_NATIVE=OFF -DWHISPER_BUILD_EXAMPLES=ON \
         -DWHISPER_BUILD_TESTS=OFF -DWHISPER_BUILD_SERVER=ON -DWHISPER_SDL2=OFF \
         -DWHISPER_CURL=OFF -DCMAKE_BUILD_RPATH_USE_ORIGIN=ON &&
       cmake --build "$out/build" -j "${JOBS:-2}" --target whisper-server; } >"$out/build.log" 2>&1; then
  cat "$out/build.log" >&2
  echo "the example server did not build" >&2
  exit 1
fi
mkdir -p "$out/bin.staging"
cp "$out/build/bin/whisper-server" "$out/bin.staging/"
for lib in "$native"/lib*.so*; do ln -s "$lib" "$out/bin.staging/$(basename "$lib")"; done
mv "$out/bin.staging" "$out/bin"
rm -rf "$out/build"
echo "$out/bin"
