# Sourced by scripts/setup: compiles SQLCipher's single-file source (fetched by scripts/setup)
# once into a static library and its header, $cache/sqlcipher/{lib/libsqlcipher.a,include}, so a
# build links it instead of compiling the amalgamation again. Debian's libsqlite3 and
# libsqlcipher are never used beside it.

build_sqlcipher() {
  local src="$cache/sqlcipher-6.0.0/deps/sqlcipher-amalgamation"
  local out="$cache/sqlcipher"
  # The defines are part of what was built: a change to them builds again.
  local defines=(
    -DSQLITE_HAS_CODEC -DSQLCIPHER_CRYPTO_OPENSSL -DSQLITE_TEMP_STORE=2 -DSQLITE_THREADSAFE=1
    -DHAVE_STDINT_H=1 -DSQLITE_EXTRA_INIT=sqlcipher_extra_init
    -DSQLITE_EXTRA_SHUTDOWN=sqlcipher_extra_shutdown
  )
  local stamp="6.0.0 ${defines[*]}"
  [ -f "$out/.built" ] && [ "$(cat "$out/.built")" = "$stamp" ] && return 0
  echo "setup: building SQLCipher into $out"
  local staging="$out.staging"
  rm -rf "$staging"
  mkdir -p "$staging/lib" "$staging/include"
  local log="$staging/build.log"
  if ! { "${CC:-cc}" -c -O2 -fPIC -w "${defines[@]}" "$src/sqlite3.c" -o "$staging/sqlite3.o" &&
         ar rcs "$staging/lib/libsqlcipher.a" "$staging/sqlite3.o"; } >"$log" 2>&1; then
    cat "$log" >&2
    echo "setup: SQLCipher did not build" >&2
    exit 1
  fi
  cp "$src/sqlite3.h" "$src/sqlite3ext.h" "$staging/include/"
  rm -f "$staging/sqlite3.o" "$log"
  echo "$stamp" > "$staging/.built"
  # Swapped in whole, so an interrupted run leaves no half build behind.
  rm -rf "$out"
  mv "$staging" "$out"
}

build_sqlcipher
