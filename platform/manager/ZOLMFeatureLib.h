// What every feature client library of the process-side manager shares
// (system database, configuration store, NETCONF, syslog, web client,
// script applications). A feature library turns an application's calls into
// messages of the process-service link and the service's messages of its
// family into callbacks of the application.
//
// How a library is built on this header:
//
//  - An interface of its own (pure virtual, the library its only
//    implementation) with the application-facing operations and, last,
//    OnZOLMMessage. IZOLMProcess hands it out through one accessor.
//  - The library derives from CZOLMFeatureLib, is held by value in
//    CZOLMManager, constructed with the manager and living as long as it.
//    It has no connect or open state: whether the link is up is the
//    manager's matter (a send over a closed link fails with its code).
//  - OnZOLMMessage(type, argument, data, length): the dispatcher's call for
//    each message of the family (ZOLMManagerDispatch.cpp names the types).
//    `data` is the body after the 12-byte header and `length` its size,
//    null and 0 without one; the dispatcher has checked that `length`
//    bytes are there. A type the library does not handle is ignored.
//  - Every operation that sends returns the result of Send (the manager's
//    SendZOLMMessage: CYM_OK when handed to the link, else the link's
//    code), unless the library documents otherwise.
//  - A library that reports through sinks keeps a CZOLMSinkList: the
//    application's objects, neither owned nor counted.
//  - Bodies: JSON bodies are one object in the styled form, sent without a
//    terminating zero (SendJson), every value a string, numbers written
//    with "%d" (JsonNumber). Received JSON is parsed with the per-thread
//    reader (ParseJsonBody): a body that does not parse, or is no object,
//    is dropped without a trace; absent keys read as "" (JsonText) and
//    numbers are read with atoi (JsonInt). Raw-text bodies carry the
//    string's bytes unterminated. Binary bodies are big-endian, unpadded.
//  - Everything runs on the manager's thread unless the library says
//    otherwise (sinks and callbacks are called there).
#pragma once

#include <json/json.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <vector>

#include "ZOLMJsonFlat.h"
#include "moxbase/moxbase.h"

namespace zolm {

class CZOLMManager;

// The refusal of the feature libraries (a sink already listed, a failed
// lookup send).
constexpr int kZOLMFeatureRefused = CYM_ERROR_FAILURE;  // 10001

// An ordered list of sinks. Add refuses a pointer already listed
// (kZOLMFeatureRefused, list unchanged); Remove drops every equal entry and
// returns CYM_OK, also for none. Notify calls the sinks in list order,
// skipping null entries, over a copy of the list: a sink may add or remove
// sinks (itself included) in its callback.
template <class Sink>
class CZOLMSinkList {
 public:
  int AddSink(Sink* sink) {
    for (Sink* s : m_sinks) {
      if (s == sink) return kZOLMFeatureRefused;
    }
    m_sinks.push_back(sink);
    return CYM_OK;
  }
  int RemoveSink(Sink* sink) {
    for (auto it = m_sinks.begin(); it != m_sinks.end();) {
      it = *it == sink ? m_sinks.erase(it) : it + 1;
    }
    return CYM_OK;
  }
  template <class F>
  void Notify(F&& call) const {
    const std::vector<Sink*> copy(m_sinks);
    for (Sink* s : copy) {
      if (s) call(s);
    }
  }
  size_t Size() const { return m_sinks.size(); }
  const std::vector<Sink*>& Sinks() const { return m_sinks; }

 private:
  std::vector<Sink*> m_sinks;
};

// A received JSON body as the libraries read it (ParseJsonBody, JsonText,
// JsonInt and the "present and not null" test), without a value tree when
// the text has the plain shape (an object of strings and nulls, the shape
// every body is sent in); any other text is read into a tree as before.
// Both give the same readings.
class CZOLMFeatureBody {
 public:
  // ParseJsonBody's answer.
  bool Parse(const char* data, size_t length);
  // Every key is a member and none of them is null.
  bool HasAll(std::initializer_list<const char*> keys) const;
  // JsonText and JsonInt.
  std::string Text(const char* key) const;
  int Int(const char* key) const { return atoi(Text(key).c_str()); }

 private:
  const utils::CZOLMJsonFlatObject* m_flat = nullptr;  // the thread's, when it took the text
  Json::Value m_tree;
};

class CZOLMFeatureLib {
 public:
  // `manager` is not owned and outlives the library.
  explicit CZOLMFeatureLib(CZOLMManager* manager) : m_manager(manager) {}
  virtual ~CZOLMFeatureLib() = default;
  CZOLMFeatureLib(const CZOLMFeatureLib&) = delete;
  CZOLMFeatureLib& operator=(const CZOLMFeatureLib&) = delete;

  CZOLMManager* GetManager() const { return m_manager; }

  // Body helpers, shared by the libraries and their tests.
  // `value` in decimal with "%d" (a signed 32-bit value).
  static std::string JsonNumber(int value);
  // The member's string; "" when absent or not a string.
  static std::string JsonText(const Json::Value& object, const char* key);
  // atoi of the member's string (0 when absent).
  static int JsonInt(const Json::Value& object, const char* key);
  // True with `out` an object when the body parses as one.
  static bool ParseJsonBody(const char* data, size_t length, Json::Value& out);
  // The styled text of `body`, without a terminating zero.
  static std::string StyledBody(const Json::Value& body);

 protected:
  // The manager's SendZOLMMessage: a byte body, a chain, a styled JSON
  // object, raw text.
  int Send(uint16_t type, uint32_t argument, const char* data, size_t length);
  int Send(uint16_t type, uint32_t argument, CYMMessageBlock& body);
  int SendJson(uint16_t type, uint32_t argument, const Json::Value& body);
  int SendText(uint16_t type, uint32_t argument, const std::string& text) {
    return Send(type, argument, text.data(), text.size());
  }

  CZOLMManager* m_manager;
};

}  // namespace zolm
