# kavrel_app_bundle(TARGET <executable target> NAME <Name> INFO_PLIST <file>
#                   [HELPER <helper target>] [RESOURCES <file>…] [OUTPUT_VARIABLE <var>])
# Assembles <Name>.app in the current binary folder from the signed products, each time one
# of them changes, as target <TARGET>_app (built by default):
#   Contents/MacOS/<executable's file name>          the signed executable
#   Contents/Info.plist                              INFO_PLIST with @VARIABLE@ references
#                                                    replaced (@KAVREL_TEAM_IDENTIFIER@ …)
#   Contents/Library/LaunchServices/<helper's file>  the signed helper; its file name is the
#                                                    label SMJobBless is asked to bless
#   Contents/Resources/<file name>                   each of RESOURCES
# Sign the executable and the helper with kavrel_sign; this copies what those leave. The
# assembled bundle is checked with check_app_bundle, as SMJobBless reads it
# (platform/servicemanagement/README.md lists the keys). OUTPUT_VARIABLE receives the
# bundle's path.
function(kavrel_app_bundle)
  cmake_parse_arguments(arg "" "TARGET;NAME;INFO_PLIST;HELPER;OUTPUT_VARIABLE" "RESOURCES" ${ARGN})
  if(NOT arg_TARGET OR NOT arg_NAME OR NOT arg_INFO_PLIST OR arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "usage: kavrel_app_bundle(TARGET <target> NAME <Name> INFO_PLIST <file> "
                        "[HELPER <target>] [RESOURCES <file>…] [OUTPUT_VARIABLE <var>])")
  endif()
  set(bundle "${CMAKE_CURRENT_BINARY_DIR}/${arg_NAME}.app")
  set(stamp "${CMAKE_CURRENT_BINARY_DIR}/${arg_NAME}.app.stamp")
  get_filename_component(plist_source "${arg_INFO_PLIST}" ABSOLUTE)
  set(plist "${CMAKE_CURRENT_BINARY_DIR}/${arg_NAME}.Info.plist")
  configure_file("${plist_source}" "${plist}" @ONLY)

  set(commands
    COMMAND ${CMAKE_COMMAND} -E rm -rf "${bundle}"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${bundle}/Contents/MacOS"
    COMMAND ${CMAKE_COMMAND} -E copy "$<TARGET_FILE:${arg_TARGET}>" "${bundle}/Contents/MacOS/"
    COMMAND ${CMAKE_COMMAND} -E copy "${plist}" "${bundle}/Contents/Info.plist")
  set(depends ${arg_TARGET} "${plist}")
  set(check_helper "")
  if(arg_HELPER)
    list(APPEND commands
      COMMAND ${CMAKE_COMMAND} -E make_directory "${bundle}/Contents/Library/LaunchServices"
      COMMAND ${CMAKE_COMMAND} -E copy "$<TARGET_FILE:${arg_HELPER}>"
              "${bundle}/Contents/Library/LaunchServices/")
    list(APPEND depends ${arg_HELPER})
    set(check_helper "$<TARGET_FILE_NAME:${arg_HELPER}>")
  endif()
  if(arg_RESOURCES)
    list(APPEND commands COMMAND ${CMAKE_COMMAND} -E make_directory "${bundle}/Contents/Resources")
    foreach(resource IN LISTS arg_RESOURCES)
      get_filename_component(resource "${resource}" ABSOLUTE)
      list(APPEND commands COMMAND ${CMAKE_COMMAND} -E copy "${resource}" "${bundle}/Contents/Resources/")
      list(APPEND depends "${resource}")
    endforeach()
  endif()
  add_custom_command(OUTPUT "${stamp}"
    ${commands}
    COMMAND check_app_bundle "${bundle}/Contents/MacOS/$<TARGET_FILE_NAME:${arg_TARGET}>" ${check_helper}
    COMMAND ${CMAKE_COMMAND} -E touch "${stamp}"
    DEPENDS ${depends} check_app_bundle
    COMMENT "Assembling ${arg_NAME}.app"
    VERBATIM)
  add_custom_target(${arg_TARGET}_app ALL DEPENDS "${stamp}")
  if(arg_OUTPUT_VARIABLE)
    set(${arg_OUTPUT_VARIABLE} "${bundle}" PARENT_SCOPE)
  endif()
endfunction()
