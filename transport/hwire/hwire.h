// Umbrella header of the HTTP channel library.
#pragma once

#include "YMHttpAtom.h"
#include "YMHttpHead.h"
#include "YMHttpUrl.h"
#include "YMHttpLimits.h"
#include "YMHttpChunked.h"
#include "YMHttpParser.h"
#include "YMWebSocketFrame.h"
#include "YMChannelHttpInterface.h"
#include "YMChannelHttpBase.h"
#include "YMChannelHttpServer.h"
#include "YMHttpAuth.h"
#include "YMChannelHttpClient.h"
#include "YMHttpManager.h"
#include "YMMultipartParser.h"
