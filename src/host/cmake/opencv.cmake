# Face detection for the photo-library analysis. Only the host links OpenCV, and only
# the modules it uses: Debian's full development package pulls in VTK and MPI.
find_path(MV_OPENCV_INCLUDE opencv2/objdetect.hpp PATH_SUFFIXES opencv4 REQUIRED)
foreach(module core imgproc objdetect)
    find_library(MV_OPENCV_${module} opencv_${module} REQUIRED)
    target_link_libraries(mv_host PRIVATE ${MV_OPENCV_${module}})
endforeach()
# SYSTEM: its headers warn under C++20.
target_include_directories(mv_host SYSTEM PRIVATE ${MV_OPENCV_INCLUDE})
