# The remote collection through the wizard (the last part of tests/e2e/wizard_e2e.sh): a test build
# of the client whose remote job plays the remote machine with the local stand-in transport when
# KYR_REMOTE_STANDIN_ROOT is set (tests/e2e/remote_standin_switch.cpp). Never shipped.
add_executable(WebKYRClient_remotetest WIN32 app/main.cpp app/WebKYRClient.rc ui/wizard.rc ui/dialogs.rc
  tests/e2e/remote_standin_switch.cpp)
target_link_libraries(WebKYRClient_remotetest PRIVATE kyrui kyrapp)
target_link_options(WebKYRClient_remotetest PRIVATE -municode)
