# I/O manager and field-bus drivers: the driver interface, direct addresses, the driver factory
# and the drivers. A library of its own beside the virtual machine, which never calls a driver.
add_library(brannox_io
  ${CMAKE_CURRENT_LIST_DIR}/src/io_manager.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/io_modbus.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/io_mqtt.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/io_s7.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/io_enip.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/io_opcua.cpp
)
target_include_directories(brannox_io PUBLIC ${CMAKE_CURRENT_LIST_DIR}/include)
target_link_libraries(brannox_io PUBLIC brannox_stc_model brannox_net brannox_modbus
  brannox_mqtt brannox_s7 brannox_enip brannox_opcua)

brannox_add_gtest(NAME io_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/io_manager_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/io_modbus_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/io_mqtt_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/io_s7_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/io_enip_test.cpp
  LIBS brannox_io brannox_modbus brannox_modbus_testing brannox_mqtt_testing brannox_s7_testing
       brannox_enip_testing)

brannox_add_gtest(NAME io_opcua_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/io_opcua_test.cpp
  LIBS brannox_io brannox_opcua brannox_opcua_testing)
