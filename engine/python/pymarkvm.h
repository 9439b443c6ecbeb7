// The engine's built-in Python module "pymarkvm": Python code that an engine
// runs reads and sets the script's variables, posts events and writes to the
// script log through it.
#pragma once

struct _object;

extern "C" {
// Registers the module as a built-in; call before the interpreter starts.
// 0, or -1 when the table of built-ins cannot grow. Once registered, or once
// the interpreter runs, further calls change nothing and give 0.
__attribute__((visibility("default"))) int pyinit_pymarkvm();
// The module's initialiser, run by the interpreter at the first import in
// each interpreter.
__attribute__((visibility("default"))) _object* PyInit_pymarkvm();
}
