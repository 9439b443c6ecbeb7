// The configuration store's local copy in a process: string keys with string
// values that the node's service keeps (CConfigurationProcess on the service
// side) and announces to every attached process.
//
//   AddConfig     80 {"key", "value"}
//   RemoveConfig  81 {"key"}
//   UpdateConfig  82 {"key", "value"}
//
// Requests return the send's result and leave the copy alone: a change shows
// in the copy once the service announces it with the same three types (the
// service also announces every stored pair with 80 when the process
// registers). Received:
//   80  a key not stored is stored and OnConfigAdd called; a stored key
//       keeps its value and no sink is called;
//   81  a stored key is erased and OnConfigRemove called with its old value;
//   82  a stored key whose value differs takes the new one and
//       OnConfigUpdate is called; an absent key or the same value: nothing.
// An absent "value" reads as "". The copy starts empty with the manager and
// keeps its pairs over a lost link.
//
// Threads: the manager's thread only (the copy is not locked); sinks are
// called there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <unordered_map>

#include "ZOLMConfigItem.h"
#include "ZOLMFeatureLib.h"
#include "moxbase/moxbase.h"

namespace zolm {

// The application's callbacks for the announced changes.
class IZOLMConfigurationSink {
 public:
  virtual ~IZOLMConfigurationSink() = default;
  virtual void OnConfigAdd(const CYMString& key, const CYMString& value) = 0;
  virtual void OnConfigRemove(const CYMString& key, const CYMString& oldvalue) = 0;
  virtual void OnConfigUpdate(const CYMString& key, const CYMString& value) = 0;
};

class IZOLMConfiguration {
 public:
  virtual ~IZOLMConfiguration() = default;
  // kZOLMFeatureRefused for a sink listed already; CYM_OK.
  virtual int AddSink(IZOLMConfigurationSink* sink) = 0;
  virtual int RemoveSink(IZOLMConfigurationSink* sink) = 0;
  virtual int AddConfig(const CYMString& key, const CYMString& value) = 0;
  virtual int RemoveConfig(const CYMString& key) = 0;
  virtual int UpdateConfig(const CYMString& key, const CYMString& value) = 0;
  // CYM_OK with the stored value; CYM_ERROR_FAILURE for an absent key
  // (`value` untouched).
  virtual int LookupConfig(const CYMString& key, CYMString& value) = 0;
  // Appends one item per stored pair, in the map's order; `items` is not
  // cleared first.
  virtual void GetAll(std::list<utils::CZOLMConfigItem>& items) = 0;
  virtual void OnZOLMMessage(uint16_t type, uint32_t argument, const char* data, size_t length) = 0;
};

class CZOLMConfigLib : public IZOLMConfiguration, public CZOLMFeatureLib {
 public:
  explicit CZOLMConfigLib(CZOLMManager* manager) : CZOLMFeatureLib(manager) {}
  ~CZOLMConfigLib() override = default;

  int AddSink(IZOLMConfigurationSink* sink) override { return m_sinks.AddSink(sink); }
  int RemoveSink(IZOLMConfigurationSink* sink) override { return m_sinks.RemoveSink(sink); }
  int AddConfig(const CYMString& key, const CYMString& value) override;
  int RemoveConfig(const CYMString& key) override;
  int UpdateConfig(const CYMString& key, const CYMString& value) override;
  int LookupConfig(const CYMString& key, CYMString& value) override;
  void GetAll(std::list<utils::CZOLMConfigItem>& items) override;
  // 80, 81 and 82 as the file comment says; a body that does not parse is
  // dropped, other types are ignored.
  void OnZOLMMessage(uint16_t type, uint32_t argument, const char* data, size_t length) override;

  size_t GetSize() const { return m_items.size(); }

 private:
  CZOLMSinkList<IZOLMConfigurationSink> m_sinks;
  std::unordered_map<CYMString, CYMString, CYMStringHash> m_items;
};

}  // namespace zolm
