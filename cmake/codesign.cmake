# Code signing in the build: the team the products are signed under, the throwaway
# development identity (made in the build tree, never committed), and kavrel_sign.

set(KAVREL_TEAM_IDENTIFIER "KAVRELTEAM" CACHE STRING
    "Code-signing team identifier the programs are signed under and the helper requires: ten upper-case letters or digits")
string(LENGTH "${KAVREL_TEAM_IDENTIFIER}" _kavrel_team_length)
if(NOT KAVREL_TEAM_IDENTIFIER MATCHES "^[A-Z0-9]+$" OR NOT _kavrel_team_length EQUAL 10)
  message(FATAL_ERROR
    "KAVREL_TEAM_IDENTIFIER must be ten upper-case letters or digits, not '${KAVREL_TEAM_IDENTIFIER}'")
endif()

# build_settings.h: the build settings the programs are compiled with.
configure_file(${CMAKE_CURRENT_LIST_DIR}/build_settings.h.in
               ${PROJECT_BINARY_DIR}/generated/build_settings.h @ONLY)
add_library(kavrel_build_settings INTERFACE)
target_include_directories(kavrel_build_settings INTERFACE ${PROJECT_BINARY_DIR}/generated)

# The development identity (made by platform/codesign): RootCertificates.pem is the anchor
# installed as the platform's root certificates in the sandbox; team.key and team.pem sign.
set(KAVREL_IDENTITY_DIR ${PROJECT_BINARY_DIR}/identity)
set(KAVREL_ANCHOR_FILE ${KAVREL_IDENTITY_DIR}/RootCertificates.pem)
set(KAVREL_IDENTITY_FILES ${KAVREL_ANCHOR_FILE} ${KAVREL_IDENTITY_DIR}/team.key
    ${KAVREL_IDENTITY_DIR}/team.pem)

# kavrel_sign(TARGET IDENTIFIER ID [RUNTIME]): makes the target's file the form that ships, after
# every link: its debug information moves to FILE.debug beside it (which debuggers,
# addr2line and the sanitizers' symbolizer find through the file's .gnu_debuglink), the
# file is stripped, and then signed with the development identity under
# KAVREL_TEAM_IDENTIFIER; RUNTIME signs it with the hardened runtime (codesign -o runtime),
# which the sandbox installs protected. A new identity relinks and re-signs. The shipped files are listed
# in signed_products of the build folder, one "ID PATH" a line.
if(NOT CMAKE_OBJCOPY)
  message(FATAL_ERROR "objcopy is needed to strip the signed products")
endif()
function(kavrel_sign target)
  cmake_parse_arguments(arg "RUNTIME" "IDENTIFIER" "" ${ARGN})
  if(NOT arg_IDENTIFIER OR arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "usage: kavrel_sign(<target> IDENTIFIER <identifier> [RUNTIME])")
  endif()
  set(options)
  if(arg_RUNTIME)
    set(options --options runtime)
  endif()
  add_dependencies(${target} kavrel_development_identity codesign)
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${KAVREL_IDENTITY_DIR}/team.pem)
  set(file $<TARGET_FILE:${target}>)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_OBJCOPY} --only-keep-debug ${file} ${file}.debug
    COMMAND ${CMAKE_OBJCOPY} --strip-all --add-gnu-debuglink=${file}.debug ${file}
    COMMAND $<TARGET_FILE:codesign> --sign ${KAVREL_IDENTITY_DIR}/team.key
            --chain ${KAVREL_IDENTITY_DIR}/team.pem --identifier ${arg_IDENTIFIER} ${options}
            ${file}
    VERBATIM)
  set_property(GLOBAL APPEND PROPERTY KAVREL_SIGNED_PRODUCTS "${arg_IDENTIFIER} ${file}")
  set_property(GLOBAL APPEND PROPERTY KAVREL_SIGNED_TARGETS ${target})
endfunction()

# kavrel_list_signed_products(CHECKED_BY TARGET): writes the list once every product is
# declared; TARGET, which checks the products, is built after them.
function(kavrel_list_signed_products)
  cmake_parse_arguments(arg "" "CHECKED_BY" "" ${ARGN})
  get_property(products GLOBAL PROPERTY KAVREL_SIGNED_PRODUCTS)
  get_property(targets GLOBAL PROPERTY KAVREL_SIGNED_TARGETS)
  list(JOIN products "\n" lines)
  file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/signed_products CONTENT "${lines}\n")
  if(arg_CHECKED_BY AND targets)
    add_dependencies(${arg_CHECKED_BY} ${targets})
  endif()
endfunction()
