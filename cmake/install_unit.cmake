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
# Replaces each "from|to" in the variable named `var`; a `from` no longer in it is a fault, so
# an edit of the unit cannot quietly leave a path or a setting unchanged.
function(ondrel_replace_each var)
  set(text "${${var}}")
  foreach(pair IN LISTS ARGN)
    string(REPLACE "|" ";" pair "${pair}")
    list(GET pair 0 from)
    list(GET pair 1 to)
    string(FIND "${text}" "${from}" found)
    if(found EQUAL -1)
      message(FATAL_ERROR "${ONDREL_UNIT_SOURCE} no longer names ${from}")
    endif()
    string(REPLACE "${from}" "${to}" text "${text}")
  endforeach()
  set(${var} "${text}" PARENT_SCOPE)
endfunction()

file(READ "${ONDREL_UNIT_SOURCE}" unit)
ondrel_replace_each(unit
  "ExecStart=/usr/bin/ondrel-core-timer-sensor|ExecStart=${bindir}/ondrel-core-timer-sensor"
  "/usr/share/doc/ondrel-core-timer-sensor/|${docdir}/")

function(ondrel_write_unit name text)
  set(destination "$ENV{DESTDIR}${prefix}/lib/systemd/system/${name}")
  message(STATUS "Installing: ${destination}")
  file(WRITE "${destination}" "${text}")
endfunction()

get_filename_component(name "${ONDREL_UNIT_SOURCE}" NAME)
ondrel_write_unit("${name}" "${unit}")

# The template for the instances of a group, one per shard: the same service and sandbox, with
# the shard taken from the instance name (ondrel-timer-sensor@2-3.service runs shard 2/3,
# "/" being written "-" in instance names) and a sensor reference of the machine and shard, so
# every instance has a queue of its own. Each instance keeps its token in a state folder of its
# own, as instances run under dynamic users of their own that systemd gives the folder to. The group's settings come from a file of their own,
# and an optional file per instance may add to them (a metrics port of its own, say).
set(template "${unit}")
ondrel_replace_each(template
  "# The Ondrel timer sensor as a system service. The settings, the API token among them, come\n# from /etc/ondrel/timer-sensor.env (an example|# One instance of a group of Ondrel timer sensors, for the shard its name gives (the README\n# explains groups and shards). Its settings, the API token among them, come from\n# /etc/ondrel/timer-sensor-group.env, which leaves out ONDREL_SENSOR_REF and ONDREL_SHARD\n# (an example"
  "Description=Ondrel timer sensor: timer rules to platform events|Description=Ondrel timer sensor, shard %I of a group"
  "EnvironmentFile=/etc/ondrel/timer-sensor.env|Environment=ONDREL_SHARD=%I ONDREL_SENSOR_REF=timer-sensor-%H-%i\nEnvironmentFile=/etc/ondrel/timer-sensor-group.env\nEnvironmentFile=-/etc/ondrel/timer-sensor@%i.env"
  "SyslogIdentifier=ondrel-timer-sensor|SyslogIdentifier=ondrel-timer-sensor@%i"
  "StateDirectory=ondrel-core-timer-sensor|StateDirectory=ondrel-timer-sensor-%i")
ondrel_write_unit("ondrel-timer-sensor@.service" "${template}")
list(APPEND CMAKE_INSTALL_MANIFEST_FILES
  "$ENV{DESTDIR}${prefix}/lib/systemd/system/${name}"
  "$ENV{DESTDIR}${prefix}/lib/systemd/system/ondrel-timer-sensor@.service")
