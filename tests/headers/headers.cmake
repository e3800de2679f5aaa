# Each public header compiles on its own, included twice (the include guard
# holds), as C99 and as C++17, with every warning an error. One generated
# translation unit per header and language, built as an object library: a
# header that needs another one first, or that is not clean C or C++, fails
# the build.
file(GLOB PELKO_HEADER_FILES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/include/*.h)
list(APPEND PELKO_HEADER_FILES ${PELKO_GENERATED_INCLUDE_DIR}/pelkoVersion.h)
foreach(header IN LISTS PELKO_HEADER_FILES)
  get_filename_component(name ${header} NAME)
  get_filename_component(stem ${header} NAME_WE)
  foreach(language c cpp)
    set(unit ${CMAKE_CURRENT_BINARY_DIR}/headers/${stem}_alone.${language})
    file(CONFIGURE OUTPUT ${unit}
         CONTENT "#include \"${name}\"\n#include \"${name}\"\nint pelko_header_${stem}_compiles = 1;\n")
    set(target pelko_header_${stem}_${language})
    add_library(${target} OBJECT ${unit})
    target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/include ${PELKO_GENERATED_INCLUDE_DIR})
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Werror)
    if(language STREQUAL "c")
      set_target_properties(${target} PROPERTIES C_STANDARD 99 C_STANDARD_REQUIRED ON C_EXTENSIONS OFF)
    else()
      set_target_properties(${target} PROPERTIES CXX_STANDARD 17 CXX_STANDARD_REQUIRED ON CXX_EXTENSIONS OFF)
    endif()
  endforeach()
endforeach()
