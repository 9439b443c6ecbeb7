// Umbrella header of the transport framework.
#pragma once

#include "YMTransportInterface.h"
#include "YMNetSocket.h"
#include "YMTransportTcp.h"
#include "YMTransportUdp.h"
#include "YMAcceptor.h"
#include "YMConnector.h"
#include "YMThreadProxy.h"
#include "YMUDPTransport.h"
#include "YMConnectionManager.h"
#include "YMIPSessionManager.h"
