// The one entry of the service library: the host of a node obtains the
// service through IZOLMServiceInterface::Instance(), calls InitFromConfig
// once on the thread that will run the main loop, and then runs that loop.
#pragma once

#include <cstdint>

#include "moxbase/moxbase.h"
#include "zolmservice/hosting/ZOLMProcessSink.h"

namespace zolm {
namespace zolmservice {

class IZOLMDatacenter;

class IZOLMServiceInterface {
 public:
  // The service singleton, created on the first call.
  static IZOLMServiceInterface* Instance();

  virtual ~IZOLMServiceInterface() = default;
  // The process object of the service's own process: null (it is never set).
  virtual IZOLMProcess* GetServiceZOLMProcess() = 0;
  // Reads the configuration at `configPath` (defaults when it is missing)
  // and starts the service. `sink` receives the callbacks of the service's
  // own process and must not be null. CYM_OK, CYM_ERROR_FAILURE when the start-up failed
  // (what was started keeps running), -1 when the reactor thread cannot be
  // started. Call once.
  virtual int InitFromConfig(const CYMString& configPath, IZOLMProcessSink* sink) = 0;
  // A new datacenter stored in the registry under `datacenterId` (replacing
  // any earlier one) and in `out`. CYM_OK, or CYM_ERROR_FAILURE when it cannot be allocated.
  virtual int CreateZOLMDatacenter(CYMAutoPtr<IZOLMDatacenter>& out, uint32_t datacenterId) = 0;
};

}  // namespace zolmservice
}  // namespace zolm
