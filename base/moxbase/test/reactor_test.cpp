/*
 * Tests the reactor on real sockets, with level and with edge triggering. The fixture runs a
 * reactor on a thread of its own; the test thread registers handlers there through RunOn, causes
 * socket events and polls the counters of a CRecorder with WaitUntil. Handlers live on the test's
 * stack, so the reactor must have let go of them before the test returns. Where nothing more may
 * happen there is no event to wait for, so a short sleep comes before the check.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <cerrno>

#include "moxbase/moxbase.h"
#include "testsupport.h"

using zolm_test::RunOn;
using zolm_test::WaitUntil;

namespace {

// Drains its socket like the transports do: 0 after end of file, -1 with
// errno kept after a failed read (would-block included).
class CRecorder : public IYMEventHandler {
 public:
  explicit CRecorder(int fd) : m_fd(fd) {}
  int GetHandle() const override { return m_fd; }
  // Reads until recv gives 0 or an error. Edge triggering reports arrived data once, so stopping
  // early could strand bytes; the socket must be non-blocking, or the last recv would hold up the
  // reactor thread.
  int OnInput(int) override {
    ++m_inputs;
    char buf[4096];
    for (;;) {
      ssize_t n = recv(m_fd, buf, sizeof(buf), 0);
      if (n > 0) {
        m_bytes += static_cast<int>(n);
        continue;
      }
      if (n == 0) return 0;
      // Would-block and a broken connection both end here, so errno must stay as recv set it to
      // tell them apart.
      return -1;
    }
  }
  int OnOutput(int) override {
    ++m_outputs;
    // A socket with free send space stays writable, so with level triggering the interest would
    // fire again and again unless dropped.
    if (m_removeWriteOnOutput) m_reactor->RemoveHandler(this, WRITE_MASK);
    return 0;
  }
  int OnClose(int, long mask) override {
    ++m_closes;
    m_closeMask = mask;
    return 0;
  }
  int m_fd;
  // Set by Register, and needed by callbacks that change their own registration.
  IYMReactor* m_reactor = nullptr;
  bool m_removeWriteOnOutput = true;
  // Atomic because the reactor thread counts while the test thread polls.
  std::atomic<int> m_inputs{0}, m_outputs{0}, m_closes{0}, m_bytes{0};
  // Written after m_closes is raised, so seeing the count is not enough: a RunOn must come between
  // the close and a read of this field.
  long m_closeMask = 0;
};

// The parameter selects the reactor kind, 4 for level and 2 for edge triggering. A test gets a new
// reactor thread, which TearDown destroys.
class ReactorTest : public ::testing::TestWithParam<long> {
 protected:
  void SetUp() override {
    auto* tm = CYMThreadManager::Instance();
    tm->Init();
    ASSERT_EQ(0, tm->CreateReactorThread(tm->AllocThreadType(), GetParam(), m_thread));
    ASSERT_EQ(0, m_thread->Start());
    m_reactor = m_thread->GetReactor();
  }
  // Runs after the test body, when its local handlers are gone, so none of them may still be
  // registered.
  void TearDown() override { CYMThreadManager::Instance()->DestroyThread(m_thread); }

  // Registers on the reactor thread, so no callback runs at the same time. m_reactor is set first,
  // because a callback may follow at once.
  int Register(CRecorder& h, long mask) {
    h.m_reactor = m_reactor;
    return RunOn(m_thread, [&] { return m_reactor->RegisterHandler(&h, mask); });
  }
  void Remove(CRecorder& h) {
    RunOn(m_thread, [&] { return m_reactor->RemoveHandler(&h); });
  }
  CYMThread* m_thread = nullptr;
  IYMReactor* m_reactor = nullptr;
};

void NonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

}  // namespace

TEST_P(ReactorTest, EndOfFileGivesExactlyOneCloseAfterTheData) {
  int sv[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
  NonBlocking(sv[0]);
  CRecorder h(sv[0]);
  EXPECT_EQ(0, Register(h, IYMEventHandler::READ_MASK));
  EXPECT_EQ(CYM_ERROR_FOUND, Register(h, IYMEventHandler::READ_MASK));  // merged, counted as success

  ASSERT_EQ(5, write(sv[1], "hello", 5));
  EXPECT_TRUE(WaitUntil([&] { return h.m_bytes == 5; }));
  // Would-block after the read is no close.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(0, h.m_closes.load());

  // The data and the end of file may arrive in one event or in two. Either way the bytes must be
  // read before the close, giving 5 + 3 = 8.
  ASSERT_EQ(3, write(sv[1], "bye", 3));
  close(sv[1]);
  EXPECT_TRUE(WaitUntil([&] { return h.m_closes == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(1, h.m_closes.load());
  EXPECT_EQ(8, h.m_bytes.load());
  // Already forgotten by the reactor.
  EXPECT_EQ(CYM_ERROR_NOT_FOUND, RunOn(m_thread, [&] { return m_reactor->RemoveHandler(&h); }));
  EXPECT_EQ(IYMEventHandler::CLOSE_MASK, h.m_closeMask);  // read after the reactor thread let go
  close(sv[0]);
}

TEST_P(ReactorTest, ResetByPeerIsAClose) {
  // TCP is used because Unix sockets have no RST. Port 0 lets the kernel choose, and getsockname
  // reads the choice back for connect.
  int lfd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)));
  socklen_t len = sizeof(addr);
  getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len);
  listen(lfd, 4);
  int cfd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(0, connect(cfd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)));
  int sfd = accept(lfd, nullptr, nullptr);
  NonBlocking(sfd);
  CRecorder h(sfd);
  Register(h, IYMEventHandler::READ_MASK);
  // Linger with a time of 0 makes close send a reset instead of a normal end, so the peer's recv
  // fails rather than returning 0.
  struct linger lg = {1, 0};
  setsockopt(cfd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
  close(cfd);  // sends RST
  EXPECT_TRUE(WaitUntil([&] { return h.m_closes == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(1, h.m_closes.load());
  close(sfd);
  close(lfd);
}

TEST_P(ReactorTest, DatagramErrorIsNeverAClose) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  NonBlocking(fd);
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  zolm_test::LoopbackPort held(true);
  addr.sin_port = htons(held.Free());  // nobody listens: ICMP unreachable
  // Connecting a UDP socket makes the kernel report the ICMP answer on it as an error.
  ASSERT_EQ(0, connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)));
  CRecorder h(fd);
  Register(h, IYMEventHandler::READ_MASK);
  send(fd, "x", 1, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The error concerns one datagram and the socket stays usable, so the handler must be kept.
  EXPECT_EQ(0, h.m_closes.load());
  Remove(h);
  close(fd);
}

TEST_P(ReactorTest, HandlerRemovedInsideACallbackGetsNothingMore) {
  int sv[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
  NonBlocking(sv[0]);
  // Returning 0 normally means end of file and leads to OnClose. This handler has removed itself
  // by then, so no close may follow.
  struct CRemover : CRecorder {
    using CRecorder::CRecorder;
    int OnInput(int fd) override {
      CRecorder::OnInput(fd);
      m_reactor->RemoveHandler(this);
      return 0;
    }
  } h(sv[0]);
  // Keeps the write interest on, so the removal has to end output as well as input.
  h.m_removeWriteOnOutput = false;
  Register(h, IYMEventHandler::READ_MASK | IYMEventHandler::WRITE_MASK);
  write(sv[1], "a", 1);
  close(sv[1]);  // input and hang-up in one event
  EXPECT_TRUE(WaitUntil([&] { return h.m_inputs >= 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(1, h.m_inputs.load());
  EXPECT_EQ(0, h.m_closes.load());
  RunOn(m_thread, [] { return 0; });  // OnInput has returned: its socket may go
  close(sv[0]);
}

TEST_P(ReactorTest, NotifyDeliversOutputAndCloseOnTheNextPass) {
  int sv[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
  NonBlocking(sv[0]);
  CRecorder h(sv[0]);
  Register(h, IYMEventHandler::READ_MASK);
  int outputsDuringCall = -1;
  RunOn(m_thread, [&] {
    // Only READ_MASK is registered, so OnOutput can come from this notification alone.
    m_reactor->NotifyHandler(&h, IYMEventHandler::WRITE_MASK);
    // Read on the reactor thread straight after the call, so a callback made from inside
    // NotifyHandler would show up as 1.
    outputsDuringCall = h.m_outputs;
    return 0;
  });
  EXPECT_EQ(0, outputsDuringCall);
  EXPECT_TRUE(WaitUntil([&] { return h.m_outputs == 1; }));
  RunOn(m_thread, [&] { return m_reactor->NotifyHandler(&h, IYMEventHandler::CLOSE_MASK); });
  EXPECT_TRUE(WaitUntil([&] { return h.m_closes == 1; }));
  close(sv[0]);
  close(sv[1]);
}

TEST_P(ReactorTest, ConnectReadinessTellsSuccessRefusalAndAStuckConnect) {
  // Refused: nobody listens on the port.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  zolm_test::LoopbackPort closed;  // bound, never listening
  addr.sin_port = htons(closed.Port());
  // The socket is non-blocking, so the outcome is left for the reactor to report.
  connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  CRecorder refused(fd);
  Register(refused, IYMEventHandler::CONNECT_MASK);
  EXPECT_TRUE(WaitUntil([&] { return refused.m_closes == 1; }));
  // A failed connect makes the socket writable too, so writability alone must not count as
  // success.
  EXPECT_EQ(0, refused.m_outputs.load());
  close(fd);

  // Accepted: one OnOutput, then the connect interest is gone.
  int lfd = socket(AF_INET, SOCK_STREAM, 0);
  // addr still holds the refused port; 0 asks for a new one.
  addr.sin_port = 0;
  bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len);
  listen(lfd, 4);
  int cfd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  connect(cfd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  CRecorder ok(cfd);
  Register(ok, IYMEventHandler::CONNECT_MASK);
  EXPECT_TRUE(WaitUntil([&] { return ok.m_outputs == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // A connected socket stays writable, so with level triggering a second call would come if the
  // connect interest were kept.
  EXPECT_EQ(1, ok.m_outputs.load());
  EXPECT_EQ(0, ok.m_closes.load());
  Remove(ok);
  close(cfd);
  close(lfd);

  // A local connect to a full backlog answers EAGAIN and never completes:
  // neither a close nor a false "connected".
  zolm_test::TempDir dir;
  std::string path = dir.path() + "/s";
  int ufd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un un = {};
  un.sun_family = AF_UNIX;
  strncpy(un.sun_path, path.c_str(), sizeof(un.sun_path) - 1);
  ASSERT_EQ(0, bind(ufd, reinterpret_cast<sockaddr*>(&un), sizeof(un)));
  listen(ufd, 0);
  std::vector<int> fillers;
  int stuck = -1;
  // Even a backlog of 0 admits some connections, so clients are added until one gets EAGAIN. Those
  // that got in stay open in fillers to keep the queue full.
  for (int i = 0; i < 16 && stuck < 0; ++i) {
    int c = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (connect(c, reinterpret_cast<sockaddr*>(&un), sizeof(un)) != 0 && errno == EAGAIN) {
      stuck = c;
    } else {
      fillers.push_back(c);
    }
  }
  ASSERT_GE(stuck, 0);
  CRecorder parked(stuck);
  Register(parked, IYMEventHandler::CONNECT_MASK);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // On Linux such an unconnected socket polls as both writable and hung up, so the event bits
  // alone would suggest either answer.
  EXPECT_EQ(0, parked.m_outputs.load());
  EXPECT_EQ(0, parked.m_closes.load());
  // 0 shows that the handler was still registered; a forgotten one gives CYM_ERROR_NOT_FOUND.
  EXPECT_EQ(0, RunOn(m_thread, [&] { return m_reactor->RemoveHandler(&parked); }));
  close(stuck);
  for (int c : fillers) close(c);
  close(ufd);
}

// Also covers the TEST_P further down, since gtest combines tests and values when the program
// starts.
INSTANTIATE_TEST_SUITE_P(Kinds, ReactorTest, ::testing::Values(4L, 2L),
                         [](const ::testing::TestParamInfo<long>& info) {
                           return info.param == 4 ? std::string("Level") : std::string("Edge");
                         });

// A handler that closes its descriptor inside OnInput while a hang-up is
// pending, after which a new socket takes the same number and another
// handler registers it: the old handler hears nothing more and the new one
// gets only its own socket's events.
TEST_P(ReactorTest, ANumberClosedInACallbackAndTakenAgainReachesOnlyTheNewHandler) {
  int old[2], fresh[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, old));
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fresh));
  NonBlocking(old[0]);
  NonBlocking(fresh[0]);
  // The value stays the same throughout, but after the dup2 below it names the other socket.
  const int number = old[0];
  CRecorder next(number);
  struct CCloser : CRecorder {
    using CRecorder::CRecorder;
    int OnInput(int fd) override {
      CRecorder::OnInput(fd);
      close(m_fd);
      // The number is taken again at once, by another socket.
      EXPECT_EQ(m_number, dup2(m_fresh, m_number));
      // m_number now refers to the same socket, so closing this descriptor does not end the
      // connection.
      close(m_fresh);
      m_next->m_reactor = m_reactor;
      // CYM_OK, not CYM_ERROR_FOUND, shows that this counts as a new registration, although the
      // reactor has not been told that the old socket is gone.
      EXPECT_EQ(CYM_OK, m_reactor->RegisterHandler(m_next, IYMEventHandler::READ_MASK));
      return 0;
    }
    int m_number = -1;
    int m_fresh = -1;
    CRecorder* m_next = nullptr;
  } closer(number);
  closer.m_number = number;
  closer.m_fresh = fresh[0];
  closer.m_next = &next;
  Register(closer, IYMEventHandler::READ_MASK);
  ASSERT_EQ(1, write(old[1], "a", 1));
  close(old[1]);  // data and hang-up in one event
  ASSERT_TRUE(WaitUntil([&] { return closer.m_inputs == 1; }));
  // Sent after the old handler has run, so these two bytes can only belong to next.
  ASSERT_EQ(2, write(fresh[1], "bc", 2));
  ASSERT_TRUE(WaitUntil([&] { return next.m_bytes == 2; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(0, closer.m_closes.load());
  EXPECT_EQ(1, closer.m_inputs.load());
  EXPECT_EQ(0, next.m_closes.load());  // the old socket's hang-up is not the new one's
  close(fresh[1]);
  EXPECT_TRUE(WaitUntil([&] { return next.m_closes == 1; }));
  // The close has already dropped next. The call still passes through the reactor thread, so
  // OnClose has returned before the descriptor is closed and next goes out of scope.
  Remove(next);
  close(number);
}
