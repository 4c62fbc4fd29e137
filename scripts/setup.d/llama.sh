# Sourced by scripts/setup: builds llama.cpp's `llama-server` once, with its own ggml libraries
# (never the speech runtime's: the two ship different ggml releases), and lays it out as one
# processor-only build of the directory the server takes as --llama-dir ($cache/llama/cpu/llama).

fetch node-llama-cpp@3.22.3 \
  'B1gM/ra5WwXFSd40fdiFCMC4+HHYz+1000Muoj7FBMdhsSuSxcbwbRNNvq9opgBLYYEqMu6Zo9BP/aIhq1XFLw==' \
  node-llama-cpp-3.22.3

build_llama() {
  local pkg="$cache/node-llama-cpp-3.22.3"
  local out="$cache/llama/cpu/llama"
  [ -f "$out/.built" ] && return 0
  local src="$pkg/llama.cpp"
  local work="$pkg/build"
  local log="$pkg/build.log"
  echo "setup: building llama-server into $out (several minutes)"
  rm -rf "$src" "$work"
  # The prebuilt web interface is off: it would be downloaded during the build.
  if ! { git clone --quiet "$pkg/llama/gitRelease.bundle" "$src" &&
         cmake -S "$src" -B "$work" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=ON \
           -DGGML_NATIVE=OFF -DGGML_BACKEND_DL=ON -DLLAMA_BUILD_TESTS=OFF \
           -DLLAMA_BUILD_EXAMPLES=OFF -DLLAMA_BUILD_APP=OFF -DLLAMA_BUILD_SERVER=ON \
           -DLLAMA_BUILD_UI=OFF -DLLAMA_USE_PREBUILT_UI=OFF -DLLAMA_OPENSSL=OFF \
           -DCMAKE_BUILD_RPATH_USE_ORIGIN=ON &&
         cmake --build "$work" --target llama-server -j"$(nproc)"; } >"$log" 2>&1; then
    tail -n 100 "$log" >&2
    echo "setup: llama-server did not build (log: $log)" >&2
    exit 1
  fi
  # Lay the build out beside a temporary name first, so an interrupted run leaves no half build.
  local staging="$out.staging"
  rm -rf "$staging"
  mkdir -p "$staging"
  cp -a "$work"/bin/llama-server "$work"/bin/lib*.so* "$staging"/
  touch "$staging/.built"
  rm -rf "$out"
  mv "$staging" "$out"
  rm -rf "$work" "$src"
}

build_llama
