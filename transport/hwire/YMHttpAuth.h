// Authentication of client channels to HTTP proxies: the authenticators
// that turn a "Proxy-Authenticate" challenge and a user's credentials into a
// "Proxy-Authorization" value (Basic, and Digest with MD5 or MD5-sess and
// quality of protection "auth"), and the process-wide getter through which a
// worker thread asks the application for a user name and password.
#pragma once

#include "moxbase/moxbase.h"

namespace hwire {

using moxbase::CYMString;
using moxbase::DWORD;
using moxbase::IYMObserver;

class IYMChannelHttpClient;

// Authenticators are made without a reference: whoever keeps one takes a
// reference and releases it. Single-thread objects of the channel's thread.
class BQmHttpAuthenticator : public moxbase::CYMReferenceControlT<moxbase::CYMMutexNullSingleThread> {
 public:
  ~BQmHttpAuthenticator() override = default;

  // The header value, or an empty text when the scheme's preconditions fail
  // or no step is left.
  virtual CYMString GenerateCredentials(IYMChannelHttpClient* client, const char* challenge, const char* user,
                                        const char* password) = 0;
  virtual bool AreCredentialsReusable() = 0;
  virtual bool HaveAuthenticateComplete() = 0;
  virtual bool AllowFirstTryWithoutUserName() = 0;
  virtual const char* GetAuthenticateScheme() = 0;
  virtual unsigned long long GetAuthStep() = 0;

  // The text before the first space (the whole text without one).
  static CYMString GetSchemeFromChallenge(const CYMString& challenge);
  // A new Basic or Digest authenticator (the name compared without regard
  // to case), none for any other scheme.
  static BQmHttpAuthenticator* GetAuthenticatorFromScheme(const CYMString& scheme);
  // The 32 lower-case hexadecimal digits of 16 bytes and a terminating zero.
  static void CvtHex(const unsigned char bin[16], char hex[33]);

 protected:
  // True when the shared preconditions hold: a channel, a challenge that
  // begins with `scheme`, a non-empty user name.
  static bool CheckPreconditions(IYMChannelHttpClient* client, const char* challenge, const char* user,
                                 const char* scheme);
};

// Counts the steps of a scheme: each GenerateCredentials uses one, also when
// it produced nothing; without a step left it produces nothing.
class CYMHttpAuthSteps : public BQmHttpAuthenticator {
 public:
  explicit CYMHttpAuthSteps(unsigned long long steps) : m_qwStepsLeft(steps), m_qwSteps(steps) {}
  CYMString GenerateCredentials(IYMChannelHttpClient* client, const char* challenge, const char* user,
                                const char* password) override;
  bool HaveAuthenticateComplete() override { return m_qwStepsLeft == 0; }
  unsigned long long GetAuthStep() override { return m_qwSteps - m_qwStepsLeft; }

 protected:
  virtual CYMString do_GenerateCredentials(IYMChannelHttpClient* client, const char* challenge, const char* user,
                                           const char* password) = 0;

 private:
  unsigned long long m_qwStepsLeft;
  unsigned long long m_qwSteps;
};

class CYMHttpBasicAuth : public CYMHttpAuthSteps {
 public:
  static const char* const s_pszScheme;  // "Basic"
  CYMHttpBasicAuth() : CYMHttpAuthSteps(1) {}
  bool AreCredentialsReusable() override { return true; }
  bool AllowFirstTryWithoutUserName() override { return false; }
  const char* GetAuthenticateScheme() override { return s_pszScheme; }

 protected:
  // "Basic " and the Base64 of user ":" password.
  CYMString do_GenerateCredentials(IYMChannelHttpClient* client, const char* challenge, const char* user,
                                   const char* password) override;
};

class CYMHttpDigestAuth : public CYMHttpAuthSteps {
 public:
  static const char* const s_pszScheme;  // "Digest"
  enum : DWORD {
    ALGORITHM_PRESENT = 1,  // the challenge named an algorithm
    ALGORITHM_MD5 = 2,
    ALGORITHM_MD5_SESS = 4,
    QOP_AUTH = 1,
    QOP_AUTH_INT = 2,
  };

  CYMHttpDigestAuth() : CYMHttpAuthSteps(1) {}
  bool AreCredentialsReusable() override { return false; }
  bool AllowFirstTryWithoutUserName() override { return false; }
  const char* GetAuthenticateScheme() override { return s_pszScheme; }

  // Reads the parameters after "Digest " (values appended to the texts):
  // false for a name or value cut off by the end, or an unterminated
  // quoted value.
  static bool ParseChallenge(const char* challenge, CYMString& realm, CYMString& nonce, CYMString& opaque,
                             DWORD& algorithm, DWORD& qop);
  // The response digest of RFC 2617 (32 hexadecimal digits); `qop` empty or
  // "auth".
  static CYMString ComputeResponse(bool md5sess, const CYMString& user, const CYMString& realm,
                                   const CYMString& password, const CYMString& nonce, const CYMString& nc,
                                   const CYMString& cnonce, const CYMString& qop, const CYMString& method,
                                   const CYMString& uri);
  // 16 characters among 0-9 and a-e from the cryptographic generator.
  static CYMString MakeClientNonce();

 protected:
  CYMString do_GenerateCredentials(IYMChannelHttpClient* client, const char* challenge, const char* user,
                                   const char* password) override;

 private:
  unsigned long long m_qwNonceCount = 0;
};

class IYMHttpAuthInfoGetter {
 public:
  // 1 when a user name is known, 2 when not.
  virtual int GetAuthInfoBlocked(const CYMString& request, int mode, CYMString& user, CYMString& password,
                                 IYMObserver* observer) = 0;
  virtual void InterruptGetAuthInfoBlocked(IYMObserver* observer) = 0;
  virtual ~IYMHttpAuthInfoGetter() = default;
};

// Asks the application (on the main thread) for credentials: the request
// reaches the registered observer as OnObserve(
// "HttpAuthInfoGetterByUpperLayer_g", const CYMString* request); the
// application answers with SetUserNameAndPassword from any thread. A wait
// ends at the answer, at InterruptGetAuthInfoBlocked or after the wait
// time-out, with whatever is stored then.
class CYMHttpAuthInfoGetterByUpperLayer : public IYMHttpAuthInfoGetter {
 public:
  static const char* const s_pszTopicGet;        // "HttpAuthInfoGetterByUpperLayer_g"
  static const char* const s_pszTopicInterrupt;  // "HttpAuthInfoGetterByUpperLayer_i"
  enum : long { kDefaultWaitSeconds = 120 };

  static CYMHttpAuthInfoGetterByUpperLayer* Instance();

  void RegisterNotifaction(IYMObserver* observer);
  // Mode -1 only reads what is stored; any other mode asks the observer
  // first (not on the main thread, not without an observer) and waits.
  int GetAuthInfoBlocked(const CYMString& request, int mode, CYMString& user, CYMString& password,
                         IYMObserver* observer) override;
  void InterruptGetAuthInfoBlocked(IYMObserver* observer) override;
  void SetUserNameAndPassword(const CYMString& user, const CYMString& password);
  void SetWaitTimeout(const moxbase::CYMTimeValue& timeout);

 private:
  friend class moxbase::CYMSingletonT<CYMHttpAuthInfoGetterByUpperLayer>;
  CYMHttpAuthInfoGetterByUpperLayer() = default;
  int ReadStored(CYMString& user, CYMString& password);
  IYMObserver* GetObserver();

  moxbase::CYMMutexThread m_mutex;  // guards the texts, the observer and the time-out
  CYMString m_user;
  CYMString m_password;
  IYMObserver* m_pObserver = nullptr;
  moxbase::CYMTimeValue m_waitTimeout{kDefaultWaitSeconds, 0};
  moxbase::CYMEventThread m_event;
  std::atomic<DWORD> m_bWaiting{0};
};

}  // namespace hwire
