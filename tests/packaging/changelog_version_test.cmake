# The program's version as the build reads it from debian/changelog's first line:
# the upstream part, without an epoch or a Debian revision; a line that names no
# version stops the configuration.
#   cmake -DSOURCE_DIR=<source> -DWORK_DIR=<scratch> -P changelog_version_test.cmake
include(${SOURCE_DIR}/cmake/changelog_version.cmake)

file(MAKE_DIRECTORY "${WORK_DIR}")
function(expect_version line expected)
  file(WRITE "${WORK_DIR}/changelog" "${line}\n\n  * An entry.\n")
  client_changelog_version("${WORK_DIR}/changelog" version)
  if(NOT version STREQUAL expected)
    message(FATAL_ERROR "\"${line}\": read \"${version}\", expected \"${expected}\"")
  endif()
endfunction()
expect_version("client (1.0.1) unstable; urgency=medium" 1.0.1)
expect_version("client (2:1.4.0-3) bookworm; urgency=low" 1.4.0)
expect_version("client (1.2.3-1+deb12u1) bookworm-security; urgency=high" 1.2.3)
expect_version("client-tools (10.20) unstable; urgency=medium" 10.20)

# The one in the tree is the one the program and the package carry.
client_changelog_version("${SOURCE_DIR}/debian/changelog" version)
execute_process(COMMAND dpkg-parsechangelog -l "${SOURCE_DIR}/debian/changelog" -S Version
                OUTPUT_VARIABLE package OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status)
if(status EQUAL 0 AND NOT package MATCHES "^([0-9]+:)?${version}(-[^-]+)?$")
  message(FATAL_ERROR "the build reads ${version} from debian/changelog, dpkg ${package}")
endif()

# A first line without a version fails the configuration, saying so.
file(WRITE "${WORK_DIR}/broken.cmake"
     "include(${SOURCE_DIR}/cmake/changelog_version.cmake)\n"
     "client_changelog_version(${WORK_DIR}/changelog version)\n")
file(WRITE "${WORK_DIR}/changelog" "client unstable; urgency=medium\n")
execute_process(COMMAND ${CMAKE_COMMAND} -P "${WORK_DIR}/broken.cmake"
                RESULT_VARIABLE status ERROR_VARIABLE error)
if(status EQUAL 0 OR NOT error MATCHES "names no version")
  message(FATAL_ERROR "a changelog without a version was taken: ${status} ${error}")
endif()
message(STATUS "changelog version test passed: ${version}")
