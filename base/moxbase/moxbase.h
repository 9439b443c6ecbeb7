// Umbrella header of the base library.
#pragma once

#include "YMDefines.h"
#include "YMString.h"
#include "YMTimeValue.h"
#include "YMMutex.h"
#include "YMTrace.h"
#include "YMStdout.h"
#include "YMReferenceControl.h"
#include "YMSingleton.h"
#include "YMMessageBlock.h"
#include "YMByteStream.h"
#include "YMEvent.h"
#include "YMFunctionEvent.h"
#include "YMTimer.h"
#include "YMReactor.h"
#include "YMThreadManager.h"
#include "YMAddr.h"
#include "YMOsal.h"
#include "YMSocket.h"
#include "YMShm.h"
#include "YMFile.h"
#include "YMProcess.h"
#include "YMConfigFile.h"
#include "YMGetOpt.h"
#include "YMDijkstra.h"

using namespace moxbase;
