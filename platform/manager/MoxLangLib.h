// The script-application library of a process: the node's service runs
// moxlang script applications (bundles) in its own engine for the process,
// which starts and stops them, posts events into them, adds include paths
// and receives the events that their scripts send to names it registered.
// Argument 0 on every message; binary bodies, integers big-endian (a u64 as
// its high, then its low 32 bits):
//
//   parameter list  u32 P, then P times: u32 K, u32 V, K name bytes, V value bytes
//   CreateMoxLangAPP   157  u32 N, page name, parameter list
//   DestroyMoxLangAPP  158  u64 session id
//   RegistEvent        154  the event name, raw
//   PostEvent          155  u64 session, u64 object, u32 N, name, parameter list,
//                           u32 D, D data bytes
//   AddIncludePath     160  the path, raw
//
// Each returns the send's result; CreateMoxLangAPP and PostEvent
// kZOLMFeatureRefused when the body cannot be had. The service answers a
// create with 159 (u64 session id, all ones for a refusal, u32 N, the page
// as sent) and passes the scripts' calls of a registered name as 156 (the
// layout of 155). Both reach every sink in list order; a 159 under 12 bytes,
// a 156 under 28 and one whose declared lengths pass its end are dropped.
//
// Threads: requests may come from any thread (each builds its own body);
// sinks are called on the manager's thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "ZOLMFeatureLib.h"
#include "markvm/XmlParams.h"
#include "moxbase/moxbase.h"

namespace zolm {

using markvm::XMLParams;

class IZOLMMoxLangSink {
 public:
  // 159: the service's session id for the script `name` (all ones: refused).
  virtual void OnCreateMoxLangAPP(uint64_t sessionid, const CYMString& name) = 0;
  // 156: an event a script sent to a name this process registered. The
  // parameters and the data are valid during the call only.
  virtual void OnPostEvent(uint64_t sessionid, uint64_t objectid, const CYMString& name, XMLParams& params,
                           CYMMessageBlock& data) = 0;

 protected:
  ~IZOLMMoxLangSink() = default;
};

class IZOLMMoxLang {
 public:
  virtual int AddSink(IZOLMMoxLangSink* sink) = 0;
  virtual int RemoveSink(IZOLMMoxLangSink* sink) = 0;
  virtual int CreateMoxLangAPP(const CYMString& name, XMLParams& params) = 0;
  virtual int DestroyMoxLangAPP(uint64_t sessionid) = 0;
  virtual int RegistEvent(const CYMString& name) = 0;
  virtual int PostEvent(uint64_t sessionid, uint64_t objectid, const CYMString& name, XMLParams& params,
                        CYMMessageBlock& data) = 0;
  virtual int AddIncludePath(const CYMString& path) = 0;
  virtual ~IZOLMMoxLang() = default;
  virtual void OnZOLMMessage(uint16_t type, uint32_t argument, const char* data, size_t length) = 0;
};

// The family's bodies, for the library and for the service's bridge.
class CZOLMMoxLangCodec {
 public:
  // An event as read from a body; `data` points into that body.
  struct Event {
    uint64_t session = 0;
    uint64_t object = 0;
    CYMString name;
    XMLParams params;
    const char* data = nullptr;
    size_t dataLength = 0;
  };

  // Reads a body front to back; a read that would pass its end fails and
  // so does every later one.
  class CReader {
   public:
    CReader(const char* data, size_t length) : m_data(data), m_length(data ? length : 0) {}
    bool GetU32(uint32_t& out);
    bool GetU64(uint64_t& out);
    // `n` bytes in place.
    bool GetBytes(size_t n, const char*& out);
    // A u32 length and that many bytes.
    bool GetText(CYMString& out);
    // A parameter list, each pair added in order (a repeated name takes the
    // later value).
    bool GetParams(XMLParams& out);
    bool Ok() const { return m_ok; }

   private:
    const char* m_data;
    size_t m_length;
    size_t m_pos = 0;
    bool m_ok = true;
  };

  // The list's size in bytes (one visit); false when an entry's length does
  // not fit its u32 field.
  static bool ParamsSize(const XMLParams& params, size_t& size);
  // Writes the list (a second visit, the same order); returns past its end.
  static char* PutParams(char* out, const XMLParams& params);
  // A body of exactly `size` bytes, zero-filled; null when it cannot be had.
  static std::unique_ptr<char[]> NewBody(size_t size);
  // A 155 / 156 body with a copy of the whole data chain; null when it
  // cannot be had (or a length does not fit its field).
  static std::unique_ptr<char[]> BuildEvent(uint64_t session, uint64_t object, const CYMString& name,
                                            const XMLParams& params, const CYMMessageBlock& data, size_t& size);
  // False for fewer than 28 bytes or a length that passes the end.
  static bool ReadEvent(const char* body, size_t length, Event& out);
};

class CMoxLangLib : public IZOLMMoxLang, public CZOLMFeatureLib {
 public:
  explicit CMoxLangLib(CZOLMManager* manager) : CZOLMFeatureLib(manager) {}
  ~CMoxLangLib() override = default;

  int AddSink(IZOLMMoxLangSink* sink) override { return m_sinks.AddSink(sink); }
  int RemoveSink(IZOLMMoxLangSink* sink) override { return m_sinks.RemoveSink(sink); }
  int CreateMoxLangAPP(const CYMString& name, XMLParams& params) override;
  int DestroyMoxLangAPP(uint64_t sessionid) override;
  int RegistEvent(const CYMString& name) override;
  int PostEvent(uint64_t sessionid, uint64_t objectid, const CYMString& name, XMLParams& params,
                CYMMessageBlock& data) override;
  int AddIncludePath(const CYMString& path) override;
  void OnZOLMMessage(uint16_t type, uint32_t argument, const char* data, size_t length) override;

 private:
  CZOLMSinkList<IZOLMMoxLangSink> m_sinks;
};

}  // namespace zolm
