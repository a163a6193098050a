# Layers of the application as build targets. Each layer owns folders of wendloper/ and names the
# layers right below it; it sees its own folders and everything its lower layers see, nothing else.
# What it sees is staged as symbolic links under <build>/layers/<target>/, its only include root
# for our own headers, so an include that runs up to a higher layer is not found.

set(WENDL_APP_SOURCE_DIR ${PROJECT_SOURCE_DIR}/wendloper)
set(WENDL_LAYER_STAGE_DIR ${CMAKE_BINARY_DIR}/layers)

# Stages the include root of `target`: its FOLDERS and PENDING files (paths relative to wendloper/)
# plus what every BELOW target sees. Sets the target properties WENDL_LAYER_ROOT (the staged root),
# WENDL_LAYER_VISIBLE (the paths seen) and WENDL_LAYER_FOLDERS (its own folders).
function(wendl_app_stage target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "FOLDERS;PENDING;BELOW")
  set(visible ${arg_FOLDERS})
  foreach(file IN LISTS arg_PENDING)
    if(file MATCHES "\\.h$" AND EXISTS ${WENDL_APP_SOURCE_DIR}/${file})
      list(APPEND visible ${file})
    endif()
  endforeach()
  foreach(lower IN LISTS arg_BELOW)
    get_target_property(seen ${lower} WENDL_LAYER_VISIBLE)
    list(APPEND visible ${seen})
  endforeach()
  list(REMOVE_DUPLICATES visible)

  set(root ${WENDL_LAYER_STAGE_DIR}/${target})
  file(REMOVE_RECURSE ${root})
  file(MAKE_DIRECTORY ${root})
  # Whole folders first; a single file is linked only when no folder above it is.
  set(folders)
  foreach(entry IN LISTS visible)
    if(IS_DIRECTORY ${WENDL_APP_SOURCE_DIR}/${entry})
      list(APPEND folders ${entry})
    endif()
  endforeach()
  foreach(entry IN LISTS visible)
    set(covered FALSE)
    foreach(folder IN LISTS folders)
      if(NOT entry STREQUAL folder AND entry MATCHES "^${folder}/")
        set(covered TRUE)
      endif()
    endforeach()
    if(covered OR NOT EXISTS ${WENDL_APP_SOURCE_DIR}/${entry})
      continue()
    endif()
    get_filename_component(parent ${root}/${entry} DIRECTORY)
    file(MAKE_DIRECTORY ${parent})
    file(CREATE_LINK ${WENDL_APP_SOURCE_DIR}/${entry} ${root}/${entry} SYMBOLIC)
  endforeach()

  set_target_properties(${target} PROPERTIES
    WENDL_LAYER_ROOT ${root}
    WENDL_LAYER_VISIBLE "${visible}"
    WENDL_LAYER_FOLDERS "${arg_FOLDERS}")
  set_property(GLOBAL APPEND PROPERTY WENDL_LAYERS ${target})
endfunction()

# A layer: a static library of the sources in its FOLDERS (and its PENDING files, which sit in a
# higher layer's folder for now), compiled against its staged root, linked whole to the layers
# below it so that `app` carries every object.
function(wendl_app_layer target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "FOLDERS;PENDING;BELOW;LIBS")
  set(dirs)
  foreach(folder IN LISTS arg_FOLDERS)
    list(APPEND dirs ${WENDL_APP_SOURCE_DIR}/${folder})
  endforeach()
  wendl_glob_sources(sources ${dirs})
  get_property(claimed GLOBAL PROPERTY WENDL_PENDING_FILES)
  foreach(file IN LISTS claimed)
    list(REMOVE_ITEM sources ${WENDL_APP_SOURCE_DIR}/${file})
  endforeach()
  foreach(file IN LISTS arg_PENDING)
    if(EXISTS ${WENDL_APP_SOURCE_DIR}/${file})
      list(APPEND sources ${WENDL_APP_SOURCE_DIR}/${file})
      set_property(GLOBAL APPEND PROPERTY WENDL_PENDING_FILES ${file})
    endif()
  endforeach()

  add_library(${target} STATIC ${sources})
  wendl_app_stage(${target} FOLDERS ${arg_FOLDERS} PENDING ${arg_PENDING} BELOW ${arg_BELOW})
  get_target_property(root ${target} WENDL_LAYER_ROOT)
  target_include_directories(${target} PRIVATE ${root})
  target_link_libraries(${target} PUBLIC wendl_app_deps ${arg_LIBS})
  foreach(lower IN LISTS arg_BELOW)
    target_link_libraries(${target} PUBLIC "$<LINK_LIBRARY:WHOLE_ARCHIVE,${lower}>")
  endforeach()
  target_precompile_headers(${target} PRIVATE <QtCore/QByteArray> <QtCore/QString> <QtCore/QObject>
    <QCoro/QCoroTask> <functional> <memory> <optional> <vector>)
endfunction()

# One line per folder of every staged target: the folder and the include root its sources use.
function(wendl_app_write_layer_roots path)
  get_property(layers GLOBAL PROPERTY WENDL_LAYERS)
  set(lines)
  foreach(layer IN LISTS layers)
    get_target_property(root ${layer} WENDL_LAYER_ROOT)
    get_target_property(folders ${layer} WENDL_LAYER_FOLDERS)
    foreach(folder IN LISTS folders)
      string(APPEND lines "wendloper/${folder} ${root}\n")
    endforeach()
  endforeach()
  file(WRITE ${path} "${lines}")
endfunction()
