// The readiness reactor of a framework thread (epoll).
#pragma once

#include "YMTimer.h"

namespace moxbase {

class IYMEventHandler {
 public:
  enum {
    NULL_MASK = 0,
    ACCEPT_MASK = 1,
    CONNECT_MASK = 2,
    READ_MASK = 4,
    WRITE_MASK = 8,
    EXCEPT_MASK = 16,
    ALL_EVENTS_MASK = ACCEPT_MASK | CONNECT_MASK | READ_MASK | WRITE_MASK | EXCEPT_MASK,
    CLOSE_MASK = 128,
  };

  virtual int GetHandle() const = 0;
  // Input handlers return 0 after an end-of-file read and -1 with errno kept
  // after a failed read (would-block included).
  virtual int OnInput(int fd) = 0;
  virtual int OnOutput(int fd) = 0;
  virtual int OnException(int fd) { (void)fd; return 0; }
  // Called once when a stream reports the peer's close or an error; the
  // handle is no longer registered.
  virtual int OnClose(int fd, long mask) = 0;

 protected:
  virtual ~IYMEventHandler() = default;
};

// A handler for objects that watch one or two events: every event it does
// not override is taken and ignored.
class CYMEventHandlerIgnoring : public IYMEventHandler {
 public:
  int OnInput(int fd) override {
    (void)fd;
    return 0;
  }
  int OnOutput(int fd) override {
    (void)fd;
    return 0;
  }
  int OnClose(int fd, long mask) override {
    (void)fd;
    (void)mask;
    return 0;
  }

 protected:
  ~CYMEventHandlerIgnoring() override = default;
};

class IYMReactor {
 public:
  enum ReactorType {
    REACTOR_EPOLL_EDGE = 2,   // edge-triggered
    REACTOR_EPOLL_LEVEL = 4,  // level-triggered (network thread)
    REACTOR_COMPLETION = 32,  // never built on this platform
    REACTOR_EPOLL_LEVEL_ALT = 256,
  };

  // 0, or CYM_ERROR_FOUND when the handle was already registered (masks merged).
  virtual int RegisterHandler(IYMEventHandler* handler, long mask) = 0;
  // Clears mask bits; with none left the handle is forgotten. No OnClose.
  virtual int RemoveHandler(IYMEventHandler* handler, long mask = IYMEventHandler::ALL_EVENTS_MASK) = 0;
  // WRITE: OnOutput on the next pass; CLOSE: the handle is removed and
  // OnClose called on the next pass.
  virtual int NotifyHandler(IYMEventHandler* handler, long mask) = 0;
  // Returns a timer id (> 0), or -1 on failure.
  virtual long ScheduleTimer(IYMTimerHandler* handler, void* arg, const CYMTimeValue& delay,
                             const CYMTimeValue& interval = CYMTimeValue::s_zero) = 0;
  virtual int CancelTimer(IYMTimerHandler* handler) = 0;
  virtual int CancelTimer(long timerId) = 0;
  virtual long GetReactorType() const = 0;

 protected:
  virtual ~IYMReactor() = default;
};

}  // namespace moxbase
