# Compiler and linker flags of Replidex's own targets. They are set on each
# target that the project's directories define (not with add_compile_options),
# so that a project that adds Replidex with add_subdirectory gets none of them
# on its own targets, and a new target of the project gets them without a line
# of its own.

function(_replidex_collect_targets dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    _replidex_collect_targets(${sub} sub_targets)
    list(APPEND targets ${sub_targets})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

function(replidex_apply_flags)
  set(options -Wall -Wextra)
  if(REPLIDEX_WERROR)
    list(APPEND options -Werror)
  endif()
  # g++ 12 at -O3 (Release) reports a false -Wrestrict inside std::string
  # concatenation ("'" + text); the warning is off for that compiler only.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    list(APPEND options -Wno-restrict)
  endif()
  # Debug information and __FILE__ name the sources relative to the trees, so
  # that no path of the build machine ends up in an installed library or program.
  list(APPEND options "-ffile-prefix-map=${PROJECT_SOURCE_DIR}/=" "-ffile-prefix-map=${PROJECT_BINARY_DIR}/=")
  set(link_options "")
  if(REPLIDEX_SANITIZE)
    list(APPEND options -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    list(APPEND link_options -fsanitize=address,undefined)
  endif()
  _replidex_collect_targets(${PROJECT_SOURCE_DIR} targets)
  foreach(t ${targets})
    get_target_property(type ${t} TYPE)
    if(type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
      target_compile_options(${t} PRIVATE ${options})
      if(link_options AND NOT type STREQUAL "STATIC_LIBRARY" AND NOT type STREQUAL "OBJECT_LIBRARY")
        target_link_options(${t} PRIVATE ${link_options})
      endif()
    endif()
  endforeach()
endfunction()
