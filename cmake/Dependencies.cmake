# Finds every dependency of the build. ONNX Runtime comes from the project's own cache (see
# scripts/fetch-onnxruntime.sh) unless ONNXRUNTIME_ROOT names another official SDK (GPU builds too).

set(ONNXRUNTIME_ROOT "" CACHE PATH "Root of an ONNX Runtime SDK (include/ and lib/); empty: fetch the bundled one")
if(NOT ONNXRUNTIME_ROOT)
  execute_process(
    COMMAND bash "${CMAKE_CURRENT_SOURCE_DIR}/scripts/fetch-onnxruntime.sh"
    OUTPUT_VARIABLE _ort_root OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE _ort_rc)
  if(NOT _ort_rc EQUAL 0)
    message(FATAL_ERROR "could not obtain ONNX Runtime (scripts/fetch-onnxruntime.sh failed)")
  endif()
  set(ONNXRUNTIME_ROOT "${_ort_root}" CACHE PATH "" FORCE)
endif()
find_path(ONNXRUNTIME_INCLUDE_DIR onnxruntime_cxx_api.h
  PATHS "${ONNXRUNTIME_ROOT}/include" "${ONNXRUNTIME_ROOT}/include/onnxruntime" NO_DEFAULT_PATH REQUIRED)
find_library(ONNXRUNTIME_LIBRARY NAMES onnxruntime libonnxruntime.so.1
  PATHS "${ONNXRUNTIME_ROOT}/lib" NO_DEFAULT_PATH REQUIRED)
get_filename_component(ONNXRUNTIME_LIB_DIR "${ONNXRUNTIME_LIBRARY}" DIRECTORY)
add_library(onnxruntime::onnxruntime SHARED IMPORTED)
set_target_properties(onnxruntime::onnxruntime PROPERTIES
  IMPORTED_LOCATION "${ONNXRUNTIME_LIBRARY}"
  IMPORTED_SONAME "libonnxruntime.so.1"
  INTERFACE_SYSTEM_INCLUDE_DIRECTORIES "${ONNXRUNTIME_INCLUDE_DIR}"
  INTERFACE_INCLUDE_DIRECTORIES "${ONNXRUNTIME_INCLUDE_DIR}")

set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)
# OpenCV: only the core, imgproc and imgcodecs modules (Debian's libopencv-dev metapackage, which
# carries the CMake config, pulls in every module and VTK). The library links core and imgproc;
# imgcodecs, which pulls in GDAL, GDCM and their dependencies, only in the codecs module it loads
# when it meets an image that is neither JPEG nor PNG (and in tests and benchmarks).
find_path(OpenCV_INCLUDE_DIRS opencv2/core.hpp PATH_SUFFIXES opencv4 REQUIRED)
foreach(_module core imgproc imgcodecs)
  find_library(OpenCV_${_module}_LIBRARY NAMES opencv_${_module} REQUIRED)
endforeach()
set(OpenCV_LIBS "${OpenCV_core_LIBRARY}" "${OpenCV_imgproc_LIBRARY}")
find_package(JPEG REQUIRED)
find_package(PNG REQUIRED)
# the first frame of an animated WebP (OpenCV's WebP reader takes still images only)
find_package(PkgConfig REQUIRED)
pkg_check_modules(WEBPDEMUX REQUIRED IMPORTED_TARGET libwebpdemux)
find_package(Boost 1.81.0 EXACT REQUIRED CONFIG COMPONENTS url)
find_package(CURL REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(yaml-cpp REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(LibArchive REQUIRED)
find_package(Freetype REQUIRED)
find_package(ICU 72 REQUIRED COMPONENTS uc)
# The command-line tool's allocator (not the library's: the Python module keeps its interpreter's).
find_library(JEMALLOC_LIBRARY NAMES jemalloc REQUIRED)

if(TOLVANE_BUILD_PYTHON)
  if(NOT Python_EXECUTABLE)
    set(Python_EXECUTABLE /usr/bin/python3)
  endif()
  find_package(Python 3.11 REQUIRED COMPONENTS Interpreter Development.Module)
  find_package(pybind11 2.10 CONFIG REQUIRED)
endif()
if(TOLVANE_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(TOLVANE_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
