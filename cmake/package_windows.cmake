# The Windows packages of `make package-windows`, both around the cross-built starloom.exe:
# a portable zip and a per-user installer made with NSIS (packaging/windows/installer.nsi.in).
set(SLM_WIN_PKG_NAME starloom-${PROJECT_VERSION}-windows-x64)
set(SLM_WIN_ZIP ${CMAKE_BINARY_DIR}/${SLM_WIN_PKG_NAME}.zip)
set(SLM_WIN_SETUP ${CMAKE_BINARY_DIR}/${SLM_WIN_PKG_NAME}-setup.exe)
set(SLM_EXE $<TARGET_FILE:starloom>)
set(pkg_dir ${CMAKE_BINARY_DIR}/packaging)

# The zip holds one folder, so that unpacking it never scatters files.
add_custom_command(
  OUTPUT ${SLM_WIN_ZIP}
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${pkg_dir}/zip
  COMMAND ${CMAKE_COMMAND} -E make_directory ${pkg_dir}/zip/Starloom
  COMMAND ${CMAKE_COMMAND} -E copy ${SLM_EXE} ${pkg_dir}/zip/Starloom/starloom.exe
  COMMAND ${CMAKE_COMMAND} -E rm -f ${SLM_WIN_ZIP}
  COMMAND ${CMAKE_COMMAND} -E chdir ${pkg_dir}/zip ${CMAKE_COMMAND} -E tar cf ${SLM_WIN_ZIP} --format=zip Starloom
  DEPENDS starloom
  VERBATIM)

find_program(SLM_MAKENSIS makensis)  # from `scripts/bootstrap windows`
if(NOT SLM_MAKENSIS)
  set(SLM_MAKENSIS makensis)
endif()
# The generator expression for the executable is resolved per configuration at generation time.
configure_file(${CMAKE_SOURCE_DIR}/packaging/windows/installer.nsi.in ${pkg_dir}/installer.nsi.in @ONLY)
file(GENERATE OUTPUT ${pkg_dir}/installer.nsi INPUT ${pkg_dir}/installer.nsi.in)
add_custom_command(
  OUTPUT ${SLM_WIN_SETUP}
  COMMAND ${SLM_MAKENSIS} -V2 -INPUTCHARSET UTF8 ${pkg_dir}/installer.nsi
  DEPENDS starloom ${pkg_dir}/installer.nsi ${SLM_ICON}
  VERBATIM)

add_custom_target(package_windows DEPENDS ${SLM_WIN_ZIP} ${SLM_WIN_SETUP})

# What the package test needs to know about the packages, one key=value a line.
file(GENERATE OUTPUT ${pkg_dir}/windows-package.txt CONTENT
"app_id=${SLM_APP_ID}
version=${PROJECT_VERSION}
exe=${SLM_EXE}
setup=${SLM_WIN_SETUP}
zip=${SLM_WIN_ZIP}
")
