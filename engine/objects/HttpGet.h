// The synchronous fetch of "http-get": the calling engine thread hands one
// plain HTTP request to the process-wide fetch thread and waits at most two
// seconds for its answer, which the network thread delivers.
//
//   CHttpGet fetch;
//   fetch.GetClient().SetRestfulInfo(user, password);
//   fetch.Get(url, method, body, answer, status);   // status 0: no answer
//
// Three threads share a fetch: the caller, the fetch thread (which starts
// the request and receives the connection's callbacks) and the network
// thread (which runs the completion). The answer and the wait live in a
// state they hold by counted reference: a completion that comes after the
// caller stopped waiting finds no wait object and changes nothing, and
// signalling the wait is serialised with its end. The connection's client
// is destroyed on the fetch thread, where its callbacks run.
#pragma once

#include <functional>
#include <memory>

#include "hwire/YMChannelHttpInterface.h"
#include "moxbase/moxbase.h"

namespace markvm {

// The sink of one request's connection, used on the fetch thread. Only
// urls that hold "http://" and no "https://" are fetched.
class CHttpClient : public hwire::IYMChannelSink, public tlayer::IYMTransportSink {
 public:
  typedef std::function<void(const CYMString& answer, long status)> Completion;

  CHttpClient() = default;
  ~CHttpClient() override;
  CHttpClient(const CHttpClient&) = delete;
  CHttpClient& operator=(const CHttpClient&) = delete;

  // Starts one request; the completion gets the first answer's body and
  // status, from the network thread. Nothing is reported when no request
  // starts or no answer comes.
  void StartClient(const CYMString& url, const CYMString& method, const CYMString& body, Completion completion);
  // Basic credentials for the next StartClient, sent when both are given.
  void SetRestfulInfo(const CYMString& user, const CYMString& password);
  void Close() {}

 private:
  void DropChannel();

  // hwire::IYMChannelSink
  void OnConnect(long result, hwire::IYMChannelHttpClient* channel) override;
  // tlayer::IYMTransportSink
  void OnReceive(CYMMessageBlock& data, tlayer::IYMTransport* transport,
                 tlayer::CYMTransportParameter* parameter = nullptr) override;
  void OnSend(tlayer::IYMTransport* transport, tlayer::CYMTransportParameter* parameter = nullptr) override;
  void OnDisconnect(long reason, tlayer::IYMTransport* transport) override;

  CYMAutoPtr<hwire::IYMHttpConnector> m_connector;
  CYMString m_answer;
  CYMString m_user;
  CYMString m_password;
  CYMString m_method;
  CYMString m_body;
  Completion m_completion;
  CYMAutoPtr<hwire::IYMChannelHttpClient> m_channel;
};

// Carries one answer to the completion on the network thread.
class CRestfulRcvEvent : public moxbase::IYMEvent {
 public:
  CRestfulRcvEvent(const CYMString& answer, long status, const CHttpClient::Completion& completion)
      : m_answer(answer), m_status(status), m_completion(completion) {}
  int OnEventFire() override;

 private:
  CYMString m_answer;
  long m_status;
  CHttpClient::Completion m_completion;
};

// One fetch, made for one Get on the caller's thread.
class CHttpGet : public moxbase::IYMEvent {
 public:
  CHttpGet();
  ~CHttpGet() override;
  CHttpGet(const CHttpGet&) = delete;
  CHttpGet& operator=(const CHttpGet&) = delete;

  // Sends the request and waits at most two seconds: then `answer` and
  // `status` hold what arrived (status 0 and an empty answer for nothing).
  // CYM_OK; CYM_ERROR_FAILURE when the fetch thread or the wait object
  // cannot be made (nothing is sent).
  int Get(const CYMString& url, const CYMString& method, const CYMString& body, CYMString& answer, long& status);
  // The connection's client, for its credentials before Get.
  CHttpClient& GetClient() { return *m_client; }

  // The fetch thread: starts the request.
  int OnEventFire() override;
  // The fetch is its caller's, not the queue's.
  void OnDestorySelf() override {}

  // The fetch thread of the process, made by the first Get and never
  // destroyed.
  static moxbase::CYMThread* m_pThreadAPI;

 private:
  struct SState;
  static moxbase::CYMThread* FetchThread();

  CYMString m_url;
  CYMString m_method;
  CYMString m_body;
  std::shared_ptr<SState> m_state;
  // Heap-held so that it can go to the fetch thread to be destroyed.
  CHttpClient* m_client;
};

}  // namespace markvm
