# Value objects, parameter maps, errors and the data types.
list(APPEND MARKVM_SOURCES
  datatype/ValueObject.cpp
  datatype/XmlParams.cpp
  datatype/TextUtil.cpp
  datatype/ErrorObject.cpp
  datatype/DataTypeBase.cpp)

list(APPEND MARKVM_TEST_SOURCES
  test/datatype_value_object_test.cpp
  test/datatype_params_test.cpp
  test/datatype_text_test.cpp
  test/datatype_error_parameter_test.cpp
  test/datatype_base_test.cpp)
