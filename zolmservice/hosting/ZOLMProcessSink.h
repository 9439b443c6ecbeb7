// The process object and the process callbacks of the process-side manager
// library, as the service and its host use them.
#pragma once

#include "platform/manager/ZOLMProcessInterface.h"
