// The references name everything the code's own tables hold: every element
// of the engine's tag tables, every command of the service's command table
// and of the command line's own, every setting the service reads. A name
// missing from its page fails with the name and the page, so that adding
// a row to a table without its entry is caught here.
#include <gtest/gtest.h>
#include <stdio.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ZOLMConfig.h"
#include "markvm/XmlElementList.h"
#include "zolmservice/cli/OAMClient.h"
#include "zolmservice/cli/ZOLMCmd.h"

namespace {

std::string ReadPage(const std::string& name) {
  std::ifstream in(std::string(ZOLM_DOCS_DIR) + "/" + name);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// The names in backticks of the page's headings of the given level.
std::set<std::string> HeadingNames(const std::string& page, const std::string& level) {
  std::set<std::string> names;
  static const std::regex kQuoted("`([^`]+)`");
  for (const std::string& line : Lines(page)) {
    if (line.compare(0, level.size() + 1, level + " ") != 0) continue;
    for (std::sregex_iterator it(line.begin(), line.end(), kQuoted), end; it != end; ++it) names.insert((*it)[1]);
  }
  return names;
}

TEST(DocsReferenceTest, EveryElementOfTheTagTablesHasItsEntry) {
  const std::string page = ReadPage("moxlang-reference.md");
  ASSERT_FALSE(page.empty()) << "docs/moxlang-reference.md cannot be read";
  const std::set<std::string> documented = HeadingNames(page, "###");
  const std::vector<markvm::SXmlElementInfo> elements = markvm::ListXmlElements();
  size_t core = 0, extension = 0;
  for (const markvm::SXmlElementInfo& element : elements) {
    (element.core ? core : extension)++;
    EXPECT_TRUE(documented.count(element.tag))
        << "docs/moxlang-reference.md has no \"###\" heading naming `" << element.tag << "` ("
        << (element.core ? "core statement" : "extension element") << ")";
  }
  // The tables are read, not copied: they hold what the engine parses.
  EXPECT_EQ(142u, core);
  EXPECT_EQ(65u, extension);
}

// What the runner prints for --elements: every element of the tables, each
// extension element with its help text.
TEST(DocsReferenceTest, ZolmxmlListsEveryElementWithItsHelp) {
  FILE* pipe = popen((std::string(ZOLMXML_PROGRAM) + " --elements 2>/dev/null").c_str(), "r");
  ASSERT_NE(nullptr, pipe);
  std::string out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.append(buffer, n);
  EXPECT_EQ(0, pclose(pipe));
  const std::vector<std::string> lines = Lines(out);
  const std::set<std::string> printed(lines.begin(), lines.end());
  for (const markvm::SXmlElementInfo& element : markvm::ListXmlElements()) {
    if (element.core) {
      EXPECT_TRUE(printed.count(element.tag + "  (core statement)")) << element.tag;
      continue;
    }
    EXPECT_TRUE(printed.count(element.tag)) << element.tag;
    if (element.help.find_first_not_of('\n') == std::string::npos) continue;  // an element without help
    const std::string help = element.help.substr(element.help.find_first_not_of('\n'));
    const std::string first = help.substr(0, help.find('\n'));
    EXPECT_TRUE(printed.count("    " + first)) << element.tag << ": " << first;
  }
  EXPECT_NE(std::string::npos, out.find("    <tcp-acceptor")) << out;
}

TEST(DocsReferenceTest, EveryCommandOfTheCommandTablesHasItsEntry) {
  const std::string page = ReadPage("commands.md");
  ASSERT_FALSE(page.empty()) << "docs/commands.md cannot be read";
  const std::set<std::string> documented = HeadingNames(page, "###");
  size_t count = 0;
  const zolm::zolmservice::ZOLMCmdRow* rows = zolm::zolmservice::ZOLMGetCmdTable(count);
  ASSERT_GT(count, 100u);
  for (size_t i = 0; i < count; ++i) {
    const std::string path = *rows[i].parent ? std::string(rows[i].parent) + " " + rows[i].word : rows[i].word;
    EXPECT_TRUE(documented.count(path)) << "docs/commands.md has no \"###\" heading naming `" << path << "`";
  }
  const char* const* builtins = zolm::zolmservice::OAMBuiltinCommands(count);
  ASSERT_GT(count, 10u);
  for (size_t i = 0; i < count; ++i) {
    EXPECT_TRUE(documented.count(builtins[i]))
        << "docs/commands.md has no \"###\" heading naming the built-in `" << builtins[i] << "`";
  }
}

// configuration.md: a "## `[Section]`" heading per section, a table row
// "| `key` | ..." per key below it, and a "## `conf/<file>`" heading per
// deployment file the service reads.
TEST(DocsReferenceTest, EverySettingTheServiceReadsHasItsRow) {
  const std::string page = ReadPage("configuration.md");
  ASSERT_FALSE(page.empty()) << "docs/configuration.md cannot be read";
  std::set<std::pair<std::string, std::string>> documented;
  std::set<std::string> headings;
  static const std::regex kSection(R"(^## `\[([^\]]+)\]`)");
  static const std::regex kHeading(R"(^## `([^`]+)`)");
  static const std::regex kRow(R"(^\| `([^`]+)` \|)");
  std::string section;
  for (const std::string& line : Lines(page)) {
    std::smatch match;
    if (std::regex_search(line, match, kHeading)) headings.insert(match[1]);
    if (std::regex_search(line, match, kSection)) {
      section = match[1];
    } else if (line.compare(0, 3, "## ") == 0) {
      section.clear();
    } else if (!section.empty() && std::regex_search(line, match, kRow)) {
      documented.emplace(section, match[1]);
    }
  }
  size_t checked = 0;
  for (auto table : {&zolm::utils::GetZOLMServiceSettings, &zolm::utils::GetZOLMSharedSettings}) {
    size_t count = 0;
    const zolm::utils::ZOLMConfigSetting* rows = table(count);
    for (size_t i = 0; i < count; ++i, ++checked) {
      EXPECT_TRUE(documented.count({rows[i].section, rows[i].key}))
          << "docs/configuration.md lacks the key [" << rows[i].section << "] " << rows[i].key
          << ": add a row \"| `" << rows[i].key << "` | ...\" below \"## `[" << rows[i].section << "]`\"";
      const std::string value = rows[i].defaultText;
      if (value.size() > 5 && value.compare(value.size() - 5, 5, ".json") == 0) {
        EXPECT_TRUE(headings.count("conf/" + value))
            << "docs/configuration.md has no heading \"## `conf/" << value << "`\" for the file of ["
            << rows[i].section << "] " << rows[i].key;
      }
    }
  }
  EXPECT_GT(checked, 80u);
}

// Every field the deployment steps read has its row, with a type, a unit
// and a default, in the section of its file: the steps' sources are read
// for each file's list key (`ZOLMReadDeployFile(..., "key"`) and the fields
// read from its entries after it (`(entry, "field"`); the file's section is
// the one whose sample holds `{"key": [`.
TEST(DocsReferenceTest, EveryFieldOfTheDeploymentFilesHasItsRow) {
  const std::string page = ReadPage("configuration.md");
  ASSERT_FALSE(page.empty()) << "docs/configuration.md cannot be read";
  // Per section "conf/<file>": its text, and the cells of each row by field.
  std::map<std::string, std::string> sections;
  std::map<std::string, std::map<std::string, std::vector<std::string>>> rows;
  static const std::regex kFile(R"(^## `(conf/[^`]+)`)");
  static const std::regex kQuoted("`([^`]+)`");
  std::string file;
  for (const std::string& line : Lines(page)) {
    std::smatch match;
    if (std::regex_search(line, match, kFile)) {
      file = match[1];
      continue;
    }
    if (line.compare(0, 3, "## ") == 0) file.clear();
    if (file.empty()) continue;
    sections[file] += line + "\n";
    if (line.compare(0, 3, "| `") != 0) continue;
    std::vector<std::string> cells;
    std::string cell;
    for (size_t i = 1; i < line.size(); ++i) {
      if (line[i] == '|') {
        cells.push_back(cell);
        cell.clear();
      } else {
        cell += line[i];
      }
    }
    for (std::sregex_iterator it(cells[0].begin(), cells[0].end(), kQuoted), end; it != end; ++it) {
      rows[file][(*it)[1]] = cells;
    }
  }
  static const std::regex kList(R"re(ZOLMReadDeployFile\([^,]+, "([^"]+)")re");
  static const std::regex kField(R"re(\(entry, "([^"]+)")re");
  size_t checked = 0;
  for (const char* source : {"ZOLMDeploy.cpp", "ZOLMDeployCluster.cpp"}) {
    std::ifstream in(std::string(ZOLM_DEPLOY_DIR) + "/" + source);
    ASSERT_TRUE(in.good()) << source;
    std::string found;  // the section of the list read last
    std::string key;
    for (std::string line; std::getline(in, line);) {
      std::smatch match;
      if (std::regex_search(line, match, kList)) {
        key = match[1];
        found.clear();
        for (const auto& section : sections) {
          if (section.second.find("{\"" + key + "\": [") != std::string::npos) found = section.first;
        }
        EXPECT_FALSE(found.empty()) << "docs/configuration.md has no \"## `conf/...`\" section whose sample holds {\""
                                    << key << "\": [ (read by " << source << ")";
      }
      if (found.empty()) continue;
      for (std::sregex_iterator it(line.begin(), line.end(), kField), end; it != end; ++it, ++checked) {
        const std::string field = (*it)[1];
        const auto row = rows[found].find(field);
        if (row == rows[found].end()) {
          ADD_FAILURE() << "docs/configuration.md lacks the field `" << field << "` of " << found
                        << ": add a row \"| `" << field << "` | type | unit | default | what it is |\"";
          continue;
        }
        EXPECT_EQ(5u, row->second.size()) << found << " " << field << ": a row has a type, a unit, a default and "
                                          << "what it is";
      }
    }
  }
  EXPECT_GT(checked, 40u);
}

}  // namespace
