// Umbrella header of the shared-memory IPC library.
#pragma once

#include "qmemipc/YMShmIPCAddr.h"
#include "qmemipc/YMShmIPCInterface.h"
#include "qmemipc/YMShmIPCPDU.h"
#include "qmemipc/YMShmIPCAcceptor.h"
#include "qmemipc/YMShmIPCManager.h"
#include "qmemipc/YMShmIPCThreadProxy.h"
#include "qmemipc/YMShmIPCTransport.h"
