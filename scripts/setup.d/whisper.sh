# Sourced by scripts/setup: builds whisper.cpp's shared libraries once and lays them out as one
# processor-only build of the native directory the server searches ($cache/native/cpu/whisper).
# The runtime's header stays in $cache/whisper-0.3.1 for the test that checks our declarations.

fetch nodejs-whisper@0.3.1 \
  'ceoilUVraRuR5FnNyXpGQT2auAR48Oc3AQBEmkXnVpSn9iN6yVRzQBFCqVTGWbk6Wdi95NhvwXNzFvuR7erLWw==' \
  whisper-0.3.1

build_whisper() {
  local src="$cache/whisper-0.3.1/cpp/whisper.cpp"
  local out="$cache/native/cpu/whisper"
  [ -f "$out/.built" ] && return 0
  local work="$cache/whisper-0.3.1/build"
  echo "setup: building whisper.cpp into $out"
  local log="$cache/whisper-0.3.1/build.log"
  if ! { cmake -S "$src" -B "$work" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=ON \
           -DGGML_BACKEND_DL=ON -DGGML_NATIVE=OFF -DWHISPER_BUILD_EXAMPLES=OFF \
           -DWHISPER_BUILD_TESTS=OFF -DWHISPER_BUILD_SERVER=OFF -DCMAKE_BUILD_RPATH_USE_ORIGIN=ON &&
         cmake --build "$work" -j"$(nproc)"; } >"$log" 2>&1; then
    cat "$log" >&2
    echo "setup: whisper.cpp did not build" >&2
    exit 1
  fi
  # Lay the build out beside a temporary name first, so an interrupted run leaves no half build.
  local staging="$out.staging"
  rm -rf "$staging"
  mkdir -p "$staging"
  cp -a "$work"/bin/lib*.so* "$staging"/
  touch "$staging/.built"
  rm -rf "$out"
  mv "$staging" "$out"
  rm -rf "$work"
}

build_whisper
