// The tree's layers stand on the ones below them only: no file of base/
// includes a header of transport/, platform/, engine/ or zolmservice/, and
// no file of transport/ one of platform/, engine/ or zolmservice/.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "build_paths.h"

namespace fs = std::filesystem;

namespace {

const char* const kFolders[] = {"base",      "transport", "platform", "engine",  "zolmservice",
                                "frontends", "host",      "samples",  "bench",   "testsupport"};

bool IsSource(const fs::path& p) {
  const std::string ext = p.extension().string();
  return ext == ".h" || ext == ".hpp" || ext == ".cpp" || ext == ".cc" || ext == ".c" || ext == ".inl";
}

std::string TopFolder(const std::string& relative) { return relative.substr(0, relative.find('/')); }

// Every source file of the layered folders, as paths relative to the checkout.
std::vector<std::string> TreeFiles(const fs::path& root) {
  std::vector<std::string> files;
  for (const char* folder : kFolders) {
    if (!fs::is_directory(root / folder)) continue;
    for (const auto& entry : fs::recursive_directory_iterator(root / folder)) {
      if (entry.is_regular_file() && IsSource(entry.path()))
        files.push_back(fs::relative(entry.path(), root).generic_string());
    }
  }
  return files;
}

// The files of the tree that an #include "name" written in `from` can mean:
// the one beside it when it exists, else every file whose path ends in the
// name (the include folders of the targets make any of them reachable).
std::vector<std::string> Resolve(const std::set<std::string>& tree, const std::string& from, const std::string& name) {
  const std::string beside = (fs::path(from).parent_path() / name).lexically_normal().generic_string();
  if (tree.count(beside)) return {beside};
  std::vector<std::string> found;
  for (const std::string& file : tree) {
    if (file == name || (file.size() > name.size() && file.compare(file.size() - name.size(), name.size(), name) == 0 &&
                         file[file.size() - name.size() - 1] == '/'))
      found.push_back(file);
  }
  return found;
}

}  // namespace

TEST(LayeringTest, NoLayerIncludesAHeaderOfALayerAboveIt) {
  const fs::path root = zolm_test::SourceFile("");
  ASSERT_TRUE(fs::is_directory(root / "base")) << root;
  const std::map<std::string, std::set<std::string>> above = {
      {"base", {"transport", "platform", "engine", "zolmservice"}},
      {"transport", {"platform", "engine", "zolmservice"}},
  };
  const std::vector<std::string> files = TreeFiles(root);
  const std::set<std::string> tree(files.begin(), files.end());
  const std::regex include(R"re(^\s*#\s*include\s*"([^"]+)")re");
  size_t checked = 0;
  for (const std::string& file : files) {
    const auto rule = above.find(TopFolder(file));
    if (rule == above.end()) continue;
    std::ifstream in(root / file);
    std::string line;
    while (std::getline(in, line)) {
      std::smatch m;
      if (!std::regex_search(line, m, include)) continue;
      const std::vector<std::string> targets = Resolve(tree, file, m[1].str());
      if (targets.empty()) continue;  // a header of the system or a library
      ++checked;
      bool below = false;
      for (const std::string& target : targets) below = below || !rule->second.count(TopFolder(target));
      EXPECT_TRUE(below) << file << " includes \"" << m[1].str() << "\", which is " << targets.front()
                         << ": a layer of " << rule->first << "/ may not use " << TopFolder(targets.front()) << "/";
    }
  }
  EXPECT_GT(checked, 100u) << "the check read too few includes to mean anything";
}
