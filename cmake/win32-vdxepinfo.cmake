# The demo case's support tool (served to the client in VdxEPTools.cab by the demo's server).
add_executable(vdxepinfo tools/vdxepinfo/main.cpp)
target_link_options(vdxepinfo PRIVATE -municode)
