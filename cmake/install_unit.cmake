# Runs at install time, from packaging/CMakeLists.txt: installs the systemd unit under
# PREFIX/lib/systemd/system with the paths it names moved from Debian's /usr to the prefix of
# this install (`cmake --install build --prefix P`), so the unit starts the binary installed
# beside it.
set(prefix "${CMAKE_INSTALL_PREFIX}")
get_filename_component(prefix "${prefix}" ABSOLUTE)

function(ondrel_installed_path out relative)
  if(IS_ABSOLUTE "${relative}")
    set(${out} "${relative}" PARENT_SCOPE)
  else()
    set(${out} "${prefix}/${relative}" PARENT_SCOPE)
  endif()
endfunction()

ondrel_installed_path(bindir "${ONDREL_INSTALL_BINDIR}")
ondrel_installed_path(docdir "${ONDREL_INSTALL_DOCDIR}")
file(READ "${ONDREL_UNIT_SOURCE}" unit)
foreach(pair
    "ExecStart=/usr/bin/ondrel-core-timer-sensor|ExecStart=${bindir}/ondrel-core-timer-sensor"
    "/usr/share/doc/ondrel-core-timer-sensor/|${docdir}/")
  string(REPLACE "|" ";" pair "${pair}")
  list(GET pair 0 from)
  list(GET pair 1 to)
  string(FIND "${unit}" "${from}" found)
  if(found EQUAL -1)
    message(FATAL_ERROR "${ONDREL_UNIT_SOURCE} no longer names ${from}")
  endif()
  string(REPLACE "${from}" "${to}" unit "${unit}")
endforeach()

get_filename_component(name "${ONDREL_UNIT_SOURCE}" NAME)
set(destination "$ENV{DESTDIR}${prefix}/lib/systemd/system/${name}")
message(STATUS "Installing: ${destination}")
file(WRITE "${destination}" "${unit}")
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${destination}")
