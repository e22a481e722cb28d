# Run at install time: writes the activation file and the desktop entry for the server at its installed
# path, which is known only then (cmake --install --prefix, DESTDIR).
include("${CMAKE_CURRENT_LIST_DIR}/execline.cmake")

function(tarnwick_install_path relative out)
  set(path "${CMAKE_INSTALL_PREFIX}/${relative}")
  if(IS_ABSOLUTE "${relative}")
    set(path "${relative}")
  endif()
  set(${out} "${path}" PARENT_SCOPE)
endfunction()

function(tarnwick_write template relative)
  tarnwick_install_path("${relative}" target)
  message(STATUS "Installing: $ENV{DESTDIR}${target}")
  configure_file("${template}" "$ENV{DESTDIR}${target}" @ONLY)
  set(CMAKE_INSTALL_MANIFEST_FILES ${CMAKE_INSTALL_MANIFEST_FILES} "$ENV{DESTDIR}${target}" PARENT_SCOPE)
endfunction()

tarnwick_install_path("${TARNWICK_SERVER_PATH}" server)
tarnwick_exec_line("${server}" TARNWICK_EXEC)
# A desktop entry's Exec= also takes % as the start of a field code.
string(REPLACE "%" "%%" TARNWICK_DESKTOP_EXEC "${TARNWICK_EXEC}")
tarnwick_write("${TARNWICK_SERVICE_TEMPLATE}" "${TARNWICK_SERVICE_FILE}")
tarnwick_write("${TARNWICK_DESKTOP_TEMPLATE}" "${TARNWICK_DESKTOP_FILE}")
