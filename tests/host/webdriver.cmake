# End-to-end tests through WebDriver: WebKitWebDriver starts the real program. A build with
# HALVENOR_AUTOMATION also builds the default program beside it, so both sides are tested.
if(HALVENOR_AUTOMATION)
  set(_webdriver_programs --with-automation $<TARGET_FILE:halvenor>
    --without-automation $<TARGET_FILE:halvenor_without_automation>)
else()
  set(_webdriver_programs --without-automation $<TARGET_FILE:halvenor>)
endif()
add_test(NAME host_webdriver COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/webdriver_test.py
  ${_webdriver_programs})
# Its own bound, as the suite's: each of its sessions starts the program, which a loaded machine slows.
set_tests_properties(host_webdriver PROPERTIES LABELS host TIMEOUT 600)
