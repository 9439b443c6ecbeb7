# Value objects, parameter maps, errors and the data types.
list(APPEND MARKVM_SOURCES
  datatype/ValueObject.cpp
  datatype/ValueEngine.cpp
  datatype/XmlParams.cpp
  datatype/TextUtil.cpp
  datatype/ErrorObject.cpp
  datatype/DataTypeBase.cpp
  datatype/CityHash.cpp
  datatype/DataTypeInteger.cpp
  datatype/DataTypeScalar.cpp
  datatype/DataTypeObject.cpp
  datatype/DataTypeParams.cpp
  datatype/DataTypeVariable.cpp
  datatype/StateObject.cpp
  datatype/LogObject.cpp
  datatype/TimerObject.cpp
  datatype/FileObject.cpp
  datatype/ClassObject.cpp
  datatype/DataTypeHashMap.cpp
  datatype/DataTypeSequence.cpp
  datatype/DataTypeIterator.cpp
  datatype/DataTypeBytes.cpp
  datatype/DataTypeMessageBlock.cpp)

list(APPEND MARKVM_TEST_SOURCES
  test/datatype_value_object_test.cpp
  test/datatype_params_test.cpp
  test/datatype_text_test.cpp
  test/datatype_error_parameter_test.cpp
  test/datatype_base_test.cpp
  test/datatype_integer_test.cpp
  test/datatype_scalar_test.cpp
  test/datatype_object_test.cpp
  test/datatype_paramset_test.cpp
  test/datatype_variable_test.cpp
  test/datatype_service_objects_test.cpp
  test/datatype_engine_kinds_test.cpp
  test/datatype_container_test.cpp
  test/datatype_binary_test.cpp)

# The params value writes its JSON form with JsonCpp.
pkg_check_modules(MARKVM_JSONCPP REQUIRED IMPORTED_TARGET jsoncpp)
list(APPEND MARKVM_DEPS PkgConfig::MARKVM_JSONCPP)
