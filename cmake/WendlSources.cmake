# Source discovery shared by every target: a new file is picked up by dropping it into its folder.
# Platform files follow the name rule x_linux.cpp / x_windows.cpp and are chosen here, never by #ifdef in logic.

function(wendl_glob_sources out_var)
  set(files)
  foreach(dir IN LISTS ARGN)
    file(GLOB_RECURSE found CONFIGURE_DEPENDS
      ${dir}/*.cpp ${dir}/*.h)
    list(APPEND files ${found})
  endforeach()
  if(WIN32)
    list(FILTER files EXCLUDE REGEX "_linux\\.cpp$")
  else()
    list(FILTER files EXCLUDE REGEX "_windows\\.cpp$")
  endif()
  set(${out_var} ${files} PARENT_SCOPE)
endfunction()
