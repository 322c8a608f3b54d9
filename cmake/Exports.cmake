# fw_export_symbols(target [ALL] [LISTS file...])
#
# The executable `target` exports exactly the symbols that loadable modules may
# import, so a module's undefined references resolve against it and nothing else of
# the image leaks into the symbol table. The symbols come from export lists, *.exports
# files: ALL takes every *.exports file under platform/ and src/ (a subsystem adds
# its list by dropping a file beside its sources), LISTS adds the named files.
#
# An export list holds one name per line; "#" starts a comment. A plain line is a C
# name (shell-style wildcards allowed); a line "c++: pattern" is a demangled C++ name
# ("c++: XMLNode::getName() const") or a pattern without blanks ("c++: XMLNode::*").
function(fw_export_symbols target)
  cmake_parse_arguments(X "ALL" "" "LISTS" ${ARGN})
  set(lists)
  if(X_ALL)
    file(GLOB_RECURSE found CONFIGURE_DEPENDS
         ${CMAKE_SOURCE_DIR}/platform/*.exports ${CMAKE_SOURCE_DIR}/src/*.exports)
    list(APPEND lists ${found})
  endif()
  foreach(f ${X_LISTS})
    get_filename_component(f "${f}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    list(APPEND lists ${f})
  endforeach()
  list(REMOVE_DUPLICATES lists)
  list(SORT lists)

  set(c_names)
  set(cxx_names)
  foreach(f ${lists})
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${f}")
    file(STRINGS "${f}" lines)
    foreach(line ${lines})
      string(REGEX REPLACE "#.*$" "" line "${line}")
      string(STRIP "${line}" line)
      if(line STREQUAL "")
        continue()
      endif()
      if(line MATCHES "^c\\+\\+:[ \t]*(.+)$")
        string(REPLACE "\"" "" pattern "${CMAKE_MATCH_1}")
        list(APPEND cxx_names "${pattern}")
      elseif(line MATCHES "^[A-Za-z_*?][A-Za-z0-9_*?]*$")
        list(APPEND c_names "${line}")
      else()
        message(FATAL_ERROR "${f}: '${line}' is not a symbol name")
      endif()
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES c_names)
  list(REMOVE_DUPLICATES cxx_names)
  if(NOT c_names AND NOT cxx_names)
    return()
  endif()

  # Built as one string: a ";" inside a CMake list item would split it.
  set(text "{\n")
  foreach(n ${c_names})
    string(APPEND text "  ${n};\n")
  endforeach()
  if(cxx_names)
    string(APPEND text "  extern \"C++\" {\n")
    foreach(n ${cxx_names})
      # The linker takes a quoted name literally and an unquoted one as a pattern.
      if(n MATCHES "[*?[]")
        string(APPEND text "    ${n};\n")
      else()
        string(APPEND text "    \"${n}\";\n")
      endif()
    endforeach()
    string(APPEND text "  };\n")
  endif()
  string(APPEND text "};\n")
  set(out "${CMAKE_BINARY_DIR}/exports/${target}.dynlist")
  file(CONFIGURE OUTPUT "${out}" CONTENT "${text}" @ONLY)
  target_link_options(${target} PRIVATE "LINKER:--dynamic-list=${out}")
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS "${out}")
endfunction()
