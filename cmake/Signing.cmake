# Code signing of deliverables: orvane_sign(<target> IDENTIFIER <id> [ENTITLEMENTS <plist>] [HARDENED])
# signs the target's executable after every link with the development team identity.
#
# The development identity (a root and one team with a random team identifier) is made once per
# machine, on the first build, in ORVANE_SIGNING_IDENTITY_DIR (default
# ${XDG_DATA_HOME:-$HOME/.local/share}/hostos/development, or a folder in the build tree when there
# is no home). It is never part of the source tree. Each build trusts its root in the platform's
# trust anchors (HOSTOS_TRUST_ANCHORS or the platform's default folder) and in
# ${CMAKE_BINARY_DIR}/trust-anchors, which tests name in HOSTOS_TRUST_ANCHORS so that they depend
# on nothing outside the build tree (ORVANE_TEST_TRUST_ANCHORS).
#
# The same file, run with cmake -P, is the build step that makes and trusts the identity.

if(CMAKE_SCRIPT_MODE_FILE)
  # Inputs: HOSTOS_SIGN, IDENTITY_DIR, BUILD_ANCHORS, STAMP.
  set(team_cert "${IDENTITY_DIR}/team/certificate.pem")
  if(NOT EXISTS "${team_cert}")
    # Made aside and renamed into place, so that builds running at the same time on this machine
    # agree on one identity: the first rename wins, the others throw theirs away.
    string(RANDOM LENGTH 12 suffix)
    set(scratch "${IDENTITY_DIR}.new-${suffix}")
    get_filename_component(parent "${IDENTITY_DIR}" DIRECTORY)
    file(MAKE_DIRECTORY "${parent}")
    execute_process(COMMAND "${HOSTOS_SIGN}" create-root --out "${scratch}/root"
                            --name "Orvane Development Root"
                    RESULT_VARIABLE root_result OUTPUT_QUIET)
    execute_process(COMMAND "${HOSTOS_SIGN}" create-team --root "${scratch}/root" --out "${scratch}/team"
                    RESULT_VARIABLE team_result OUTPUT_VARIABLE team_output)
    if(NOT root_result EQUAL 0 OR NOT team_result EQUAL 0)
      file(REMOVE_RECURSE "${scratch}")
      message(FATAL_ERROR "cannot create the development signing identity in ${scratch}")
    endif()
    # rename(2) of a folder onto a folder that is not empty fails: the later build loses.
    file(RENAME "${scratch}" "${IDENTITY_DIR}" RESULT rename_result)
    if(rename_result STREQUAL "0")
      string(STRIP "${team_output}" team_output)
      message(STATUS "Development signing identity created in ${IDENTITY_DIR} (${team_output})")
    else()
      file(REMOVE_RECURSE "${scratch}")
    endif()
    if(NOT EXISTS "${team_cert}")
      message(FATAL_ERROR "${IDENTITY_DIR} exists but holds no team identity; remove it to start anew")
    endif()
  endif()
  # The build tree's own anchors, for tests.
  execute_process(COMMAND "${CMAKE_COMMAND}" -E env "HOSTOS_TRUST_ANCHORS=${BUILD_ANCHORS}"
                          "${HOSTOS_SIGN}" trust "${IDENTITY_DIR}/root"
                  RESULT_VARIABLE result OUTPUT_QUIET)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "cannot trust the development root in ${BUILD_ANCHORS}")
  endif()
  # The platform's development settings: where the platform looks when nothing else is said.
  execute_process(COMMAND "${HOSTOS_SIGN}" trust "${IDENTITY_DIR}/root"
                  RESULT_VARIABLE result OUTPUT_QUIET ERROR_VARIABLE error)
  if(NOT result EQUAL 0)
    message(WARNING "the development root is trusted only in ${BUILD_ANCHORS}: ${error}")
  endif()
  get_filename_component(stamp_dir "${STAMP}" DIRECTORY)
  file(MAKE_DIRECTORY "${stamp_dir}")
  file(TOUCH "${STAMP}")
  return()
endif()

if(DEFINED ENV{XDG_DATA_HOME} AND NOT "$ENV{XDG_DATA_HOME}" STREQUAL "")
  set(_orvane_identity_default "$ENV{XDG_DATA_HOME}/hostos/development")
elseif(DEFINED ENV{HOME} AND NOT "$ENV{HOME}" STREQUAL "")
  set(_orvane_identity_default "$ENV{HOME}/.local/share/hostos/development")
else()
  set(_orvane_identity_default "${CMAKE_BINARY_DIR}/hostos-development")
endif()
set(ORVANE_SIGNING_IDENTITY_DIR "${_orvane_identity_default}" CACHE PATH
    "Folder of the development signing identity (root and team), made on the first build")
set(ORVANE_TEST_TRUST_ANCHORS "${CMAKE_BINARY_DIR}/trust-anchors" CACHE INTERNAL
    "Trust anchors of the build tree: the development root; tests set HOSTOS_TRUST_ANCHORS to it")
set(_orvane_signing_script "${CMAKE_CURRENT_LIST_FILE}")

# The target that makes sure the development identity exists and is trusted; every signed target
# and every test that runs signed deliverables depends on it.
function(orvane_signing_identity_target)
  if(TARGET orvane_signing_identity)
    return()
  endif()
  set(stamp "${CMAKE_BINARY_DIR}/signing/identity.stamp")
  add_custom_command(OUTPUT "${stamp}"
    COMMAND "${CMAKE_COMMAND}"
      "-DHOSTOS_SIGN=$<TARGET_FILE:hostos-sign>"
      "-DIDENTITY_DIR=${ORVANE_SIGNING_IDENTITY_DIR}"
      "-DBUILD_ANCHORS=${ORVANE_TEST_TRUST_ANCHORS}"
      "-DSTAMP=${stamp}"
      -P "${_orvane_signing_script}"
    DEPENDS hostos-sign "${_orvane_signing_script}"
    COMMENT "Development signing identity in ${ORVANE_SIGNING_IDENTITY_DIR}"
    VERBATIM)
  add_custom_target(orvane_signing_identity DEPENDS "${stamp}")
endfunction()

function(orvane_sign target)
  cmake_parse_arguments(PARSE_ARGV 1 SIGN "HARDENED" "IDENTIFIER;ENTITLEMENTS" "")
  if(NOT SIGN_IDENTIFIER OR SIGN_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "orvane_sign(${target} IDENTIFIER <id> [ENTITLEMENTS <plist>] [HARDENED])")
  endif()
  orvane_signing_identity_target()
  set(arguments sign --identity "${ORVANE_SIGNING_IDENTITY_DIR}/team" --identifier "${SIGN_IDENTIFIER}")
  if(SIGN_ENTITLEMENTS)
    get_filename_component(entitlements "${SIGN_ENTITLEMENTS}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    list(APPEND arguments --entitlements "${entitlements}")
    # A changed entitlements file links (and so signs) the target again.
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS "${entitlements}")
  endif()
  if(SIGN_HARDENED)
    list(APPEND arguments --hardened)
  endif()
  add_dependencies(${target} hostos-sign orvane_signing_identity)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND $<TARGET_FILE:hostos-sign> ${arguments} $<TARGET_FILE:${target}>
    COMMENT "Signing ${target} as ${SIGN_IDENTIFIER}"
    VERBATIM)
endfunction()
