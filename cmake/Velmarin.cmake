# Helpers shared by every folder of the project.

# Warnings as errors on our own code only (third-party targets do not use this).
function(velmarin_warnings target)
    target_compile_options(${target} PRIVATE -Wall -Wextra -Werror -Wno-missing-field-initializers)
endfunction()

# velmarin_library(NAME velmarin_domain DIR <folder> [LINK ...] [PUBLIC_LINK ...])
# One static library per source folder: every .cpp below DIR.
function(velmarin_library)
    cmake_parse_arguments(L "" "NAME;DIR" "LINK;PUBLIC_LINK" ${ARGN})
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${L_DIR}/*.cpp")
    add_library(${L_NAME} STATIC ${sources})
    target_include_directories(${L_NAME} PUBLIC "${PROJECT_SOURCE_DIR}/src")
    target_link_libraries(${L_NAME} PUBLIC ${L_PUBLIC_LINK} PRIVATE ${L_LINK})
    velmarin_warnings(${L_NAME})
endfunction()

# velmarin_test(NAME domain_tests DIR <folder> LINK ... [NETNS])
# One GoogleTest binary per tested library: every .cpp below DIR. With NETNS each test runs in a
# network namespace of its own (testing/netns/in_netns), and is skipped where none can be made.
function(velmarin_test)
    cmake_parse_arguments(T "NETNS" "NAME;DIR" "LINK" ${ARGN})
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${T_DIR}/*.cpp")
    add_executable(${T_NAME} ${sources})
    target_include_directories(${T_NAME} PRIVATE "${PROJECT_SOURCE_DIR}" "${T_DIR}")
    target_link_libraries(${T_NAME} PRIVATE ${T_LINK} GTest::gmock GTest::gtest_main)
    velmarin_warnings(${T_NAME})
    # Line tables are enough for a test's backtrace; full debug information for every test
    # source made it compile about 40% slower.
    target_compile_options(${T_NAME} PRIVATE $<$<CONFIG:RelWithDebInfo,Debug>:-g1>)
    set(netns_properties)
    if(T_NETNS)
        set_target_properties(${T_NAME} PROPERTIES
            CROSSCOMPILING_EMULATOR "${PROJECT_SOURCE_DIR}/testing/netns/in_netns")
        set(netns_properties SKIP_RETURN_CODE 77)
    endif()
    gtest_discover_tests(${T_NAME} DISCOVERY_TIMEOUT 60
        PROPERTIES ENVIRONMENT "VELMARIN_CACHE=${VELMARIN_CACHE}"
                   ENVIRONMENT_MODIFICATION "VELMARIN_BUILD=set:${PROJECT_BINARY_DIR}"
                   ${netns_properties})
endfunction()
