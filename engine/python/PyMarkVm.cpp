/*
 * Gives Python scripts a built-in module through which they read and write the variables of the
 * engine that runs them, post events to engines and write to the script log. Each call parses its
 * arguments, finds the engine by the calling thread state, passes the request on and turns the
 * outcome into a Python object or an exception. A thread state that no engine bound counts as
 * having no engine, and what happens then differs by function: some raise RuntimeError, others
 * quietly return None. The module must be registered before the interpreter starts, so that
 * scripts can import it.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "python/pymarkvm.h"

#include <atomic>
#include <mutex>
#include <vector>

#include "markvm/IMarkVm.h"
#include "markvm/IMarkVmManager.h"
#include "python/XmlPythonEngine.h"

using markvm::IXmlPythonEngine;
using markvm::XMLParams;

namespace {

// The engine that runs the calling Python code, or null.
IXmlPythonEngine* CallingEngine() { return markvm::XmlPythonFindEngine(PyThreadState_Get()); }

// The null result tells Python that an exception is set, so a caller can return the outcome of
// this helper directly.
PyObject* NoEngine() {
  PyErr_SetString(PyExc_RuntimeError, "pymarkvm: no script engine runs this code");
  return nullptr;
}

// The name must still be readable here. It points into the argument tuple, which outlives the
// method call.
PyObject* Refused(const char* name) {
  PyErr_Format(PyExc_RuntimeError, "pymarkvm: the engine refused the variable '%s'", name);
  return nullptr;
}

// What a setter answers without an engine and when the engine refuses.
enum class Answer { None, Error };

struct SetterRule {
  Answer withoutEngine;
  Answer refused;
};

// With Answer::None a failure code is dropped and the script sees the same None as on success;
// only Answer::Error turns it into an exception.
PyObject* Finish(int rv, Answer refused, const char* name) {
  if (rv != CYM_OK && refused == Answer::Error) return Refused(name);
  Py_RETURN_NONE;
}

// Used by the macro-made methods, where the table row decides between an exception and None for a
// missing engine.
PyObject* Missing(Answer withoutEngine) {
  if (withoutEngine == Answer::Error) return NoEngine();
  Py_RETURN_NONE;
}

// Setters of one number each: parse, find the engine, store.
#define PYMARKVM_SETTER(function, format, type, operation, without, refused) \
  PyObject* function(PyObject*, PyObject* args) {                             \
    const char* name = nullptr;                                               \
    type value{};                                                             \
    if (!PyArg_ParseTuple(args, format, &name, &value)) return nullptr;      \
    IXmlPythonEngine* engine = CallingEngine();                               \
    if (!engine) return Missing(Answer::without);                             \
    return Finish(engine->operation(name, value), Answer::refused, name);     \
  }

// The format letter sets the range check. Python refuses values that do not fit for b, h, i, l and
// L, so 256 for an unsigned char raises OverflowError, while H, I, k and K keep only the low bits,
// so 65537 for an unsigned short arrives as 1. In the last two columns, the kinds from UChar to
// UInt hide a refusal by the engine and the wider and floating kinds report it. The C type in each
// row must match its format letter, because the parser writes through a plain pointer.
PYMARKVM_SETTER(SetUChar, "sb", unsigned char, SetValueUChar, Error, None)
PYMARKVM_SETTER(SetShort, "sh", short, SetValueShort, Error, None)
PYMARKVM_SETTER(SetUShort, "sH", unsigned short, SetValueUShort, Error, None)
PYMARKVM_SETTER(SetInt, "si", int, SetValueInt, Error, None)
PYMARKVM_SETTER(SetUInt, "sI", unsigned int, SetValueUInt, Error, None)
PYMARKVM_SETTER(SetLong, "sl", long, SetValueLong, Error, Error)
PYMARKVM_SETTER(SetULong, "sk", unsigned long, SetValueULong, Error, Error)
PYMARKVM_SETTER(SetLongLong, "sL", long long, SetValueLongLong, Error, Error)
PYMARKVM_SETTER(SetULongLong, "sK", unsigned long long, SetValueULongLong, Error, Error)
PYMARKVM_SETTER(SetFloat, "sf", float, SetValueFloat, Error, Error)
PYMARKVM_SETTER(SetDouble, "sd", double, SetValueDouble, Error, Error)

PyObject* SetBool(PyObject*, PyObject* args) {
  const char* name = nullptr;
  int value = 0;
  // The p format takes any object and tests its truth, so an empty list stores false and a
  // non-empty string stores true. It writes an int, which is why value is not a bool.
  if (!PyArg_ParseTuple(args, "sp", &name, &value)) return nullptr;
  IXmlPythonEngine* engine = CallingEngine();
  if (!engine) return NoEngine();
  return Finish(engine->SetValueBool(name, value != 0), Answer::Error, name);
}

PyObject* SetString(PyObject*, PyObject* args) {
  const char* name = nullptr;
  const char* value = nullptr;
  // The s format raises an exception for None and for text with an embedded null character. The
  // pointers belong to the argument objects and must not be freed here.
  if (!PyArg_ParseTuple(args, "ss", &name, &value)) return nullptr;
  IXmlPythonEngine* engine = CallingEngine();
  if (!engine) Py_RETURN_NONE;
  return Finish(engine->SetValueString(name, value), Answer::Error, name);
}

// The buffer is released on every path.
PyObject* SetBuffer(PyObject* args, bool messageBlock) {
  const char* name = nullptr;
  Py_buffer buffer;
  // A successful y* parse pins the memory of the bytes-like object until PyBuffer_Release. There
  // must be no return between this line and the release, or the object stays locked.
  if (!PyArg_ParseTuple(args, "sy*", &name, &buffer)) return nullptr;
  IXmlPythonEngine* engine = CallingEngine();
  // Stays CYM_OK when there is no engine, so Finish then answers None.
  int rv = CYM_OK;
  if (engine) {
    const char* data = static_cast<const char*>(buffer.buf);
    const unsigned long length = static_cast<unsigned long>(buffer.len);
    rv = messageBlock ? engine->SetValueMessageBlock(name, data, length) : engine->SetValueBytes(name, data, length);
  }
  // Released only after the engine call, which reads straight from this memory. The name is not
  // part of the buffer and can still be used in the error text.
  PyBuffer_Release(&buffer);
  return Finish(rv, Answer::Error, name);
}

PyObject* SetBytes(PyObject*, PyObject* args) { return SetBuffer(args, false); }
PyObject* SetMessageBlock(PyObject*, PyObject* args) { return SetBuffer(args, true); }

PyObject* SetPython(PyObject*, PyObject* args) {
  const char* name = nullptr;
  PyObject* value = nullptr;
  // The O format gives a borrowed reference, held by the argument tuple for the length of this
  // call.
  if (!PyArg_ParseTuple(args, "sO", &name, &value)) return nullptr;
  IXmlPythonEngine* engine = CallingEngine();
  if (!engine) Py_RETURN_NONE;
  return Finish(engine->SetValuePython(name, value), Answer::Error, name);
}

// Getters: parse the name, find the engine, read, convert. Without an
// engine: None, but an error for the two floating kinds.
#define PYMARKVM_GETTER(function, type, operation, without, convert) \
  PyObject* function(PyObject*, PyObject* args) {                   \
    const char* name = nullptr;                                     \
    if (!PyArg_ParseTuple(args, "s", &name)) return nullptr;        \
    IXmlPythonEngine* engine = CallingEngine();                     \
    if (!engine) return Missing(Answer::without);                   \
    type value{};                                                   \
    if (engine->operation(name, value) != CYM_OK) return Refused(name); \
    return convert;                                                 \
  }

// The last column makes the Python object, and its format must match the C type. A float is
// widened to double first, so a stored 0.1f reads back as 0.10000000149011612. GetString and
// GetBytesFromString pass a C string and so end at the first null byte. GetChar is signed: the
// byte 0xFF becomes -1. GetOneStr makes a one-character string from a code point, 65 giving "A",
// and Python raises ValueError for a number outside the Unicode range.
PYMARKVM_GETTER(GetUChar, unsigned char, GetValueUChar, None, Py_BuildValue("B", value))
PYMARKVM_GETTER(GetShort, short, GetValueShort, None, Py_BuildValue("h", value))
PYMARKVM_GETTER(GetUShort, unsigned short, GetValueUShort, None, Py_BuildValue("H", value))
PYMARKVM_GETTER(GetInt, int, GetValueInt, None, Py_BuildValue("i", value))
PYMARKVM_GETTER(GetUInt, unsigned int, GetValueUInt, None, Py_BuildValue("I", value))
PYMARKVM_GETTER(GetLong, long, GetValueLong, None, PyLong_FromLongLong(static_cast<long long>(value)))
PYMARKVM_GETTER(GetULong, unsigned long, GetValueULong, None, Py_BuildValue("k", value))
PYMARKVM_GETTER(GetLongLong, long long, GetValueLongLong, None, Py_BuildValue("L", value))
PYMARKVM_GETTER(GetULongLong, unsigned long long, GetValueULongLong, None, Py_BuildValue("K", value))
PYMARKVM_GETTER(GetFloat, float, GetValueFloat, Error, Py_BuildValue("f", static_cast<double>(value)))
PYMARKVM_GETTER(GetDouble, double, GetValueDouble, Error, Py_BuildValue("d", value))
PYMARKVM_GETTER(GetBool, bool, GetValueBool, None, PyBool_FromLong(value ? 1 : 0))
PYMARKVM_GETTER(GetString, CYMString, GetValueString, None, Py_BuildValue("s", value.c_str()))
PYMARKVM_GETTER(GetBytesFromString, CYMString, GetValueBytesFromString, None, Py_BuildValue("y", value.c_str()))
PYMARKVM_GETTER(GetChar, char, GetValueChar, None, Py_BuildValue("b", static_cast<signed char>(value)))
PYMARKVM_GETTER(GetOneStr, int, GetValueOneStr, None, PyUnicode_FromOrdinal(value))

// The variable's own buffer; a null pointer is an error.
PyObject* GetBuffer(PyObject* args, bool text) {
  const char* name = nullptr;
  if (!PyArg_ParseTuple(args, "s", &name)) return nullptr;
  IXmlPythonEngine* engine = CallingEngine();
  if (!engine) Py_RETURN_NONE;
  char* data = nullptr;
  unsigned long length = 0;
  int rv = text ? engine->GetValueStringFromBytes(name, data, length) : engine->GetValueBytes(name, data, length);
  // A zero length with a non-null pointer is not refused; it gives an empty object.
  if (rv != CYM_OK || !data) return Refused(name);
  const Py_ssize_t size = static_cast<Py_ssize_t>(length);
  // Both calls copy the data, so the result does not depend on the variable's buffer afterwards.
  // The text form decodes UTF-8 and raises UnicodeDecodeError when the bytes are not valid.
  return text ? PyUnicode_FromStringAndSize(data, size) : PyBytes_FromStringAndSize(data, size);
}

PyObject* GetStringFromBytes(PyObject*, PyObject* args) { return GetBuffer(args, true); }
PyObject* GetBytes(PyObject*, PyObject* args) { return GetBuffer(args, false); }

// Reads the whole chain (its content counts as consumed afterwards).
PyObject* GetBytesFromMessageBlock(PyObject*, PyObject* args) {
  const char* name = nullptr;
  if (!PyArg_ParseTuple(args, "s", &name)) return nullptr;
  IXmlPythonEngine* engine = CallingEngine();
  if (!engine) Py_RETURN_NONE;
  CYMMessageBlock* block = nullptr;
  if (engine->GetValueBytesFromMessageBlock(name, block) != CYM_OK || !block) return Refused(name);
  const size_t length = block->GetChainedLength();
  // An empty chain is reported as a refusal, not as empty bytes.
  if (length == 0) return Refused(name);
  std::vector<char> copy(length);
  uint32_t got = 0;
  block->Read(copy.data(), length, &got, true);
  if (got == 0) return Refused(name);
  // Sized by what was read, not by the chain length measured before, so unread space in the copy
  // never reaches the script.
  return PyBytes_FromStringAndSize(copy.data(), static_cast<Py_ssize_t>(got));
}

PyObject* GetPython(PyObject*, PyObject* args) {
  const char* name = nullptr;
  if (!PyArg_ParseTuple(args, "s", &name)) return nullptr;
  IXmlPythonEngine* engine = CallingEngine();
  if (!engine) Py_RETURN_NONE;
  PyObject* value = nullptr;
  if (engine->GetValuePython(name, value) != CYM_OK || !value) return Refused(name);
  // Python releases the object a method returns, so the result needs a reference of its own;
  // without it that release would take away one held elsewhere.
  Py_INCREF(value);
  return value;
}

// ------------------------------------------------------------ events, log

PyObject* PostEvent(PyObject*, PyObject* args) {
  unsigned long long threadId = 0;
  const char* name = nullptr;
  const char* data = nullptr;
  if (!PyArg_ParseTuple(args, "Kss", &threadId, &name, &data)) return nullptr;
  // The engine is only a condition here: the event goes through the manager, addressed by the
  // number the script passed. K does not check for overflow, so a negative number wraps to a large
  // one.
  if (!CallingEngine()) Py_RETURN_NONE;
  XMLParams params;
  // The data travels as the parameter "eventdata", the same key that PostEventWithBytes uses, and
  // the message block stays empty.
  params.AddParam("eventdata", data);
  CYMMessageBlock block(0);
  markvm::IMarkVmManager::Instance()->PostXMLEvent(threadId, 0, 0, name, params, block);
  Py_RETURN_NONE;
}

PyObject* PostEventWithBytes(PyObject*, PyObject* args) {
  unsigned long long sessionId = 0;
  const char* name = nullptr;
  const char* data = nullptr;
  Py_buffer buffer;
  if (!PyArg_ParseTuple(args, "Kssy*", &sessionId, &name, &data, &buffer)) return nullptr;
  IXmlPythonEngine* engine = CallingEngine();
  // Unlike PostEvent, this posts through the calling engine itself. A missing engine or machine
  // skips the post and the script still gets None.
  markvm::IMarkVm* vm = engine ? engine->GetMarkVm() : nullptr;
  if (vm) {
    XMLParams params;
    params.AddParam("eventdata", data);
    // Wraps the buffer without copying; the engine duplicates what it keeps.
    const size_t length = static_cast<size_t>(buffer.len);
    CYMMessageBlock block(length, static_cast<const char*>(buffer.buf),
                          CYMMessageBlock::DONT_DELETE | CYMMessageBlock::WRAP_HINT, length);
    vm->PostXMLEvent(sessionId, 0, name, params, block);
  }
  // The block that wraps this memory went out of scope above, so nothing local points into the
  // buffer when it is released.
  PyBuffer_Release(&buffer);
  Py_RETURN_NONE;
}

PyObject* Log(PyObject*, PyObject* args) {
  int level = 0;
  const char* text = nullptr;
  if (!PyArg_ParseTuple(args, "is", &level, &text)) return nullptr;
  IXmlPythonEngine* engine = CallingEngine();
  if (!engine) Py_RETURN_NONE;
  // The script passes the level first and the text second; the engine takes them the other way
  // round.
  if (engine->Log(text, level) != CYM_OK) {
    PyErr_SetString(PyExc_RuntimeError, "pymarkvm: the script log did not write the line");
    return nullptr;
  }
  Py_RETURN_NONE;
}

// Maps the names scripts use to the functions above. The table must stay in memory as long as the
// module is in use, and the row of nulls marks its end.
PyMethodDef g_methods[] = {
    {"setValueUChar", SetUChar, METH_VARARGS, nullptr},
    {"setValueShort", SetShort, METH_VARARGS, nullptr},
    {"setValueUShort", SetUShort, METH_VARARGS, nullptr},
    {"setValueInt", SetInt, METH_VARARGS, nullptr},
    {"setValueUInt", SetUInt, METH_VARARGS, nullptr},
    {"setValueLong", SetLong, METH_VARARGS, nullptr},
    {"setValueULong", SetULong, METH_VARARGS, nullptr},
    {"setValueLongLong", SetLongLong, METH_VARARGS, nullptr},
    {"setValueULongLong", SetULongLong, METH_VARARGS, nullptr},
    {"setValueFloat", SetFloat, METH_VARARGS, nullptr},
    {"setValueDouble", SetDouble, METH_VARARGS, nullptr},
    {"setValueBool", SetBool, METH_VARARGS, nullptr},
    {"setValueString", SetString, METH_VARARGS, nullptr},
    {"setValueBytes", SetBytes, METH_VARARGS, nullptr},
    {"setValueMessageBlock", SetMessageBlock, METH_VARARGS, nullptr},
    {"setValuePython", SetPython, METH_VARARGS, nullptr},
    {"getValueUChar", GetUChar, METH_VARARGS, nullptr},
    {"getValueShort", GetShort, METH_VARARGS, nullptr},
    {"getValueUShort", GetUShort, METH_VARARGS, nullptr},
    {"getValueInt", GetInt, METH_VARARGS, nullptr},
    {"getValueUInt", GetUInt, METH_VARARGS, nullptr},
    {"getValueLong", GetLong, METH_VARARGS, nullptr},
    {"getValueULong", GetULong, METH_VARARGS, nullptr},
    {"getValueLongLong", GetLongLong, METH_VARARGS, nullptr},
    {"getValueULongLong", GetULongLong, METH_VARARGS, nullptr},
    {"getValueFloat", GetFloat, METH_VARARGS, nullptr},
    {"getValueDouble", GetDouble, METH_VARARGS, nullptr},
    {"getValueBool", GetBool, METH_VARARGS, nullptr},
    {"getValueString", GetString, METH_VARARGS, nullptr},
    {"getValueStringFromBytes", GetStringFromBytes, METH_VARARGS, nullptr},
    {"getValueBytesFromString", GetBytesFromString, METH_VARARGS, nullptr},
    {"getValueBytes", GetBytes, METH_VARARGS, nullptr},
    {"getValueBytesFromMessageBlock", GetBytesFromMessageBlock, METH_VARARGS, nullptr},
    {"getValueChar", GetChar, METH_VARARGS, nullptr},
    {"getValueOneStr", GetOneStr, METH_VARARGS, nullptr},
    {"getValuePython", GetPython, METH_VARARGS, nullptr},
    {"postEvent", PostEvent, METH_VARARGS, nullptr},
    {"postEventWithBytes", PostEventWithBytes, METH_VARARGS, nullptr},
    {"log", Log, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// The size -1 declares that the module has no per-module state block; the engine is looked up
// again on each call instead.
PyModuleDef g_module = {PyModuleDef_HEAD_INIT, "pymarkvm", nullptr, -1, g_methods,
                        nullptr, nullptr, nullptr, nullptr};

// Guards g_registered, so that two threads registering at the same time cannot add the module
// twice.
std::mutex g_registerMutex;
bool g_registered = false;

}  // namespace

// Returns 0 when the module was added, was added before, or when Python already runs and nothing
// is added. Only a failed append gives -1, and since the flag stays clear then, a later call tries
// again.
extern "C" int pyinit_pymarkvm() {
  std::lock_guard<std::mutex> guard(g_registerMutex);
  // The table of built-ins must not change under a running interpreter.
  if (g_registered || Py_IsInitialized()) return 0;
  if (PyImport_AppendInittab("pymarkvm", PyInit_pymarkvm) != 0) return -1;
  g_registered = true;
  return 0;
}

// Python calls this when a script imports the module. It returns a new module object, or null with
// an exception set.
extern "C" PyObject* PyInit_pymarkvm() { return PyModule_Create2(&g_module, PYTHON_API_VERSION); }
