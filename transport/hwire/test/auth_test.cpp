// The authenticators (Basic, Digest with MD5 and MD5-sess), the scheme of a
// challenge and the upper-layer credentials getter.
#include <regex>
#include <thread>

#include "hwire_client_util.h"

using namespace hwt;

namespace {

// A channel without connection that asks for nothing when released.
class CPlainChannel : public CYMChannelHttpClient {
 public:
  explicit CPlainChannel(CYMHttpUrl* url) : CYMChannelHttpClient(nullptr, url, nullptr) {}

 protected:
  // Deletes the object directly, so instances must come from new.
  void OnReferenceDestory() override { delete this; }
};

struct DigestFixture : ::testing::Test {
  void SetUp() override {
    auto* url = new CYMHttpUrl;
    ASSERT_TRUE(url->Init("http://h/"));
    m_channel = new CPlainChannel(url);
  }
  // Makes a new authenticator per call, because one that has answered returns empty credentials
  // from then on (see OneStepEach). The rows of a table therefore don't affect one another.
  std::string Generate(const std::string& challenge, const char* user = "u", const char* password = "p") {
    CYMAutoPtr<BQmHttpAuthenticator> auth(new CYMHttpDigestAuth);
    return auth->GenerateCredentials(m_channel.Get(), challenge.c_str(), user, password);
  }
  CYMAutoPtr<CPlainChannel> m_channel;
};

TEST(DigestResponse, Rfc2617Vector) {
  EXPECT_EQ("6629fae49393a05397450978507c4ef1",
            CYMHttpDigestAuth::ComputeResponse(false, "Mufasa", "testrealm@host.com", "Circle Of Life",
                                               "dcd98b7102dd2f0e8b11d0f600bfb0c093", "00000001", "0a4f113b", "auth",
                                               "GET", "/dir/index.html"));
}

// With no qop offered, the answer has no qop, nc or cnonce, and the response is computed with
// those three empty. Comparing the whole string also fixes the order of the fields.
TEST_F(DigestFixture, ChallengeWithoutOptionsAnswersThePlainForm) {
  std::string value = Generate("Digest realm=\"r\", nonce=\"n\"");
  std::string response = CYMHttpDigestAuth::ComputeResponse(false, "u", "r", "p", "n", "", "", "", "GET", "/");
  EXPECT_EQ("Digest username=\"u\", realm=\"r\", nonce=\"n\", uri=\"/\", response=\"" + response + "\"", value);
}

// The uri is the request line's target, which has no fragment.
TEST(DigestUri, TheFragmentOfTheUrlIsLeftOut) {
  auto* url = new CYMHttpUrl;
  ASSERT_TRUE(url->Init("http://h/a/b?q=1#part"));
  CYMAutoPtr<CPlainChannel> channel(new CPlainChannel(url));
  CYMAutoPtr<BQmHttpAuthenticator> auth(new CYMHttpDigestAuth);
  const std::string value = auth->GenerateCredentials(channel.Get(), "Digest realm=\"r\", nonce=\"n\"", "u", "p");
  const std::string response = CYMHttpDigestAuth::ComputeResponse(false, "u", "r", "p", "n", "", "", "", "GET", "/a/b?q=1");
  EXPECT_EQ("Digest username=\"u\", realm=\"r\", nonce=\"n\", uri=\"/a/b?q=1\", response=\"" + response + "\"", value);
}

// From a list of qop values plain auth is taken; auth-int alone falls back to the form without
// qop. An unsupported algorithm, an unclosed quote, a nonce without a value and another scheme's
// challenge each give empty credentials.
TEST_F(DigestFixture, ChallengeForms) {
  struct {
    const char* challenge;
    const char* contains;  // "" for empty credentials
    const char* absent;
  } cases[] = {
      {"Digest realm=r, nonce=n, qop=\"auth, auth-int\"", ", qop=auth, nc=00000001, cnonce=\"", nullptr},
      {"Digest realm=r, nonce=n, qop=auth-int", "Digest username", "qop="},
      {"Digest realm=r, nonce=n, algorithm=SHA-256", "", nullptr},
      {"Digest realm=r, nonce=n, algorithm=\"md5-sess\"", ", algorithm=MD5-sess, ", nullptr},
      {"Digest realm=r, nonce=n, algorithm=MD5, opaque=\"o\"", ", algorithm=MD5, ", nullptr},
      {"Digest realm=r, nonce=\"n", "", nullptr},
      {"Digest realm=r, nonce", "", nullptr},
      {"Basic realm=r", "", nullptr},
      {"Digest realm=\"a\\\"b\", nonce=n", "realm=\"a\\\\\"", nullptr},  // quotes in a value are escaped
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.challenge);
    std::string value = Generate(c.challenge);
    // An empty `contains` needs its own branch: find("") succeeds on any string and would prove
    // nothing.
    if (!*c.contains) {
      EXPECT_EQ("", value);
      continue;
    }
    EXPECT_NE(std::string::npos, value.find(c.contains)) << value;
    if (c.absent) {
      EXPECT_EQ(std::string::npos, value.find(c.absent)) << value;
    }
  }
  EXPECT_EQ("", Generate("Digest realm=r, nonce=n", ""));  // no user name
}

// The authenticator picks the cnonce itself, so the test reads it from the answer and recomputes
// the response with it. The session form must match and the plain MD5 form must not, which shows
// that the algorithm named in the answer is the one used.
TEST_F(DigestFixture, MD5SessHashesTheRawInnerDigest) {
  std::string value = Generate("Digest realm=\"r\", nonce=\"n\", algorithm=MD5-sess, qop=auth");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(value, m, std::regex("cnonce=\"([0-9a-e]{16})\"")));
  std::string cnonce = m[1];
  EXPECT_NE(std::string::npos,
            value.find(CYMHttpDigestAuth::ComputeResponse(true, "u", "r", "p", "n", "00000001", cnonce, "auth", "GET", "/")));
  EXPECT_EQ(std::string::npos,
            value.find(CYMHttpDigestAuth::ComputeResponse(false, "u", "r", "p", "n", "00000001", cnonce, "auth", "GET", "/")));
}

// Both schemes finish in one step: the first call answers, even with an empty password, and a
// second call with the same challenge returns nothing.
TEST_F(DigestFixture, OneStepEach) {
  for (BQmHttpAuthenticator* a : {static_cast<BQmHttpAuthenticator*>(new CYMHttpDigestAuth),
                                  static_cast<BQmHttpAuthenticator*>(new CYMHttpBasicAuth)}) {
    CYMAutoPtr<BQmHttpAuthenticator> auth(a);
    std::string challenge = std::string(a->GetAuthenticateScheme()) + " realm=r, nonce=n";
    EXPECT_FALSE(a->HaveAuthenticateComplete());
    EXPECT_NE("", a->GenerateCredentials(m_channel.Get(), challenge.c_str(), "u", ""));
    EXPECT_TRUE(a->HaveAuthenticateComplete());
    EXPECT_EQ(1u, a->GetAuthStep());
    EXPECT_EQ("", a->GenerateCredentials(m_channel.Get(), challenge.c_str(), "u", ""));
  }
  CYMAutoPtr<BQmHttpAuthenticator> basic(new CYMHttpBasicAuth);
  // "dTo=" is Base64 of "u:", so a null password counts as an empty one. The lower-case challenge
  // shows that the scheme's case doesn't matter.
  EXPECT_EQ("Basic dTo=", basic->GenerateCredentials(m_channel.Get(), "basic", "u", nullptr));
}

// Lookup by name ignores case but compares the whole name, so "Basics" doesn't match Basic. An
// unknown scheme gives null, which callers must check.
TEST(AuthScheme, FromChallengeAndName) {
  EXPECT_EQ("Digest", BQmHttpAuthenticator::GetSchemeFromChallenge("Digest realm=x"));
  EXPECT_EQ("Basic", BQmHttpAuthenticator::GetSchemeFromChallenge("Basic"));
  CYMAutoPtr<BQmHttpAuthenticator> a(BQmHttpAuthenticator::GetAuthenticatorFromScheme("dIgEsT"));
  ASSERT_NE(nullptr, a.Get());
  EXPECT_STREQ("Digest", a->GetAuthenticateScheme());
  EXPECT_FALSE(a->AreCredentialsReusable());
  EXPECT_EQ(nullptr, BQmHttpAuthenticator::GetAuthenticatorFromScheme("Basics"));
  EXPECT_EQ(nullptr, BQmHttpAuthenticator::GetAuthenticatorFromScheme("Negotiate"));
}

class CAnswering : public moxbase::IYMObserver {
 public:
  // Answers from inside the notification. The request text is copied here because the test reads
  // it after the call has ended.
  void OnObserve(const char* topic, void* data) override {
    m_topic = topic;
    m_request = *static_cast<CYMString*>(data);
    CYMHttpAuthInfoGetterByUpperLayer::Instance()->SetUserNameAndPassword("app", "secret");
  }
  std::string m_topic, m_request;
};

TEST(AuthInfoGetter, AsksTheMainThreadAndWaits) {
  moxbase::CYMThreadManager::Instance()->Init();
  auto* getter = CYMHttpAuthInfoGetterByUpperLayer::Instance();
  CYMString user, password;
  // No observer is registered and this test has stored no credentials yet, so the result is 2; 1
  // is what the answered request below returns.
  EXPECT_EQ(2, getter->GetAuthInfoBlocked("r", -1, user, password, nullptr));
  CAnswering observer;
  getter->RegisterNotifaction(&observer);
  // 0 is neither of the results expected here, so it can mark a worker that has not finished.
  std::atomic<int> result{0};
  std::thread worker([&] {
    CYMString u, p;
    result = getter->GetAuthInfoBlocked("proxy.test", 0, u, p, nullptr);
    EXPECT_EQ("app", u);
    EXPECT_EQ("secret", p);
  });
  // The observer is called while this thread pumps. Joining the worker first would leave its
  // request unanswered until the time-out.
  EXPECT_TRUE(zolm_test::PumpUntil([&] { return result.load() != 0; }, 10000));
  worker.join();
  EXPECT_EQ(1, result.load());
  EXPECT_EQ("HttpAuthInfoGetterByUpperLayer_g", observer.m_topic);
  EXPECT_EQ("proxy.test", observer.m_request);
  // Unanswered, the wait ends after its time-out with what is stored.
  getter->RegisterNotifaction(nullptr);
  getter->SetWaitTimeout(moxbase::CYMTimeValue(0, 100000));
  CAnswering silent;
  // The getter is a shared instance that still holds "app" and "secret" from the first half;
  // without clearing them the timed-out wait would find them.
  getter->SetUserNameAndPassword("", "");
  getter->RegisterNotifaction(&silent);
  std::thread waiter([&] {
    CYMString u, p;
    result = getter->GetAuthInfoBlocked("again", 0, u, p, nullptr);
  });
  waiter.join();  // the main thread does not pump: nobody answers
  EXPECT_EQ(2, result.load());
  // The predicate stays false, so pumping goes on for the full period.
  zolm_test::PumpUntil([] { return false; }, 20);  // the late request reaches `silent` while it lives
  // The getter outlives this test's stack, so `silent` must be unregistered before it is
  // destroyed.
  getter->RegisterNotifaction(nullptr);
}

}  // namespace
