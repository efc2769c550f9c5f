# The sources of the libraries and the tool are listed by hand, so that a
# file is built only where a list says so. A .cpp that no list holds would be
# left out without a word: replidex_check_sources fails the configure naming
# each one and the list it belongs in. New files are found at the next build
# (the search re-runs the configure when a file appears).

# Records `files` (relative to the calling CMakeLists.txt) as listed.
function(replidex_listed_sources)
  foreach(f ${ARGN})
    get_filename_component(abs ${f} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    set_property(GLOBAL APPEND PROPERTY REPLIDEX_LISTED_SOURCES ${abs})
  endforeach()
endfunction()

# Every .cpp under each of `dirs` (relative to the project) must be listed.
function(replidex_check_sources)
  get_property(listed GLOBAL PROPERTY REPLIDEX_LISTED_SOURCES)
  set(missing "")
  foreach(dir ${ARGN})
    file(GLOB_RECURSE found CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${dir}/*.cpp)
    foreach(f ${found})
      if(f IN_LIST listed)
        continue()
      endif()
      file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${f})
      if(rel MATCHES "^src/([^/]+)/")
        set(unit ${CMAKE_MATCH_1})
        if(DEFINED REPLIDEX_UNIT_${unit})
          set(where "the list REPLIDEX_UNIT_${unit} in CMakeLists.txt")
        else()
          set(where "a new list REPLIDEX_UNIT_${unit} in CMakeLists.txt, and ${unit} to REPLIDEX_UNITS")
        endif()
      elseif(rel MATCHES "^providers/firebird/")
        set(where "the list REPLIDEX_FB_SOURCES in CMakeLists.txt")
      elseif(rel MATCHES "^apps/replidex/")
        set(where "the list APP_SOURCES in apps/replidex/CMakeLists.txt")
      else()
        set(where "a list of the CMakeLists.txt of its directory")
      endif()
      string(APPEND missing "\n  ${rel}: add it to ${where}")
    endforeach()
  endforeach()
  if(missing)
    message(FATAL_ERROR "These sources are in no list of the build, so they would not be compiled:${missing}")
  endif()
endfunction()
