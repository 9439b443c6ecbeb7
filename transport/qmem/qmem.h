// Umbrella header of the shared-memory socket library.
#pragma once

#include "qmem/YMQMemInterface.h"
#include "qmem/YMQMemCarrier.h"
#include "qmem/YMQMemAcceptor.h"
#include "qmem/YMQMemConnector.h"
#include "qmem/YMQMemManager.h"
#include "qmem/YMQMemStreamBase.h"
#include "qmem/YMQMemThreadProxy.h"
#include "qmem/YMQMemTransport.h"
