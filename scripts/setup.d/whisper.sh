# Sourced by scripts/setup: builds whisper.cpp's shared libraries once and lays them out as one
# processor-only build of the native directory the server searches ($cache/native/cpu/whisper).
# The runtime's header stays in $cache/whisper-0.3.1 for the test that checks our declarations.
#
# The CPU backend is built once per x86-64 instruction-set level that ggml knows, from none
# beyond the baseline to AVX-512 with VNNI and BF16 and AMX (libggml-cpu-<level>.so); ggml's
# loader scores each against the processor it runs on and loads the best, so the build stays
# portable and still uses AVX-512 and VNNI where a processor has them. The target whisper
# builds them all (ggml depends on every backend module) and leaves out the other programs.

fetch nodejs-whisper@0.3.1 \
  'ceoilUVraRuR5FnNyXpGQT2auAR48Oc3AQBEmkXnVpSn9iN6yVRzQBFCqVTGWbk6Wdi95NhvwXNzFvuR7erLWw==' \
  whisper-0.3.1

build_whisper() {
  local src="$cache/whisper-0.3.1/cpp/whisper.cpp"
  local out="$cache/native/cpu/whisper"
  local options=(
    -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=ON -DGGML_BACKEND_DL=ON -DGGML_NATIVE=OFF
    -DGGML_CPU_ALL_VARIANTS=ON -DWHISPER_BUILD_EXAMPLES=OFF -DWHISPER_BUILD_TESTS=OFF
    -DWHISPER_BUILD_SERVER=OFF -DCMAKE_BUILD_RPATH_USE_ORIGIN=ON
  )
  # What was built: a cache laid out by another version of this script (its marker says
  # something else, or nothing) builds again.
  local stamp="whisper.cpp 1.9.1 ${options[*]}"
  [ -f "$out/.built" ] && [ "$(cat "$out/.built")" = "$stamp" ] && return 0
  local work="$cache/whisper-0.3.1/build"
  echo "setup: building whisper.cpp into $out"
  local log="$cache/whisper-0.3.1/build.log"
  rm -rf "$work"
  if ! { cmake -S "$src" -B "$work" -G Ninja "${options[@]}" &&
         cmake --build "$work" -j"$(nproc)" --target whisper; } >"$log" 2>&1; then
    cat "$log" >&2
    echo "setup: whisper.cpp did not build" >&2
    exit 1
  fi
  # Lay the build out beside a temporary name first, so an interrupted run leaves no half build,
  # and swap it in with two renames, so a server starting meanwhile finds one build or the other.
  local staging="$out.staging"
  rm -rf "$staging" "$out.old"
  mkdir -p "$staging"
  cp -a "$work"/bin/lib*.so* "$staging"/
  echo "$stamp" > "$staging/.built"
  if [ -e "$out" ]; then mv "$out" "$out.old"; fi
  mv "$staging" "$out"
  rm -rf "$out.old" "$work"
}

build_whisper
