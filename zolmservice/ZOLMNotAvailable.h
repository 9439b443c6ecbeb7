// Operations whose subsystem is not built yet say so on the trace (level 0)
// and answer the failure their contract names; they never report success.
#pragma once

#include "moxbase/moxbase.h"

#define ZOLM_NOT_AVAILABLE(what) CYM_TRACE(0, what << ": not available yet")
