/*
 * Native functions and proxy handlers that scripts reach through the objects for the application,
 * context, event, global scope and current class object. A native finds the runtime manager
 * through the JSContext, takes the current scope, application, event or engine from it, and
 * converts arguments and results with the manager's own conversions. Values made for a script are
 * noted in the manager, so that the matching destroy function can recognise them later. A native
 * that returns false with no exception pending stops the script beyond the reach of its try/catch;
 * milder failures return true with undefined, null or false. The classes at the end bind these
 * functions and handlers to JavaScript classes.
 */
#include "jsengine/JSHostObjects.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>

#include <cstdio>

#include <json/json.h>

#include <js/CallArgs.h>
#include <js/Conversions.h>
#include <js/Object.h>
#include <js/PropertyAndElement.h>
#include <js/PropertySpec.h>

#include "jsengine/JSEngineMgr.h"
#include "markvm/DataTypeBase.h"
#include "markvm/DataTypeBinary.h"
#include "osal/osal.h"
#include "markvm/DataTypeParams.h"
#include "markvm/TextUtil.h"
#include "runtime/MarkVm.h"
#include "runtime/XmlEvent.h"

// POSIX leaves this declaration to the program; RunShell passes it on so that the child gets this
// process's environment.
extern char** environ;

namespace markvm {

namespace {

// Callers test the result for null before they use it, except where an earlier step has already
// proved that there is a manager.
CJSEngineMgr* Manager(JSContext* cx) { return CJSEngineMgr::GetContextData(cx); }

bool ReturnString(JSContext* cx, const JS::CallArgs& args, const CYMString& text) {
  JSString* str = CJSRuntime::NewString(cx, text);
  if (!str) return false;
  args.rval().setString(str);
  return true;
}

// The manager must not be null here. `out` starts as undefined, so a conversion that writes
// nothing gives the script undefined and the call still succeeds.
bool ReturnValue(CJSEngineMgr* mgr, const JS::CallArgs& args, CValueObject* value) {
  JS::RootedValue out(mgr->GetJSContext());
  mgr->ValueObjectTojsvalue(value, &out);
  args.rval().set(out);
  return true;
}

// -------------------------------------------------------------- application

bool AppSleep(JSContext*, unsigned argc, JS::Value* vp) {
  JS::CallArgsFromVp(argc, vp).rval().setUndefined();
  return true;
}

bool AppGetOutputParams(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  // Null is set first and stays the answer when there is no manager, no application or no output
  // parameters; none of these stops the script.
  args.rval().setNull();
  CJSEngineMgr* mgr = Manager(cx);
  IJSApplication* app = mgr ? mgr->get_App() : nullptr;
  CValueObject* params = app ? app->JSGetOutputParams() : nullptr;
  if (params) return ReturnValue(mgr, args, params);
  return true;
}

bool AppGetParam(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  // Stricter than getOutputParams: a missing application, an unknown parameter or a value that
  // converts to undefined all return false, so a script cannot probe for a parameter with this
  // call.
  if (args.length() < 1 || !args[0].isString()) return false;
  CJSEngineMgr* mgr = Manager(cx);
  IJSApplication* app = mgr ? mgr->get_App() : nullptr;
  if (!app) return false;
  CYMString name;
  if (!CJSRuntime::ToText(cx, args[0], name)) return false;
  CValueObject* value = app->JSGetParam(name);
  if (!value) return false;
  JS::RootedValue out(cx);
  if (!mgr->ValueObjectTojsvalue(value, &out) || out.isUndefined()) return false;
  args.rval().set(out);
  return true;
}

bool AppSetParam(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  CJSEngineMgr* mgr = Manager(cx);
  if (args.length() < 2 || !mgr || !mgr->GetValueEngine()) return false;
  if (!args[0].isString()) {
    osal_printf("Error! application.setParam(a,b); Variable A must be a CYMString !");
    osal_printf("\n");
    return false;
  }
  CYMString name;
  if (!CJSRuntime::ToText(cx, args[0], name)) return false;
  // The value must pass as a text first: numbers and booleans are refused.
  CYMString text;
  // Only the success of this conversion counts, as the text is not used again: setParam("n", 5)
  // ends here, while setParam("n", "5") goes on.
  if (!mgr->ArgToText(args[1], text)) return false;
  CValueObject* value = nullptr;
  bool created = false;
  // From here on a failure returns true: the script continues, but the parameter has not been set.
  if (!mgr->JsvaluetoVarmallocobject(args[1], &value, created) || !value) return true;
  IJSApplication* app = mgr->get_App();
  // A created value already belongs to this call. A wrapped live value belongs to someone else, so
  // a clone is handed over instead; after this line `value` is ours in both cases.
  if (!created) value = value->CloneValueObject();
  if (!value) return true;
  if (app) {
    app->JSSetParam(name, value);
  } else {
    // With no application to take the value, this call still owns it and must destroy it.
    value->DestroyGC();
  }
  return true;
}

// ------------------------------------------------------------------ context

// The container functions' checks and their texts.
bool CreateContainer(JSContext* cx, const JS::CallArgs& args, OBJType type, bool twoNames) {
  // The count must match exactly, so extra arguments are refused like missing ones. A hash map
  // takes key type and value type, an array takes two arguments with the size second, and the
  // other containers take one type name. A wrong count prints the message and gives undefined
  // without stopping the script.
  const unsigned wanted = (twoNames || type == OBJ_ARRAY) ? 2 : 1;
  if (args.length() != wanted) {
    osal_printf(
        "Error! call to createContainer has not enough number of arguments. type/keytype/valuetype/arraysize. "
        "Get zero");
    args.rval().setUndefined();
    return true;
  }
  // The second argument of an array is deliberately outside this test: it goes straight to ToText
  // below, and Init judges the resulting text.
  if (!args[0].isString() || (twoNames && !args[1].isString())) {
    osal_printf("type arguments error\n");
    args.rval().setUndefined();
    return false;
  }
  args.rval().setUndefined();
  CJSEngineMgr* mgr = Manager(cx);
  if (!mgr || !mgr->get_Context() || !mgr->GetValueEngine()) return false;
  CYMString first;
  CYMString second;
  if (!CJSRuntime::ToText(cx, args[0], first)) return false;
  if (twoNames) {
    if (!CJSRuntime::ToText(cx, args[1], second)) return false;
    // Empty type names are refused for the two-name form only; the one-name containers pass theirs
    // on unchecked.
    if (first.empty() || second.empty()) return false;
  } else if (type == OBJ_ARRAY) {
    if (!CJSRuntime::ToText(cx, args[1], second)) return false;
  }
  CValueObject* made = mgr->GetValueEngine()->CreateDataType(type);
  // The engine returns a general value, so the cast is made only once IsDataType confirms it. A
  // value of another sort is destroyed, and the script gets undefined.
  CDataTypeBase* value = made && made->IsDataType() ? static_cast<CDataTypeBase*>(made) : nullptr;
  if (!value) {
    if (made) made->DestroyGC();
    return true;
  }
  // Maps and single-type containers only need their type names set. An array also needs its size,
  // which Init takes as text in its last argument.
  if (twoNames) {
    value->set_keytype(first);
    value->set_valuetype(second);
  } else if (type == OBJ_ARRAY) {
    // A size that is no count in range is refused (traced by the array).
    if (value->Init(nullptr, CYMString(), CYMString(), CYMString(), first, second) != CYM_OK) {
      value->DestroyGC();
      return false;
    }
  } else {
    value->set_valuetype(first);
  }
  // This note is what lets the matching destroy function accept the value later. It comes after
  // every step that can fail, so a value destroyed above never enters the table.
  mgr->NoteMadeValue(value);
  return ReturnValue(mgr, args, value);
}

// Hands back a value that the matching create function made and that no
// variable or container has taken since; any other value (a declared
// variable, a container's element, one already destroyed, one of another
// kind) is refused with a trace line and false, and left as it is.
bool DestroyContainer(JSContext* cx, const JS::CallArgs& args, OBJType type, const char* noArgument,
                      const char* function) {
  if (args.length() < 1) {
    osal_printf("%s", noArgument);
    return true;
  }
  CJSEngineMgr* mgr = Manager(cx);
  if (!mgr) return false;
  CValueObject* value = nullptr;
  // The order matters: TakeMadeValue removes the value from the manager's table, so the kind is
  // compared first. destroyList called on a value from createHashMap is thus refused with the
  // table untouched, and destroyHashMap can still hand the value back.
  if (!mgr->JSObjectToVar(args[0], &value) || !value || value->GetObjType() != type ||
      !mgr->TakeMadeValue(value)) {
    // Adding 7 skips the letters of "destroy": "destroyHashMap" becomes "HashMap", and the trace
    // names context.createHashMap. Each name passed in must therefore start with that word.
    CYM_TRACE(0, "context." << function << " refused: the value is not one that context.create"
                            << (function + 7) << " made and nobody holds");
    args.rval().setBoolean(false);
    return true;
  }
  // The value has already left the table, so a second destroy call on the same object is refused
  // above and does not reach this point.
  value->ClearData();
  if (mgr->GetValueEngine()) mgr->GetValueEngine()->DestroyDataType(value);
  args.rval().setUndefined();
  return true;
}

const char kDestroyContainerText[] = "Error! call to destroyContainer has not enough number of arguments. Get zero";

// Makes the create and destroy natives of one container kind together, so both use the same type
// constant. The name given here also forms the text of the refusal trace, and should match the
// name in the context's function table.
#define MARKVM_CONTAINER_FUNCTIONS(Name, Type, TwoNames)                          \
  bool Create##Name(JSContext* cx, unsigned argc, JS::Value* vp) {                \
    return CreateContainer(cx, JS::CallArgsFromVp(argc, vp), Type, TwoNames);     \
  }                                                                               \
  bool Destroy##Name(JSContext* cx, unsigned argc, JS::Value* vp) {               \
    return DestroyContainer(cx, JS::CallArgsFromVp(argc, vp), Type, kDestroyContainerText, "destroy" #Name); \
  }
MARKVM_CONTAINER_FUNCTIONS(HashMap, OBJ_HASHMAP, true)
MARKVM_CONTAINER_FUNCTIONS(List, OBJ_LIST, false)
MARKVM_CONTAINER_FUNCTIONS(Vector, OBJ_VECTOR, false)
MARKVM_CONTAINER_FUNCTIONS(Array, OBJ_ARRAY, false)
MARKVM_CONTAINER_FUNCTIONS(Stack, OBJ_STACK, false)
MARKVM_CONTAINER_FUNCTIONS(Queue, OBJ_QUEUE, false)
#undef MARKVM_CONTAINER_FUNCTIONS

bool CtxHasError(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  CJSEngineMgr* mgr = Manager(cx);
  // The error functions act on whichever scope the manager has current, so they fail while no
  // scope has been switched in.
  if (!mgr || !mgr->get_Context()) return false;
  args.rval().setBoolean(mgr->get_Context()->ScopeHasError());
  return true;
}

bool CtxAddError(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  CJSEngineMgr* mgr = Manager(cx);
  if (args.length() < 2 || !mgr || !mgr->get_Context() || !mgr->GetValueEngine()) return false;
  CYMString message;
  // Both arguments are converted before anything is added, so a failure leaves the scope's errors
  // as they were. The message must pass ArgToText, which refuses a plain number.
  if (!mgr->ArgToText(args[1], message)) return false;
  int32_t code = 0;
  // This follows JavaScript's ToInt32 rules: "12" gives 12, text that is no number gives 0, and
  // 4294967295 wraps to -1.
  if (!JS::ToInt32(cx, args[0], &code)) return false;
  mgr->get_Context()->ScopeAddError(code, message);
  args.rval().setUndefined();
  return true;
}

bool CtxClearError(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  CJSEngineMgr* mgr = Manager(cx);
  if (!mgr || !mgr->get_Context()) return false;
  mgr->get_Context()->ScopeClearError();
  args.rval().setUndefined();
  return true;
}

bool CtxGetErrorMessage(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  CJSEngineMgr* mgr = Manager(cx);
  if (!mgr || !mgr->get_Context()) return false;
  return ReturnString(cx, args, mgr->get_Context()->ScopeErrorMessages());
}

// Runs the command line through the system shell; true only when it ran
// and exited with status 0.
bool RunShell(const CYMString& command) {
  // The whole text is one argument to the shell, so pipes, quotes and variables in it are
  // interpreted there. The list must end with a null pointer.
  const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) return false;
  int status = 0;
  pid_t done;
  // A signal can interrupt the wait before the child has ended. Without the retry its status would
  // be lost and the ended child would stay unreaped. The calling thread is blocked until the
  // command finishes.
  do {
    done = waitpid(pid, &status, 0);
  } while (done < 0 && errno == EINTR);
  // A command that exits with 3, or that is ended by a signal, counts as failed; the script only
  // learns true or false, not the status.
  return done == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool CtxExecShell(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  CYMString command;
  bool ok = false;
  // A missing or undefined argument gives false without starting a shell; otherwise the text
  // "undefined" would be run as a command.
  if (args.length() >= 1 && !args[0].isUndefined() && CJSRuntime::ToText(cx, args[0], command)) {
    ok = RunShell(command);
  }
  args.rval().setBoolean(ok);
  return true;
}

bool CtxCurrentMs(JSContext*, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  struct timeval now;
  gettimeofday(&now, nullptr);
  // The seconds are widened before the multiplication so that it is done in 64 bits. For example,
  // 12 s and 345678 us give 12345 ms; the rest of the microseconds is cut off. A double holds such
  // counts exactly up to 2^53.
  const int64_t ms = static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_usec / 1000;
  args.rval().setNumber(static_cast<double>(ms));
  return true;
}

bool CtxPrint(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  CJSEngineMgr* mgr = Manager(cx);
  if (!mgr || !mgr->GetEngine()) return false;
  CYMString text;
  // args.get(0) yields undefined when the argument is missing. A value that ArgToText refuses,
  // such as a number, is not logged, and the script continues.
  if (mgr->ArgToText(args.get(0), text)) mgr->GetEngine()->LogTrace(text, 255);
  args.rval().setUndefined();
  return true;
}

// Null also for a manager built over a value engine alone, which is why the id and path functions
// below fail there.
CMarkVm* EngineOf(JSContext* cx) {
  CJSEngineMgr* mgr = Manager(cx);
  return mgr ? mgr->GetEngine() : nullptr;
}

bool CtxNewBundleId(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  CMarkVm* engine = EngineOf(cx);
  if (!engine) return false;
  args.rval().setNumber(static_cast<double>(engine->IssueBundleId()));
  return true;
}

bool CtxAllocResourceId(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  CMarkVm* engine = EngineOf(cx);
  if (!engine) return false;
  char text[32];
  // Unlike the bundle ids, this id is given to the script as a string. The largest 32-bit value,
  // 4294967295, has ten digits and fits the buffer easily.
  snprintf(text, sizeof(text), "%u", engine->GetIncreaseResourceId());
  return ReturnString(cx, args, text);
}

bool CtxGetMainBundleId(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  CMarkVm* engine = EngineOf(cx);
  if (!engine) return false;
  args.rval().setNumber(static_cast<double>(engine->GetMainBundleId()));
  return true;
}

bool CtxGetCurrentBundleId(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  CJSEngineMgr* mgr = Manager(cx);
  if (!mgr || !mgr->get_Context()) return false;
  // The id comes from the current scope and not from the engine, so it changes with the context
  // that the manager has been switched to.
  args.rval().setNumber(static_cast<double>(mgr->get_Context()->GetScopeSessionId()));
  return true;
}

bool CtxGetCurrentXmlThreadId(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  CMarkVm* engine = EngineOf(cx);
  if (!engine) return false;
  args.rval().setNumber(static_cast<double>(engine->GetXmlThreadId()));
  return true;
}

bool CtxCreateMessageBlock(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  args.rval().setUndefined();
  if (args.length() < 1) {
    osal_printf(
        "Error! call to newClass has not enough number of arguments. type/keytype/valuetype/arraysize. Get zero");
    return true;
  }
  CJSEngineMgr* mgr = Manager(cx);
  if (!mgr || !mgr->get_Context() || !mgr->GetValueEngine()) return false;
  uint64_t capacity = 0;
  // A capacity that is negative, fractional or above the buffer limit stops the script here,
  // before any value has been created.
  if (!mgr->JsvalueToCount(args[0], GetMaxBufferBytes(), capacity, "createMessageBlock capacity")) return false;
  CValueObject* value = mgr->GetValueEngine()->CreateDataType(OBJ_MSGBLOCK);
  CDataTypeBase* block = value && value->IsDataType() ? static_cast<CDataTypeBase*>(value) : nullptr;
  if (!block) {
    if (value) value->DestroyGC();
    return true;
  }
  // The declaration step of a message block appends one empty block of the
  // size it is given.
  char size[24];
  // Init takes the size as text. The largest 64-bit value has 20 digits, so 24 bytes leave room
  // for the end zero.
  snprintf(size, sizeof(size), "%llu", static_cast<unsigned long long>(capacity));
  if (block->Init(nullptr, "messageblock", CYMString(), CYMString(), CYMString(), size) != CYM_OK) {
    block->DestroyGC();
    return true;
  }
  // Noted last, as in CreateContainer, so that destroyMessageBlock accepts the block and a block
  // whose Init failed is never in the table.
  mgr->NoteMadeValue(block);
  return ReturnValue(mgr, args, block);
}

bool CtxDestroyMessageBlock(JSContext* cx, unsigned argc, JS::Value* vp) {
  return DestroyContainer(cx, JS::CallArgsFromVp(argc, vp), OBJ_MSGBLOCK,
                          "Error! call to destroyMessageBlock has not enough number of arguments. Get zero",
                          "destroyMessageBlock");
}

// Shared check of isDir and isFile: a missing argument, a runtime without an engine or an argument
// that is no text stops the script, whereas a path that does not exist simply gives false.
bool PathArgument(JSContext* cx, const JS::CallArgs& args, CYMString& path) {
  CJSEngineMgr* mgr = Manager(cx);
  if (args.length() < 1 || !mgr || !mgr->GetEngine()) return false;
  return mgr->ArgToText(args[0], path);
}

bool CtxIsDir(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  args.rval().setUndefined();
  CYMString path;
  if (!PathArgument(cx, args, path)) return false;
  struct stat info;
  // stat follows symbolic links, so a link to a directory counts as a directory.
  args.rval().setBoolean(stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode));
  return true;
}

bool CtxIsFile(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  args.rval().setUndefined();
  CYMString path;
  if (!PathArgument(cx, args, path)) return false;
  struct stat info;
  bool isFile = false;
  // Being a regular file is not enough, as the file must also open for reading. The type is tested
  // first because opening something like a named pipe could block the engine thread.
  if (stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
    if (FILE* file = fopen(path.c_str(), "rb")) {
      isFile = true;
      fclose(file);
    }
  }
  args.rval().setBoolean(isFile);
  return true;
}

bool CtxIsValidateJson(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  args.rval().setUndefined();
  if (args.length() < 1) return true;
  // No argument gives undefined, but an argument that is not a string stops the script; only a
  // string gets a true or false answer.
  if (!args[0].isString()) return false;
  CYMString text;
  if (!CJSRuntime::ToText(cx, args[0], text)) return false;
  // The reader keeps jsoncpp's default settings apart from the one set below, so text containing
  // comments is accepted although strict JSON forbids them. The parser's error text is dropped.
  Json::CharReaderBuilder builder;
  builder["collectComments"] = true;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  std::string errors;
  args.rval().setBoolean(reader->parse(text.data(), text.data() + text.size(), &root, &errors));
  return true;
}

bool CtxRandJSessionId(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  // One byte longer than the count passed below, for the end zero that the conversion to a string
  // relies on.
  char text[21];
  rand_str(text, 20);
  return ReturnString(cx, args, text);
}

bool CtxGetEnv(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  args.rval().setUndefined();
  if (args.length() < 1) return true;
  CJSEngineMgr* mgr = Manager(cx);
  CYMString name;
  if (!mgr || !mgr->GetEngine() || !mgr->ArgToText(args[0], name)) return false;
  return ReturnString(cx, args, OSAL_GetEnv(name.c_str()));
}

bool CtxSetEnv(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  args.rval().setUndefined();
  CJSEngineMgr* mgr = Manager(cx);
  if (args.length() < 2 || !mgr || !mgr->GetEngine()) return false;
  CYMString name;
  CYMString value;
  // Two kinds of failure differ here: an argument that is no text stops the script, while a
  // refused setting gives false.
  if (!mgr->ArgToText(args[0], name) || !mgr->ArgToText(args[1], value)) return false;
  args.rval().setBoolean(OSAL_SetEnv(name.c_str(), value.c_str()) == CYM_OK);
  return true;
}

bool CtxGetOS(JSContext* cx, unsigned argc, JS::Value* vp) {
  return ReturnString(cx, JS::CallArgsFromVp(argc, vp), CYMString());
}

bool CtxGetMainExecXmlPath(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  CMarkVm* engine = EngineOf(cx);
  if (!engine) return false;
  return ReturnString(cx, args, engine->GetMainExecXmlPath());
}

bool CtxGetLastReturnValue(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  args.rval().setUndefined();
  CJSEngineMgr* mgr = Manager(cx);
  // Unlike most context functions, a missing scope is no failure here: the script reads undefined,
  // as it does when nothing has been returned yet.
  if (!mgr || !mgr->get_Context()) return true;
  CValueObject* value = mgr->get_Context()->GetScopeLastReturn();
  if (value) return ReturnValue(mgr, args, value);
  return true;
}

// A script variable read as a property of "context".
bool ContextGet(JSContext* cx, JS::HandleObject proxy, JS::HandleId id, JS::MutableHandleValue vp) {
  CJSEngineMgr* mgr = Manager(cx);
  IJSScope* scope = mgr ? mgr->get_Context() : nullptr;
  // toString is valid only for a string key, so the proxy handler must not pass integer or symbol
  // keys to this function. The same holds for the two getters below.
  JS::RootedValue idValue(cx, JS::StringValue(id.toString()));
  CYMString name;
  if (!scope || !CJSRuntime::ToText(cx, idValue, name) || name.empty()) return false;
  (void)proxy;
  CValueObject* value = nullptr;
  // Reading an unknown name fails instead of giving undefined, so a script cannot test for a
  // variable with context.name.
  if (scope->LookupValue(name, &value) != CYM_OK) {
    CYM_TRACE(0, "can not find the data type=" << name);
    vp.setUndefined();
    return false;
  }
  if (!value) {
    CYM_TRACE(0, "data type is null");
    return false;
  }
  // The script gets the value's own JavaScript object, not a converted number or string; GlobalGet
  // converts instead. The object is rooted because a collection may move it.
  JS::RootedObject obj(cx, value->GetJSObject(cx));
  if (obj) {
    vp.setObject(*obj);
  } else {
    vp.setNull();
  }
  return true;
}

// A variable of the global context read as a property of "global".
bool GlobalGet(JSContext* cx, JS::HandleObject, JS::HandleId id, JS::MutableHandleValue vp) {
  vp.setUndefined();
  CJSEngineMgr* mgr = Manager(cx);
  IJSScope* global = mgr ? mgr->GetGlobalContext() : nullptr;
  JS::RootedValue idValue(cx, JS::StringValue(id.toString()));
  CYMString name;
  // An empty or unreadable name gives undefined, and so does a name found without a value. A
  // missing global scope or a failed lookup stops the script.
  if (!CJSRuntime::ToText(cx, idValue, name) || name.empty()) return true;
  if (!global) return false;
  CValueObject* value = nullptr;
  if (global->LookupLocalValue(name, &value) != CYM_OK) return false;
  if (!value) return true;
  JS::RootedValue out(cx);
  if (!mgr->ValueObjectTojsvalue(value, &out)) return false;
  vp.set(out);
  return true;
}

// A member of the class object in view read as a property of "thisclass".
bool ThisClassGet(JSContext* cx, JS::HandleObject proxy, JS::HandleId id, JS::MutableHandleValue vp) {
  vp.setUndefined();
  CJSEngineMgr* mgr = Manager(cx);
  // The class object comes from the proxy itself, not from the current context. LiveValueOf gives
  // null once that value is gone, so a proxy kept by a script after that fails here.
  CValueObject* classObject = mgr ? mgr->LiveValueOf(proxy) : nullptr;
  if (!classObject || classObject->GetObjType() != OBJ_CLASS || !mgr->get_Context()) return false;
  JS::RootedValue idValue(cx, JS::StringValue(id.toString()));
  CYMString name;
  if (!CJSRuntime::ToText(cx, idValue, name)) return false;
  CValueObject* member = nullptr;
  // An unknown member reads as undefined, unlike an unknown name on "context".
  if (mgr->get_Context()->LookupClassMember(classObject, name, &member) != CYM_OK || !member) return true;
  JS::RootedObject obj(cx, member->GetJSObject(cx));
  if (obj) vp.setObject(*obj);
  return true;
}

// Reads of "event" properties other than its functions give undefined.
bool EventGet(JSContext*, JS::HandleObject, JS::HandleId, JS::MutableHandleValue vp) {
  vp.setUndefined();
  return true;
}

// Proxies are created with the addresses of these handlers, so the handlers must outlive them.
// Context and event name a functions slot because their Create calls pass a function table; global
// and thisclass pass no table and use -1. Change the two together.
const CJSNamedProxyHandler kContextHandler(&ContextGet, kProxyFunctionsSlot);
const CJSNamedProxyHandler kGlobalHandler(&GlobalGet, -1);
const CJSNamedProxyHandler kThisClassHandler(&ThisClassGet, -1);
const CJSNamedProxyHandler kEventHandler(&EventGet, kProxyFunctionsSlot);

// -------------------------------------------------------------------- event

CXmlEvent* CurrentEvent(JSContext* cx) {
  CJSEngineMgr* mgr = Manager(cx);
  CValueObject* event = mgr ? mgr->get_Event() : nullptr;
  // The kind is checked before the cast. Without a current event the result is null, and each
  // event function then returns false.
  return event && event->GetObjType() == OBJ_EVENT ? static_cast<CXmlEvent*>(event) : nullptr;
}

bool EventParamName(JSContext* cx, const JS::CallArgs& args, CYMString& name) {
  if (args.length() < 1 || !args[0].isString()) return false;
  return CJSRuntime::ToText(cx, args[0], name);
}

bool EvGetParam(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  CYMString name;
  if (!EventParamName(cx, args, name)) return false;
  CXmlEvent* event = CurrentEvent(cx);
  if (!event) return false;
  // Tested separately so that a missing parameter gives null while a parameter holding an empty
  // text gives "".
  if (!event->HasValue(name)) {
    args.rval().setNull();
    return true;
  }
  // The event holds its parameters as texts: the parameter is given as a
  // JavaScript string.
  CYMString text;
  event->GetParam(name.c_str(), text);
  return ReturnString(cx, args, text);
}

bool EvHasParam(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  CYMString name;
  if (!EventParamName(cx, args, name)) return false;
  CXmlEvent* event = CurrentEvent(cx);
  if (!event) return false;
  args.rval().setBoolean(event->HasValue(name));
  return true;
}

bool EvGetParams(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  CXmlEvent* event = CurrentEvent(cx);
  if (!event) return false;
  // The event keeps its parameters as texts: they are given as a new
  // params value of string entries, kept by the current context until it
  // ends.
  args.rval().setNull();
  // No null test is needed: CurrentEvent could only find an event through this same manager.
  CJSEngineMgr* mgr = Manager(cx);
  IValueEngine* engine = mgr->GetValueEngine();
  CValueObject* made = engine ? engine->CreateDataType(OBJ_PARAMS) : nullptr;
  auto* params = made && made->GetObjType() == OBJ_PARAMS ? static_cast<CDataTypeParams*>(made) : nullptr;
  if (!params) {
    if (made) made->DestroyGC();
    return true;
  }
  // The entries are copied into a value made anew on each call, so what a script does to the
  // result does not change the event.
  event->GetParams().DumpParams(
      [params](const CYMString& name, const CYMString& value) { params->setValue(name, value); });
  IJSScope* scope = mgr->get_Context();
  // Once the scope accepts the value it owns it; if there is no scope or it refuses, the value is
  // still ours, so it is destroyed and the script gets null.
  if (!scope || scope->ScopeAddTempValue(params) != CYM_OK) {
    params->DestroyGC();
    return true;
  }
  return ReturnValue(mgr, args, params);
}

bool EvGetName(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  CXmlEvent* event = CurrentEvent(cx);
  if (!event) return false;
  return ReturnString(cx, args, event->GetName());
}

bool EventBlock(JSContext* cx, unsigned argc, JS::Value* vp, bool payload) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  args.rval().setUndefined();
  CXmlEvent* event = CurrentEvent(cx);
  if (!event) return false;
  CYMMessageBlock* chain = payload ? event->GetPayloadMessageBlock() : event->GetMessageBlock();
  // An event without the requested chain leaves the result undefined, so the script can tell that
  // case from a chain that exists.
  if (!chain) return true;
  // The event keeps its blocks as chains and no message-block value: null.
  args.rval().setNull();
  return true;
}

bool EvGetMessageBlock(JSContext* cx, unsigned argc, JS::Value* vp) { return EventBlock(cx, argc, vp, false); }
bool EvGetPayload(JSContext* cx, unsigned argc, JS::Value* vp) { return EventBlock(cx, argc, vp, true); }

// An object that a script makes this way gets no engine value attached. The application functions
// still work on it, since they find the application through the manager and do not look at `this`.
bool NoopConstructor(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  JSObject* obj = JS_NewObjectForConstructor(cx, &JSApplication::kClass, args);
  if (!obj) return false;
  args.rval().setObject(*obj);
  return true;
}

}  // namespace

// ------------------------------------------------------------------ classes

const JSClass JSApplication::kClass = {"Application", CJSRuntime::kClassFlags, &CJSRuntime::kHostClassOps,
                                       nullptr, nullptr, nullptr};
// The zeros declare no expected arguments and only affect each function's length property; the
// natives check args.length() themselves. The end marker is required, as the library reads the
// table until it meets it.
const JSFunctionSpec JSApplication::kFunctions[] = {
    JS_FN("sleep", AppSleep, 0, 0),
    JS_FN("getOutputParams", AppGetOutputParams, 0, 0),
    JS_FN("getParam", AppGetParam, 0, 0),
    JS_FN("setParam", AppSetParam, 0, 0),
    JS_FS_END,
};

// The functions are put on the prototype, which is returned; passing it to Create gives the
// instances these functions.
JSObject* JSApplication::JSInit(JSContext* cx, JS::HandleObject global, JS::HandleObject parentProto) {
  return JS_InitClass(cx, global, parentProto, &kClass, &NoopConstructor, 0, nullptr, kFunctions, nullptr,
                      nullptr);
}

JSObject* JSApplication::Create(JSContext* cx, JS::HandleObject proto, CValueObject* value) {
  JS::RootedObject obj(cx, JS_NewObjectWithGivenProto(cx, &kClass, proto));
  if (!obj) return nullptr;
  // The object only refers to the value and does not own it, so collecting the object leaves the
  // value alone.
  CJSRuntime::SetPrivate(obj, value);
  return obj;
}

const JSClass JSEvent::kClass = PROXY_CLASS_DEF("Event", kProxyClassFlags);
const JSFunctionSpec JSEvent::kFunctions[] = {
    JS_FN("getParam", EvGetParam, 0, 0),
    JS_FN("hasParam", EvHasParam, 0, 0),
    JS_FN("getParams", EvGetParams, 0, 0),
    JS_FN("getName", EvGetName, 0, 0),
    JS_FN("getMessageBlock", EvGetMessageBlock, 0, 0),
    JS_FN("getPayload", EvGetPayload, 0, 0),
    JS_FS_END,
};

JSObject* JSEvent::Create(JSContext* cx, CValueObject* event) {
  // Ties the event value to its handler and function table: names in the table reach the natives,
  // while other property reads go to EventGet and give undefined.
  return NewNamedProxy(cx, &kEventHandler, &kClass, event, kFunctions);
}

const JSClass JSXMLContext::kClass = PROXY_CLASS_DEF("Context", kProxyClassFlags);
// These names are what scripts call, and case counts: IsValidateJson and GetLastReturnValue start
// with a capital. Renaming an entry breaks the scripts that use it.
const JSFunctionSpec JSXMLContext::kFunctions[] = {
    JS_FN("hasError", CtxHasError, 0, 0),
    JS_FN("addError", CtxAddError, 0, 0),
    JS_FN("clearError", CtxClearError, 0, 0),
    JS_FN("getErrorMessage", CtxGetErrorMessage, 0, 0),
    JS_FN("execshell", CtxExecShell, 0, 0),
    JS_FN("currentms", CtxCurrentMs, 0, 0),
    JS_FN("print", CtxPrint, 0, 0),
    JS_FN("newBundleId", CtxNewBundleId, 0, 0),
    JS_FN("allocResourceId", CtxAllocResourceId, 0, 0),
    JS_FN("getMainBundleId", CtxGetMainBundleId, 0, 0),
    JS_FN("getCurrentBundleId", CtxGetCurrentBundleId, 0, 0),
    JS_FN("getCurrentXmlThreadId", CtxGetCurrentXmlThreadId, 0, 0),
    JS_FN("createHashMap", CreateHashMap, 0, 0),
    JS_FN("createList", CreateList, 0, 0),
    JS_FN("createVector", CreateVector, 0, 0),
    JS_FN("createArray", CreateArray, 0, 0),
    JS_FN("createStack", CreateStack, 0, 0),
    JS_FN("createQueue", CreateQueue, 0, 0),
    JS_FN("destroyHashMap", DestroyHashMap, 0, 0),
    JS_FN("destroyList", DestroyList, 0, 0),
    JS_FN("destroyVector", DestroyVector, 0, 0),
    JS_FN("destroyArray", DestroyArray, 0, 0),
    JS_FN("destroyStack", DestroyStack, 0, 0),
    JS_FN("destroyQueue", DestroyQueue, 0, 0),
    JS_FN("createMessageBlock", CtxCreateMessageBlock, 0, 0),
    JS_FN("destroyMessageBlock", CtxDestroyMessageBlock, 0, 0),
    JS_FN("isDir", CtxIsDir, 0, 0),
    JS_FN("isFile", CtxIsFile, 0, 0),
    JS_FN("IsValidateJson", CtxIsValidateJson, 0, 0),
    JS_FN("randjsessionid", CtxRandJSessionId, 0, 0),
    JS_FN("getEnv", CtxGetEnv, 0, 0),
    JS_FN("setEnv", CtxSetEnv, 0, 0),
    JS_FN("getOS", CtxGetOS, 0, 0),
    JS_FN("getMainExecXmlPath", CtxGetMainExecXmlPath, 0, 0),
    JS_FN("GetLastReturnValue", CtxGetLastReturnValue, 0, 0),
    JS_FS_END,
};

JSObject* JSXMLContext::Create(JSContext* cx, CValueObject* context) {
  return NewNamedProxy(cx, &kContextHandler, &kClass, context, kFunctions);
}

const JSClass JSGlobal::kClass = PROXY_CLASS_DEF("Global", kProxyClassFlags);

JSObject* JSGlobal::Create(JSContext* cx, CValueObject* context) {
  // No function table is passed, so a property read on this proxy is a lookup in the global scope
  // and no built-in name can hide a variable.
  return NewNamedProxy(cx, &kGlobalHandler, &kClass, context, nullptr);
}

const JSClass JSThisClass::kClass = PROXY_CLASS_DEF("thisclass", kProxyClassFlags);

JSObject* JSThisClass::Create(JSContext* cx, CValueObject* classObject) {
  return NewNamedProxy(cx, &kThisClassHandler, &kClass, classObject, nullptr);
}

}  // namespace markvm
