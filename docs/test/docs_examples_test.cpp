// The examples of the moxlang reference run as the page shows them: each
// "```xml" block that a "Prints:" line and a "```text" block follow is run
// with `zolmxml -f`, and every line of the text block must be among the
// lines it logs. Loopback ports of an example are swapped for free ones,
// so that two runs at once do not meet. An example that attaches to the
// node's service runs beside a service of a fresh root.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "fresh_root_service.h"
#include "page_log.h"
#include "testsupport.h"

namespace {

struct SExample {
  std::string name;  // the heading above it, as a test name
  std::string page;
  std::vector<std::string> prints;
};

std::vector<SExample> ReadExamples() {
  std::ifstream in(std::string(ZOLM_DOCS_DIR) + "/moxlang-reference.md");
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::vector<SExample> examples;
  std::string heading;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].compare(0, 3, "## ") == 0 || lines[i].compare(0, 4, "### ") == 0) heading = lines[i];
    if (lines[i] != "```xml") continue;
    SExample example;
    size_t j = i + 1;
    for (; j < lines.size() && lines[j] != "```"; ++j) example.page += lines[j] + "\n";
    size_t k = j + 1;
    while (k < lines.size() && lines[k].empty()) ++k;
    if (k >= lines.size() || lines[k] != "Prints:") continue;
    ++k;
    while (k < lines.size() && lines[k].empty()) ++k;
    if (k >= lines.size() || lines[k] != "```text") continue;
    for (++k; k < lines.size() && lines[k] != "```"; ++k) example.prints.push_back(lines[k]);
    std::string name;
    for (char c : heading) {
      if (isalnum(static_cast<unsigned char>(c))) name += c;
    }
    example.name = std::to_string(examples.size()) + "_" + name.substr(0, 40);
    examples.push_back(example);
    i = k;
  }
  return examples;
}

const std::vector<SExample>& Examples() {
  static const std::vector<SExample> examples = ReadExamples();
  return examples;
}

// Every "127.0.0.1:<port>" of the page with a free port of its own.
std::string WithFreePorts(const std::string& page) {
  static const std::regex kPort(R"(127\.0\.0\.1:(\d{4,5}))");
  std::map<std::string, std::string> ports;
  std::string out;
  std::string::const_iterator from = page.begin();
  for (std::sregex_iterator it(page.begin(), page.end(), kPort), end; it != end; ++it) {
    const std::string port = (*it)[1];
    if (!ports.count(port)) ports[port] = std::to_string(zolm_test::PickLoopbackPort());
    out.append(from, page.begin() + it->position(1));
    out += ports[port];
    from = page.begin() + it->position(1) + it->length(1);
  }
  out.append(from, page.end());
  return out;
}

class DocsExampleTest : public ::testing::TestWithParam<size_t> {};

TEST_P(DocsExampleTest, RunsAndPrintsWhatThePageSays) {
  const SExample& example = Examples()[GetParam()];
  zolm_test::TempRoot root;
  std::vector<std::pair<std::string, std::string>> environment;
  docs_test::CFreshRootService node;
  const bool attaches = example.page.find("zolm_create_process") != std::string::npos;
  if (attaches) {
    node.Start(ZOLMSERVICE_PROGRAM, ZOLM_LAYOUT_SCRIPT);
    if (HasFatalFailure()) return;
    environment.emplace_back("ZOLM_ROOT", node.Root());
  } else {
    // The node certificate of a root as the installation script makes it,
    // which the TLS examples name and the HTTPS client trusts.
    ASSERT_EQ(0, system(("mkdir -p '" + root.path() + "/system/privatefile' && openssl req -x509 -newkey rsa:2048 -noenc -keyout '" +
                         root.path() + "/system/privatefile/serverkey.pem' -out '" + root.path() +
                         "/system/privatefile/servercert.pem' -days 2 -subj '/CN=zolm node' -addext "
                         "'subjectAltName=IP:127.0.0.1,DNS:localhost' > /dev/null 2>&1")
                            .c_str()));
    environment.emplace_back("SSL_CERT_FILE", root.path() + "/system/privatefile/servercert.pem");
  }
  const std::string file = root.path() + "/moxlang/example.mlang";
  zolm_test::WriteFile(file, WithFreePorts(example.page));
  auto holds = [&](const zolmxml_test::PageOutput& run) {
    for (const std::string& line : example.prints) {
      if (std::find(run.log.begin(), run.log.end(), line) == run.log.end()) return false;
    }
    return true;
  };
  // Files an example names without a folder land in the root.
  char before[4096];
  ASSERT_NE(nullptr, getcwd(before, sizeof(before)));
  ASSERT_EQ(0, chdir(root.path().c_str()));
  const zolmxml_test::PageOutput run = zolmxml_test::RunZolmxmlPage(file, root.path(), holds, environment);
  EXPECT_EQ(0, chdir(before));
  for (const std::string& line : example.prints) {
    EXPECT_NE(run.log.end(), std::find(run.log.begin(), run.log.end(), line))
        << "the example below \"" << example.name << "\" of docs/moxlang-reference.md does not print: " << line;
  }
  if (HasFailure()) ADD_FAILURE() << "--- page ---\n" << example.page << "--- out ---\n" << run.out
                                  << "--- trace ---\n" << run.trace.substr(0, 4000)
                                  << (attaches ? "--- service ---\n" + node.Output() : std::string());
}

INSTANTIATE_TEST_SUITE_P(Page, DocsExampleTest, ::testing::Range<size_t>(0, Examples().size()),
                         [](const ::testing::TestParamInfo<size_t>& info) { return Examples()[info.param].name; });

// The page's examples cover every family of elements it describes.
TEST(DocsExamplesTest, ThePageHoldsAnExampleForEveryFamily) {
  std::string all;
  for (const SExample& example : Examples()) all += example.page;
  for (const char* tag : {"<http-server", "<http-client", "<tcp-acceptor", "<tcp-connector", "<udp-acceptor",
                          "<ssltcp-acceptor", "<sctp-acceptor", "<http2-server", "<ssh-acceptor", "<ssh-connector",
                          "<netconf-acceptor", "<netconf-connector", "<sqlite-open", "<exec", "<timer", "<new ",
                          "<websocket-accept", "<websocket-request", "<new-thread", "<post-event",
                          "<insert", "<for ", "<https-server", "<https-client", "<ipc-acceptor", "<ipc-connector",
                          "<shmipc-acceptor", "<shmipc-connector", "zolm_create_process"}) {
    EXPECT_NE(std::string::npos, all.find(tag)) << "no runnable example uses " << tag;
  }
}

}  // namespace
