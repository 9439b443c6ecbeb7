// Umbrella header of the user-space stack's transport layer.
#pragma once

#include "UXTransportInterface.h"
#include "UXConnectionManager.h"
#include "UXEndpoints.h"
#include "UXTimer.h"
#include "UXThreadProxy.h"
#include "UXSessionProxyT.h"
