# Targets over the pinned sources that scripts/setup leaves in VELMARIN_CACHE.
find_package(OpenSSL 3 REQUIRED)
find_package(Threads REQUIRED)

set(VELMARIN_SQLCIPHER_DIR "${VELMARIN_CACHE}/sqlcipher-6.0.0/deps/sqlcipher-amalgamation")
if(NOT EXISTS "${VELMARIN_SQLCIPHER_DIR}/sqlite3.c")
    message(FATAL_ERROR "SQLCipher sources missing in ${VELMARIN_SQLCIPHER_DIR}: run scripts/setup")
endif()

# SQLCipher 4 from its single-file source; never Debian's libsqlite3 beside it.
add_library(velmarin_sqlcipher STATIC "${VELMARIN_SQLCIPHER_DIR}/sqlite3.c")
target_include_directories(velmarin_sqlcipher SYSTEM PUBLIC "${VELMARIN_SQLCIPHER_DIR}")
target_compile_definitions(velmarin_sqlcipher
    PUBLIC SQLITE_HAS_CODEC
    PRIVATE SQLCIPHER_CRYPTO_OPENSSL SQLITE_TEMP_STORE=2 SQLITE_THREADSAFE=1 HAVE_STDINT_H=1
            SQLITE_EXTRA_INIT=sqlcipher_extra_init SQLITE_EXTRA_SHUTDOWN=sqlcipher_extra_shutdown)
target_compile_options(velmarin_sqlcipher PRIVATE -w -O2)
target_link_libraries(velmarin_sqlcipher PUBLIC OpenSSL::Crypto Threads::Threads ${CMAKE_DL_LIBS} m)
