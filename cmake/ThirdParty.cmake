# Targets over the pinned third-party builds that scripts/setup leaves in VELMARIN_CACHE.
find_package(OpenSSL 3 REQUIRED)
find_package(Threads REQUIRED)

set(VELMARIN_SQLCIPHER_DIR "${VELMARIN_CACHE}/sqlcipher")
if(NOT EXISTS "${VELMARIN_SQLCIPHER_DIR}/lib/libsqlcipher.a")
    message(FATAL_ERROR "SQLCipher is not built in ${VELMARIN_SQLCIPHER_DIR}: run scripts/setup")
endif()

# SQLCipher 4, compiled once by scripts/setup.d/sqlcipher.sh; never Debian's libsqlite3 beside it.
add_library(velmarin_sqlcipher STATIC IMPORTED GLOBAL)
set_target_properties(velmarin_sqlcipher PROPERTIES
    IMPORTED_LOCATION "${VELMARIN_SQLCIPHER_DIR}/lib/libsqlcipher.a")
target_include_directories(velmarin_sqlcipher SYSTEM INTERFACE "${VELMARIN_SQLCIPHER_DIR}/include")
target_compile_definitions(velmarin_sqlcipher INTERFACE SQLITE_HAS_CODEC)
target_link_libraries(velmarin_sqlcipher INTERFACE OpenSSL::Crypto Threads::Threads ${CMAKE_DL_LIBS} m)

# playwright-core, unpacked by scripts/setup for the browser tests; nothing is built from it.
set(VELMARIN_PLAYWRIGHT_CORE_DIR "${VELMARIN_CACHE}/playwright-core-1.66.0")
if(NOT EXISTS "${VELMARIN_PLAYWRIGHT_CORE_DIR}/.fetched")
    message(WARNING "playwright-core is not in ${VELMARIN_PLAYWRIGHT_CORE_DIR}: run scripts/setup "
                    "before the browser tests")
endif()
