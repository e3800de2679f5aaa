# Run by `cmake --install`: writes a file that names the prefix being
# installed into (PELKO_TEMPLATE configured to PELKO_DESTINATION/PELKO_NAME),
# so that `--prefix DIR` gets files naming DIR and a symlink to the file
# still names the installed folders. Expects CMAKE_INSTALL_PREFIX (set by the
# install script), PELKO_LIBDIR and PELKO_INCLUDEDIR (relative or absolute),
# PELKO_SONAME and the project's variables that the template uses.
set(PELKO_PREFIX "${CMAKE_INSTALL_PREFIX}")
foreach(kind LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${PELKO_${kind}}")
    set(PELKO_FULL_${kind} "${PELKO_${kind}}")
    set(PELKO_PC_${kind} "${PELKO_${kind}}")
  else()
    set(PELKO_FULL_${kind} "${PELKO_PREFIX}/${PELKO_${kind}}")
    set(PELKO_PC_${kind} "\${prefix}/${PELKO_${kind}}")
  endif()
endforeach()
set(PELKO_INSTALLED_LIBRARY "${PELKO_FULL_LIBDIR}/${PELKO_SONAME}")
if(IS_ABSOLUTE "${PELKO_DESTINATION}")
  set(target "$ENV{DESTDIR}${PELKO_DESTINATION}/${PELKO_NAME}")
else()
  set(target "$ENV{DESTDIR}${PELKO_PREFIX}/${PELKO_DESTINATION}/${PELKO_NAME}")
endif()
message(STATUS "Installing: ${target}")
configure_file("${PELKO_TEMPLATE}" "${target}" @ONLY)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${target}")
