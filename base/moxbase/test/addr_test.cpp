/*
 * Checks the address classes and the operating-system helpers of the base library. Internet
 * addresses are made from text, raw bytes, a host name and kernel socket structures, then compared
 * through their text, equality, order and hashes. Path-based addresses and the path, environment
 * and process helpers follow, with a temporary folder for whatever touches the file system. The
 * tests share no objects, but the environment variables set in the last one belong to the whole
 * process.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <unordered_set>

#include "moxbase/moxbase.h"
#include "testsupport.h"

TEST(CYMInetAddr, TextFormsParseBack) {
  struct Case {
    const char* text;
    int type;
    const char* ip;
    uint16_t port;
    // Expected ToString result. The port is written even when the input had none, and IPv6 gets
    // brackets, so "fe80::1" comes back as "[fe80::1]:0".
    const char* back;
  } cases[] = {
      {"127.0.0.1:8181", CYM_AF_INET, "127.0.0.1", 8181, "127.0.0.1:8181"},
      {"10.1.2.3", CYM_AF_INET, "10.1.2.3", 0, "10.1.2.3:0"},
      {"[::1]:22", CYM_AF_INET6, "::1", 22, "[::1]:22"},
      {"fe80::1", CYM_AF_INET6, "fe80::1", 0, "[fe80::1]:0"},
  };
  for (const Case& c : cases) {
    CYMInetAddr a;
    ASSERT_EQ(0, a.Set(c.text)) << c.text;
    EXPECT_EQ(c.type, a.GetType()) << c.text;
    EXPECT_EQ(c.ip, a.GetIpDisplayName()) << c.text;
    EXPECT_EQ(c.port, a.GetPort()) << c.text;
    EXPECT_EQ(c.back, a.ToString()) << c.text;
    CYMInetAddr again(a.ToString().c_str());
    EXPECT_EQ(a, again) << c.text;
  }
  // In order: no text, a name that cannot resolve, a port above 65535, an unclosed bracket and an
  // IPv4 address with only three parts.
  for (const char* bad : {"", "host.invalid:1", "1.2.3.4:70000", "[::1", "1.2.3"}) {
    CYMInetAddr a;
    EXPECT_NE(0, a.Set(bad)) << bad;
    EXPECT_EQ("", a.GetIpDisplayName()) << bad;
  }
  EXPECT_TRUE(CYMInetAddr::IsIpAddress("::1"));
  EXPECT_FALSE(CYMInetAddr::IsIpAddress("localhost"));
}

TEST(CYMInetAddr, BytesOrderAndHashes) {
  CYMInetAddr a("192.168.1.2:80");
  EXPECT_EQ(inet_addr("192.168.1.2"), a.GetIpAddrIn4Bytes());
  CYMInetAddr b;
  b.SetPort(80);
  // The 1 says the four bytes are in network order, as GetIpAddrIn4Bytes returns them. The port
  // set before stays in place, otherwise the comparison below would fail.
  b.SetIpAddrBy4Bytes(a.GetIpAddrIn4Bytes(), 1);
  EXPECT_EQ(a, b);
  b.SetIpAddrBy4Bytes(0xC0A80102, 0);  // host order
  EXPECT_EQ(a, b);

  uint8_t bytes[16];
  CYMInetAddr v6("[2001:db8::5]:9");
  v6.GetIp6AddrIn16Bytes(bytes);
  CYMInetAddr c;
  c.SetIp6AddrBy16Bytes(bytes);
  c.SetPort(9);
  EXPECT_EQ(v6, c);

  CYMInetAddr otherPort("192.168.1.2:81");
  EXPECT_NE(a, otherPort);
  // hashonlyaddr leaves the port out, while equality counts it. That is why the set below keeps
  // two entries: port 80 once and port 81.
  EXPECT_EQ(a.hashonlyaddr(), otherPort.hashonlyaddr());
  EXPECT_TRUE(a < otherPort);
  EXPECT_TRUE(a < v6);  // IPv4 before IPv6
  EXPECT_FALSE(a < a);
  std::unordered_set<CYMInetAddr> set{a, otherPort, a};
  EXPECT_EQ(2u, set.size());

  CYMInetAddr local("localhost", 99);
  EXPECT_TRUE(local.IsLoopback());
  EXPECT_EQ(99, local.GetPort());
}

// What the kernel hands back (getsockname) is kept whole and goes back to
// it as it came, for both families; other families and short lengths are
// refused. The object holds no more than the larger of the two.
TEST(CYMInetAddr, SocketAddressesRoundTripThroughTheKernel) {
  EXPECT_LE(sizeof(CYMInetAddr), 48u);
  for (const char* text : {"127.0.0.1:0", "[::1]:0"}) {
    CYMInetAddr want(text);
    const int fd = socket(want.GetType() == CYM_AF_INET6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0) << text;
    // Port 0 lets the kernel pick a free port. The bound address therefore differs from the wanted
    // one in its port, and only the IP is compared below.
    if (bind(fd, want.GetPtr(), want.GetSize()) != 0) {
      close(fd);  // no IPv6 loopback here
      continue;
    }
    sockaddr_storage bound;
    socklen_t len = sizeof(bound);
    ASSERT_EQ(0, getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len)) << text;
    CYMInetAddr got;
    ASSERT_EQ(0, got.SetFromSockaddr(reinterpret_cast<sockaddr*>(&bound), len)) << text;
    EXPECT_EQ(len, got.GetSize()) << text;
    EXPECT_EQ(0, memcmp(&bound, got.GetPtr(), len)) << text;
    EXPECT_NE(0, got.GetPort()) << text;
    EXPECT_TRUE(got.IsSameIp(want)) << text;
    // A length one byte short is refused, and the refusal also clears the address that the object
    // held until then.
    EXPECT_NE(0, got.SetFromSockaddr(reinterpret_cast<sockaddr*>(&bound), len - 1)) << text;
    EXPECT_FALSE(got.IsSet()) << text;
    close(fd);
  }
  sockaddr_un un = {};
  un.sun_family = AF_UNIX;
  CYMInetAddr other;
  EXPECT_NE(0, other.SetFromSockaddr(reinterpret_cast<sockaddr*>(&un), sizeof(un)));
  CYMInetAddr v6("::1", 7);
  EXPECT_EQ("[::1]:7", v6.ToString());
  EXPECT_EQ(static_cast<socklen_t>(sizeof(sockaddr_in6)), v6.GetSize());
}

TEST(CYMIPCAddr, PathLimitAndUnlink) {
  zolm_test::TempDir dir;
  std::string path = dir.path() + "/sock";
  CYMIPCAddr a(path.c_str());
  EXPECT_EQ(path, a.GetPath());
  zolm_test::WriteFile(path, "x");
  EXPECT_EQ(0, a.Unlink());
  // The first call removed the file, so a second one has nothing to remove and must report
  // failure.
  EXPECT_NE(0, a.Unlink());
  CYMIPCAddr tooLong;
  // 200 characters do not fit into sun_path, which has 108 bytes on Linux.
  EXPECT_EQ(CYM_ERROR_INVALID_ARG, tooLong.SetPath(std::string(200, 'a').c_str()));
  CYMShmAddr s1("/x/y"), s2("/x/y");
  EXPECT_EQ(s1, s2);
  EXPECT_EQ(s1.ToString(), s2.ToString());
}

TEST(Osal, RealPathsAndEnvironment) {
  zolm_test::TempDir dir;
  std::string real = OSAL_GetRealPath(dir.path().c_str());
  ASSERT_FALSE(real.empty());
  EXPECT_EQ('/', real.back());  // folders end in "/"
  EXPECT_EQ("", OSAL_GetRealPath((dir.path() + "/missing").c_str()));
  // Unlike the real path, the absolute path may name something that does not exist. "real" already
  // ends in a slash, so the rest is appended without one.
  EXPECT_EQ(real + "missing/file", OSAL_GetAbsolutePath((dir.path() + "/missing/file").c_str()));

  EXPECT_EQ(0, OSAL_SetEnv("ZOLM_TEST_VAR", "v1"));
  EXPECT_EQ("v1", OSAL_GetEnv("ZOLM_TEST_VAR"));
  EXPECT_EQ("", OSAL_GetEnv("ZOLM_TEST_UNSET_VAR"));

  // Depends on the name of the test executable; renaming the build target breaks this line.
  EXPECT_EQ("moxbase_test", GetProcessName());
  OSAL_SetEnv("ZOLM_ROOT", (dir.path() + "/").c_str());
  // The root was set with a trailing slash, which the result drops.
  EXPECT_EQ(real.substr(0, real.size() - 1), GetBinHomePath());
  unsetenv("ZOLM_ROOT");
}
