// Umbrella header of the shared platform library.
#pragma once

#include "ZOLMAddress.h"
#include "ZOLMApp.h"
#include "ZOLMCluster.h"
#include "ZOLMConfig.h"
#include "ZOLMConfigItem.h"
#include "ZOLMLevelDBManager.h"
#include "ZOLMLogger.h"
#include "ZOLMNode.h"
#include "ZOLMNodeAddress.h"
#include "ZOLMPdu.h"
#include "ZOLMProcess.h"
#include "ZOLMSqliteDB.h"
#include "ZOLMUtils.h"
#include "ZOLMUuid.h"
#include "ZOLMZolt.h"
