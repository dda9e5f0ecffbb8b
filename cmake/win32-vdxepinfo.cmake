# The demo case's support tool (served to the client in VdxEPTools.cab by the demo's server).
# It runs from the client's download cache in the user's temporary folder: the DLL loader keeps
# what the C runtime loads later out of that folder.
add_executable(vdxepinfo tools/vdxepinfo/main.cpp win/dll_loader.cpp)
target_include_directories(vdxepinfo PRIVATE ${CMAKE_SOURCE_DIR})
target_link_options(vdxepinfo PRIVATE -municode)
