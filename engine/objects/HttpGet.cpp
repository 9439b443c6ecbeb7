/*
 * Runs a blocking fetch as a relay between threads. Get stores the request, hands itself as an
 * event to a shared fetch thread and waits; OnEventFire there starts the client, whose OnConnect
 * sends the request and whose OnReceive takes the answer. That answer travels in an event to the
 * network thread, where the completion fills the shared state and signals the waiting caller. One
 * mutex guards the creation of the fetch thread, and each fetch has its own for the answer and the
 * wait pointer.
 */
#include "objects/HttpGet.h"

#include <mutex>

#include "hwire/YMHttpManager.h"

namespace markvm {

namespace {

// The longest a caller waits for an answer.
const long kWaitSeconds = 2;

// A function-local static is built at its first use, so the lock is ready even when static
// initialisation elsewhere calls in. It guards m_pThreadAPI.
std::mutex& FetchThreadMutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

// ------------------------------------------------------------------ client

CHttpClient::~CHttpClient() {
  DropChannel();
  if (m_connector) {
    CYMAutoPtr<hwire::IYMHttpConnector> connector(std::move(m_connector));
    connector->Cancel();
  }
}

void CHttpClient::SetRestfulInfo(const CYMString& user, const CYMString& password) {
  m_user = user;
  m_password = password;
}

void CHttpClient::StartClient(const CYMString& url, const CYMString& method, const CYMString& body,
                              Completion completion) {
  // The previous request's channel goes before its method, body and completion are overwritten,
  // because OnConnect and OnReceive read these members.
  DropChannel();
  m_method = method;
  m_body = body;
  m_completion = std::move(completion);
  if (url.find("https://") != CYMString::npos) {
    CYM_TRACE(1, "CHttpClient::StartClient, https is not fetched this=" << this);
    return;
  }
  if (url.find("http://") != CYMString::npos) {
    m_connector.Reset();
    hwire::IYMHttpConnector* connector = nullptr;
    if (hwire::IYMHttpManager::Instance()->CreateHttpConnector(connector) == CYM_OK && connector) {
      // The member takes its own reference before the factory's is given back; the other way round
      // the connector could be gone before it is held.
      m_connector = connector;
      connector->ReleaseReference();
    }
  }
  if (!m_connector) {
    CYM_TRACE(1, "CHttpClient::StartClient, no plain http url, nothing sent this=" << this);
    return;
  }
  if (!m_user.empty() && !m_password.empty()) m_connector->BasicAuthenInfo(m_user, m_password);
  // Success only means that opening has begun; the channel arrives in OnConnect. A failure is
  // traced without running the completion, so a caller in Get waits out its time.
  const int rv = m_connector->AsyncOpen(url, this, nullptr);
  if (rv != CYM_OK) CYM_TRACE(1, "CHttpClient::StartClient, open failed rv=" << rv << " this=" << this);
}

// The reference moves to a local before Disconnect, so a nested OnDisconnect finds no channel and
// ends at the first test.
void CHttpClient::DropChannel() {
  if (!m_channel) return;
  CYMAutoPtr<hwire::IYMChannelHttpClient> channel(std::move(m_channel));
  channel->Disconnect(0);
}

void CHttpClient::OnConnect(long result, hwire::IYMChannelHttpClient* channel) {
  if (!channel) return;
  DropChannel();
  m_channel = channel;
  if (result != CYM_OK) return;
  m_channel->OpenWithSink(this);
  m_channel->SetRequestMethod(m_method);
  // The block borrows the bytes of m_body, and DONT_DELETE leaves them to the string.
  CYMMessageBlock block(m_body.size(), m_body.data(), CYMMessageBlock::DONT_DELETE, m_body.size());
  m_channel->SendData(block, nullptr);
}

void CHttpClient::OnReceive(CYMMessageBlock& data, tlayer::IYMTransport*, tlayer::CYMTransportParameter*) {
  m_answer = data.FlattenChained();
  long status = 0;
  if (m_channel) m_channel->GetResponseStatus(status);
  moxbase::CYMThread* network = CYMThreadManager::Instance()->GetThread(moxbase::CYM_THREAD_NETWORK);
  moxbase::IYMEventQueue* queue = network ? network->GetEventQueue() : nullptr;
  // The event keeps its own copies of answer, status and completion, so it does not need this
  // client when it fires.
  CRestfulRcvEvent* event = new (std::nothrow) CRestfulRcvEvent(m_answer, status, m_completion);
  if (queue && event) {
    queue->PostEvent(event);
  } else {
    delete event;
    CYM_TRACE(0, "CHttpClient::OnReceive, no network thread, answer dropped status=" << status);
  }
  DropChannel();
}

void CHttpClient::OnSend(tlayer::IYMTransport*, tlayer::CYMTransportParameter*) {}

void CHttpClient::OnDisconnect(long, tlayer::IYMTransport*) { DropChannel(); }

int CRestfulRcvEvent::OnEventFire() {
  // Calling an empty std::function would throw, hence the test.
  if (m_completion) m_completion(m_answer, m_status);
  return CYM_OK;
}

// ------------------------------------------------------------------ fetch

// What the caller and the completion share. The wait object is set only
// while the caller waits; under the lock a completion stores its answer
// and signals, so it never reaches a wait object that is gone.
struct CHttpGet::SState {
  std::mutex mutex;
  moxbase::CYMEventThread* wait = nullptr;
  CYMString answer;
  long status = 0;
};

moxbase::CYMThread* CHttpGet::m_pThreadAPI = nullptr;

CHttpGet::CHttpGet() : m_state(std::make_shared<SState>()), m_client(new CHttpClient) {}

CHttpGet::~CHttpGet() {
  // The client's callbacks run on the fetch thread: it is destroyed there.
  moxbase::CYMThread* thread = nullptr;
  {
    std::lock_guard<std::mutex> lock(FetchThreadMutex());
    thread = m_pThreadAPI;
  }
  moxbase::IYMEventQueue* queue = thread ? thread->GetEventQueue() : nullptr;
  if (queue && !thread->IsCurrentThread()) {
    queue->PostEvent(new (std::nothrow) moxbase::CYMEventDeleteT<CHttpClient>(m_client));
  } else {
    delete m_client;
  }
}

// The lock is held through creation, so two first callers cannot make two threads. The pointer is
// stored only after Start succeeds; after a failure the next Get tries again.
moxbase::CYMThread* CHttpGet::FetchThread() {
  std::lock_guard<std::mutex> lock(FetchThreadMutex());
  if (m_pThreadAPI) return m_pThreadAPI;
  CYMThreadManager* manager = CYMThreadManager::Instance();
  const long type = manager->AllocThreadType();
  if (type < 0) return nullptr;
  moxbase::CYMThread* thread = nullptr;
  if (manager->CreateReactorThread(type, manager->GetDefaultReactorType(), thread) != CYM_OK || !thread) {
    return nullptr;
  }
  if (thread->Start() != CYM_OK) {
    manager->DestroyThread(thread);
    return nullptr;
  }
  m_pThreadAPI = thread;
  return thread;
}

int CHttpGet::Get(const CYMString& url, const CYMString& method, const CYMString& body, CYMString& answer,
                  long& status) {
  m_url = url;
  m_method = method;
  m_body = body;
  moxbase::CYMThread* thread = FetchThread();
  moxbase::IYMEventQueue* queue = thread ? thread->GetEventQueue() : nullptr;
  if (!queue) return CYM_ERROR_FAILURE;
  std::unique_ptr<moxbase::CYMEventThread> wait(new (std::nothrow) moxbase::CYMEventThread);
  if (!wait) return CYM_ERROR_FAILURE;
  {
    // The wait must be in place before the event is sent: a completion that finds none drops its
    // answer.
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->wait = wait.get();
  }
  // Returns once the fetch thread has started the request; a stopped
  // thread starts none, and nothing can answer.
  if (queue->SendEvent(this) == CYM_OK) wait->Wait(moxbase::CYMTimeValue(kWaitSeconds, 0));
  {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->wait = nullptr;
    answer = m_state->answer;
    status = m_state->status;
  }
  // A timeout ends here too, so callers must look at the status, not at this result.
  return CYM_OK;
}

int CHttpGet::OnEventFire() {
  std::shared_ptr<SState> state = m_state;
  // The lambda captures the state and not this, since it may run after the fetch object is gone.
  m_client->StartClient(m_url, m_method, m_body, [state](const CYMString& answer, long status) {
    std::lock_guard<std::mutex> lock(state->mutex);
    if (!state->wait) return;  // the caller stopped waiting
    state->answer = answer;
    state->status = status;
    state->wait->Signal();
  });
  return CYM_OK;
}

}  // namespace markvm
