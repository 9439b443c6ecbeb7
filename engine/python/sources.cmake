# The embedded Python interpreter and the engines' sub-interpreters (part of
# libmarkvm); the module "pymarkvm" is its own library (CMakeLists.txt here).
pkg_check_modules(PYTHON_EMBED REQUIRED IMPORTED_TARGET python3-embed)

list(APPEND MARKVM_SOURCES
  python/XmlPythonInterpreter.cpp
  python/XmlPythonValues.cpp
  python/XmlPythonElements.cpp
  datatype/DataTypePyVariable.cpp)

list(APPEND MARKVM_DEPS PkgConfig::PYTHON_EMBED)
