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

# kavrel_sign(TARGET IDENTIFIER ID): signs the target's file after every link with the
# development identity, under KAVREL_TEAM_IDENTIFIER. A new identity relinks and re-signs.
function(kavrel_sign target)
  cmake_parse_arguments(arg "" "IDENTIFIER" "" ${ARGN})
  if(NOT arg_IDENTIFIER OR arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "usage: kavrel_sign(<target> IDENTIFIER <identifier>)")
  endif()
  add_dependencies(${target} kavrel_development_identity codesign)
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${KAVREL_IDENTITY_DIR}/team.pem)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND $<TARGET_FILE:codesign> --sign ${KAVREL_IDENTITY_DIR}/team.key
            --chain ${KAVREL_IDENTITY_DIR}/team.pem --identifier ${arg_IDENTIFIER}
            $<TARGET_FILE:${target}>
    VERBATIM)
endfunction()
