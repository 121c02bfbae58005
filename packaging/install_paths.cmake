# Installs what depends on the prefix chosen at install time (cmake --install
# --prefix, or /usr when cpack builds the Debian package). CLIENT_SOURCE_DIR is set
# by the install rule that includes this file.
#
# The program reads client.conf from the directory of its own executable, so the
# program gets a private directory and client.conf stands there as a link to the
# file under <sysconfdir>. The link in bin/ reaches the program itself: the program
# resolves /proc/self/exe, so it still finds its own directory. A link within the
# prefix is relative; one that leaves it (/usr/lib/client/client.conf to /etc) is
# absolute, as Debian's policy wants.
set(prefix "${CMAKE_INSTALL_PREFIX}")
# Where configuration goes for this prefix, as GNUInstallDirs decides it.
if(prefix STREQUAL "/usr")
  set(confdir "/etc/client")
elseif(prefix MATCHES "^/opt/")
  set(confdir "/etc${prefix}/client")
else()
  set(confdir "${prefix}/etc/client")
endif()
set(privdir "${prefix}/lib/client")
set(root "$ENV{DESTDIR}")

function(client_install_link target link)
  get_filename_component(dir "${link}" DIRECTORY)
  string(FIND "${target}/" "${prefix}/" within)
  if(within EQUAL 0)
    file(RELATIVE_PATH to "${dir}" "${target}")
  else()
    set(to "${target}")
  endif()
  file(MAKE_DIRECTORY "${root}${dir}")
  message(STATUS "Installing: ${root}${link} -> ${to}")
  file(CREATE_LINK "${to}" "${root}${link}" SYMBOLIC)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${root}${link}")
  set(CMAKE_INSTALL_MANIFEST_FILES "${CMAKE_INSTALL_MANIFEST_FILES}" PARENT_SCOPE)
endfunction()

client_install_link("${confdir}/client.conf" "${privdir}/client.conf")
client_install_link("${privdir}/client" "${prefix}/bin/client")

# A second install over a live system keeps the operator's configuration; the
# package always carries the example, and dpkg treats it as a conffile (debhelper
# marks every file under /etc as one).
if(EXISTS "${root}${confdir}/client.conf")
  message(STATUS "Kept: ${root}${confdir}/client.conf")
else()
  # file(INSTALL) puts DESTDIR in front by itself.
  file(INSTALL "${CLIENT_SOURCE_DIR}/client.conf.example" DESTINATION "${confdir}"
       RENAME client.conf)
endif()

# The unit in the repository names the package's paths; another prefix gets its own.
file(READ "${CLIENT_SOURCE_DIR}/packaging/client.service" unit)
string(REPLACE "/usr/lib/client/" "${privdir}/" unit "${unit}")
string(REPLACE "/etc/client/" "${confdir}/" unit "${unit}")
if(CLIENT_SYSTEMD_UNIT_DIR)
  set(unit_dir "${CLIENT_SYSTEMD_UNIT_DIR}")
else()
  set(unit_dir "${prefix}/lib/systemd/system")
endif()
set(unit_path "${root}${unit_dir}/client.service")
message(STATUS "Installing: ${unit_path}")
file(WRITE "${unit_path}" "${unit}")
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${unit_path}")

# Manual pages are installed compressed, the Debian way.
set(man_path "${root}${prefix}/share/man/man1/client.1.gz")
message(STATUS "Installing: ${man_path}")
file(MAKE_DIRECTORY "${root}${prefix}/share/man/man1")
execute_process(COMMAND gzip -9n -c "${CLIENT_SOURCE_DIR}/docs/client.1"
                OUTPUT_FILE "${man_path}" RESULT_VARIABLE gzip_status)
if(NOT gzip_status EQUAL 0)
  message(FATAL_ERROR "gzip of docs/client.1 failed: ${gzip_status}")
endif()
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${man_path}")
