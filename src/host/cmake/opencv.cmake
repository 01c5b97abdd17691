# Face detection for the photo-library analysis. Only the host links OpenCV, and only
# the modules it uses: Debian's full development package pulls in VTK and MPI.
find_path(MV_OPENCV_INCLUDE opencv2/objdetect.hpp PATH_SUFFIXES opencv4 REQUIRED)
foreach(module core imgproc objdetect)
    find_library(MV_OPENCV_${module} opencv_${module} REQUIRED)
    target_link_libraries(mv_host PRIVATE ${MV_OPENCV_${module}})
endforeach()
# SYSTEM: its headers warn under C++20.
target_include_directories(mv_host SYSTEM PRIVATE ${MV_OPENCV_INCLUDE})
# The face search answers what OpenCV's does only if it rounds as OpenCV does, every
# product and sum on its own (-ffp-contract=off keeps any multiply-add unfused, also
# when built for a processor that has them). Compiled alone, so that option stays its own.
set_source_files_properties("${CMAKE_CURRENT_SOURCE_DIR}/library/haar_cascade.cpp" TARGET_DIRECTORY mv_host
    PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON COMPILE_OPTIONS "-ffp-contract=off")
