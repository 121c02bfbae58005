# The program's version is the package's: the first line of debian/changelog,
# "client (VERSION) unstable; urgency=...", with an epoch ("1:") and a Debian
# revision ("-2") taken off, so that the one place to raise it is the changelog.
#   client_changelog_version(<changelog> <out-var>)
function(client_changelog_version changelog out)
  file(STRINGS "${changelog}" first LIMIT_COUNT 1)
  if(NOT first MATCHES "^[a-z0-9][a-z0-9.+-]* \\(([^)]+)\\)")
    message(FATAL_ERROR "${changelog}: the first line names no version: ${first}")
  endif()
  set(version "${CMAKE_MATCH_1}")
  string(REGEX REPLACE "^[0-9]+:" "" version "${version}")
  string(REGEX REPLACE "-[^-]*$" "" version "${version}")
  if(NOT version MATCHES "^[0-9]+(\\.[0-9]+)*$")
    message(FATAL_ERROR "${changelog}: \"${CMAKE_MATCH_1}\" is not a version CMake can take")
  endif()
  set(${out} "${version}" PARENT_SCOPE)
endfunction()

# The commit the source tree is at, as `git describe` gives it ("-dirty" with
# uncommitted changes), or empty outside a git checkout (a tarball, the package's
# copy of the tree). A new commit or checkout configures again, so it stays true.
#   client_source_commit(<source-dir> <out-var>)
function(client_source_commit source out)
  set(${out} "" PARENT_SCOPE)
  find_program(CLIENT_GIT git)
  if(NOT CLIENT_GIT OR NOT EXISTS "${source}/.git")
    return()
  endif()
  execute_process(COMMAND "${CLIENT_GIT}" -C "${source}" describe --always --dirty
                  OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE status ERROR_QUIET)
  if(NOT status EQUAL 0)
    return()
  endif()
  execute_process(COMMAND "${CLIENT_GIT}" -C "${source}" rev-parse --absolute-git-dir
                  OUTPUT_VARIABLE git_dir OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(git_dir AND EXISTS "${git_dir}/logs/HEAD")
    set_property(DIRECTORY "${CMAKE_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
                 "${git_dir}/logs/HEAD")
  endif()
  set(${out} "${commit}" PARENT_SCOPE)
endfunction()
