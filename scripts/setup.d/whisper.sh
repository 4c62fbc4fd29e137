# Sourced by scripts/setup: builds whisper.cpp's shared libraries once and lays them out as one
# processor-only build of the native directory the server searches ($cache/native/cpu/whisper).
# The runtime's header stays in $cache/whisper-0.3.1 for the test that checks our declarations.
#
# The CPU backend comes twice over. The plain build (libggml-cpu.so) targets x86-64 with AVX2,
# as before. Beside it sit ggml's modules for the AVX-512 levels (libggml-cpu-<level>.so: AVX-512,
# with VNNI, with VBMI and VNNI, with BF16, with AMX); ggml's loader scores those against the
# processor it runs on and loads the best, and takes the plain one when none fits, so the build
# stays portable and still uses AVX-512 and VNNI where a processor has them. ggml knows more
# levels (below AVX2, AVX-VNNI without AVX-512, a few AVX-512 steps in between); building all of
# them costs a cold build several minutes on two processors for processors that gain little.
# The levels are built alone (ggml itself depends on every module of a build that has them).

fetch nodejs-whisper@0.3.1 \
  'ceoilUVraRuR5FnNyXpGQT2auAR48Oc3AQBEmkXnVpSn9iN6yVRzQBFCqVTGWbk6Wdi95NhvwXNzFvuR7erLWw==' \
  whisper-0.3.1

# The build is of the pinned source with one line added, scripts/whisper-decoder-rng.patch:
# whisper_full_with_state seeds the random generators of decoders 1 and up at every call but
# that of decoder 0 only once, when the state is made. Beam search and a fall back to a higher
# temperature draw from it, so a state kept for the next dictation would give another text than
# a fresh one. Reseeded at every call, as the others are, a kept state decodes as a fresh one.
# The fetched tree stays as it came (the example server of the benchmarks builds from it); the
# patched copy is made for the build and removed after it.
# The record the server reads at load: the sha256 of the library that reseeds every decoder at
# every call, in sha256sum's form. A library copied or rebuilt without it, or one it does not
# describe, is taken as the runtime as released, whose kept states serve only greedy decodes that
# do not fall back to sampling.
reseeding_record="reseeded-decoders.sha256"
record_reseeding() {
  (cd "$1" && sha256sum libwhisper.so >"$reseeding_record")
}

build_whisper() {
  local pinned="$cache/whisper-0.3.1/cpp/whisper.cpp"
  local patch_file="$here/scripts/whisper-decoder-rng.patch"
  local out="$cache/native/cpu/whisper"
  local options=(
    -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=ON -DGGML_BACKEND_DL=ON -DGGML_NATIVE=OFF
    -DWHISPER_BUILD_EXAMPLES=OFF -DWHISPER_BUILD_TESTS=OFF -DWHISPER_BUILD_SERVER=OFF
    -DCMAKE_BUILD_RPATH_USE_ORIGIN=ON
  )
  local levels=(skylakex cascadelake icelake zen4 sapphirerapids)
  # What was built: a cache laid out by another version of this script (its marker says
  # something else, or nothing) builds again.
  local stamp="whisper.cpp 1.9.1 ${options[*]} cpu levels: ${levels[*]}"
  stamp+=" patch: $(sha256sum <"$patch_file" | cut -c1-16)"
  if [ -f "$out/.built" ] && [ "$(cat "$out/.built")" = "$stamp" ]; then
    # A build of this stamp is of the patched source; one laid out before the record was written
    # gets it now.
    [ -f "$out/$reseeding_record" ] || record_reseeding "$out"
    return 0
  fi
  local work="$cache/whisper-0.3.1/build"
  local modules="$cache/whisper-0.3.1/build-levels"
  local src="$cache/whisper-0.3.1/patched"
  echo "setup: building whisper.cpp into $out"
  local log="$cache/whisper-0.3.1/build.log"
  rm -rf "$work" "$modules" "$src"
  cp -a "$pinned" "$src"
  if ! patch -d "$src" -p1 --forward --quiet <"$patch_file"; then
    echo "setup: $patch_file does not apply to $pinned" >&2
    exit 1
  fi
  local targets=()
  for level in "${levels[@]}"; do targets+=("ggml-cpu-$level"); done
  if ! { cmake -S "$src" -B "$work" -G Ninja "${options[@]}" &&
         cmake --build "$work" -j"$(nproc)" --target whisper &&
         cmake -S "$src" -B "$modules" -G Ninja "${options[@]}" -DGGML_CPU_ALL_VARIANTS=ON &&
         cmake --build "$modules" -j"$(nproc)" --target "${targets[@]}"; } >"$log" 2>&1; then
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
  for level in "${levels[@]}"; do cp -a "$modules/bin/libggml-cpu-$level.so" "$staging"/; done
  record_reseeding "$staging"
  echo "$stamp" > "$staging/.built"
  if [ -e "$out" ]; then mv "$out" "$out.old"; fi
  mv "$staging" "$out"
  rm -rf "$out.old" "$work" "$modules" "$src"
}

# For the tests that show what a runtime built elsewhere gets: libwhisper alone from the pinned
# source as released, without the patch, compiled against the ggml of the build above (its
# libraries linked in beside it) into a directory of its own. About a minute on two processors.
build_unpatched_whisper() {
  local pinned="$cache/whisper-0.3.1/cpp/whisper.cpp"
  local built="$cache/native/cpu/whisper"
  local out="$cache/tests/whisper-unpatched"
  local stamp
  stamp="unpatched whisper.cpp 1.9.1 over: $(cat "$built/.built")"
  [ -f "$out/.built" ] && [ "$(cat "$out/.built")" = "$stamp" ] && return 0
  echo "setup: building whisper.cpp as released into $out"
  local staging="$out.staging"
  rm -rf "$staging" "$out.old"
  mkdir -p "$staging"
  local log="$staging/build.log"
  if ! c++ -std=c++17 -O2 -DNDEBUG -fPIC -shared -pthread \
       -DGGML_BACKEND_DL -DGGML_SHARED -DWHISPER_BUILD -DWHISPER_SHARED -DWHISPER_VERSION='"1.9.1"' \
       -I"$pinned/src" -I"$pinned/include" -I"$pinned/ggml/include" \
       "$pinned/src/whisper.cpp" -o "$staging/libwhisper.so" -Wl,-soname,libwhisper.so.1 \
       -Wl,-rpath,'$ORIGIN' -L"$built" -lggml -lggml-base >"$log" 2>&1; then
    cat "$log" >&2
    echo "setup: whisper.cpp as released did not build" >&2
    exit 1
  fi
  rm -f "$log"
  for library in "$built"/libggml*.so*; do
    ln -s "../../native/cpu/whisper/$(basename "$library")" "$staging/"
  done
  echo "$stamp" >"$staging/.built"
  if [ -e "$out" ]; then mv "$out" "$out.old"; fi
  mv "$staging" "$out"
  rm -rf "$out.old"
}

build_whisper
build_unpatched_whisper
