// Umbrella header of the fast local IPC library.
#pragma once

#include "qpipe/YMIPCInterface.h"
#include "qpipe/YMIPCCarrier.h"
#include "qpipe/YMIPCAcceptor.h"
#include "qpipe/YMIPCConnector.h"
#include "qpipe/YMIPCManager.h"
#include "qpipe/YMIPCStreamBase.h"
#include "qpipe/YMIPCThreadProxy.h"
#include "qpipe/YMIPCTransport.h"
