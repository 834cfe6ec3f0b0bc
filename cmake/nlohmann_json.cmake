# nlohmann-json is header-only. The system's copy is taken when CMake finds one; otherwise the
# headers come from the PyPI package `nlohmann-json` (a build requirement in pyproject.toml), so
# `pip install` works on a machine that has only a compiler, Python's headers and zlib's.
# Either way the result is the target nlohmann_json::nlohmann_json. To build against the PyPI
# copy although the system has one, configure with -DCMAKE_DISABLE_FIND_PACKAGE_nlohmann_json=ON.
set(QM_JSON_MIN_VERSION 3.9)

find_package(nlohmann_json ${QM_JSON_MIN_VERSION} QUIET)
if(nlohmann_json_FOUND)
  message(STATUS "nlohmann_json ${nlohmann_json_VERSION}: the system's copy (${nlohmann_json_DIR})")
  return()
endif()

find_package(Python 3.11 REQUIRED COMPONENTS Interpreter)
execute_process(
  COMMAND "${Python_EXECUTABLE}" -c "import nlohmann_json; print(nlohmann_json.get_include())"
  RESULT_VARIABLE _qm_json_result
  OUTPUT_VARIABLE _qm_json_include
  ERROR_VARIABLE _qm_json_error
  OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT _qm_json_result EQUAL 0 OR NOT EXISTS "${_qm_json_include}/nlohmann/json.hpp")
  message(FATAL_ERROR
    "nlohmann_json ${QM_JSON_MIN_VERSION} or newer not found. Install the system's package "
    "(Debian: nlohmann-json3-dev) or the PyPI package into the build's Python "
    "(${Python_EXECUTABLE} -m pip install nlohmann-json).\n${_qm_json_error}")
endif()

# Newer releases define the version in detail/abi_macros.hpp, older ones in json.hpp.
set(_qm_json_version_header "${_qm_json_include}/nlohmann/detail/abi_macros.hpp")
if(NOT EXISTS "${_qm_json_version_header}")
  set(_qm_json_version_header "${_qm_json_include}/nlohmann/json.hpp")
endif()
file(STRINGS "${_qm_json_version_header}" _qm_json_version_lines
     REGEX "^#define NLOHMANN_JSON_VERSION_(MAJOR|MINOR|PATCH) [0-9]+")
set(_qm_json_version "")
foreach(_part MAJOR MINOR PATCH)
  string(REGEX MATCH "NLOHMANN_JSON_VERSION_${_part} ([0-9]+)" _ "${_qm_json_version_lines}")
  list(APPEND _qm_json_version "${CMAKE_MATCH_1}")
endforeach()
list(JOIN _qm_json_version "." _qm_json_version)
if(_qm_json_version VERSION_LESS QM_JSON_MIN_VERSION)
  message(FATAL_ERROR "nlohmann_json ${_qm_json_version} at ${_qm_json_include} is older than ${QM_JSON_MIN_VERSION}")
endif()

add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_include_directories(nlohmann_json::nlohmann_json INTERFACE "${_qm_json_include}")
message(STATUS "nlohmann_json ${_qm_json_version}: the PyPI package's copy (${_qm_json_include})")
