#pragma once
// A scratch extension folder as the desktop product lays it out: <tmp>/extensions/<name> with a
// manifest. Removed with everything under it when the object goes.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace browser_helper_test {

class ExtensionFolder {
 public:
  explicit ExtensionFolder(const std::string& manifest = R"({"name":"Quillmarsh","version":"1.2.3","manifest_version":3})",
                           const std::string& name = "quillmarsh-ext") {
    std::string pattern = (std::filesystem::temp_directory_path() / "bh-ext-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return;
    base_ = pattern;
    root_ = base_ / "extensions";
    folder_ = root_ / name;
    std::filesystem::create_directories(folder_);
    std::ofstream(folder_ / "manifest.json", std::ios::binary) << manifest;
  }
  ~ExtensionFolder() {
    std::error_code ignored;
    if (!base_.empty()) std::filesystem::remove_all(base_, ignored);
  }
  ExtensionFolder(const ExtensionFolder&) = delete;
  ExtensionFolder& operator=(const ExtensionFolder&) = delete;

  const std::filesystem::path& base() const { return base_; }
  const std::filesystem::path& root() const { return root_; }
  const std::filesystem::path& folder() const { return folder_; }

 private:
  std::filesystem::path base_;
  std::filesystem::path root_;
  std::filesystem::path folder_;
};

}  // namespace browser_helper_test
