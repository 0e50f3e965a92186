/*
 * Lists processes by walking /proc, keeping the directories whose names are numbers and taking
 * each parent from the stat text. Entries are gathered one after another while processes come and
 * go, so the result is no snapshot of a single moment. If /proc cannot be opened the list is
 * empty.
 */
#include "capture-server/platform/linux/sysctl_process_lister.h"

#include <dirent.h>
#include <dlfcn.h>

#include <charconv>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

namespace qmaudio::platform {

namespace {

using ResponsibleCall = int (*)(int);

// A null file name makes dlopen return the program itself, so dlsym searches what is already
// loaded. The static makes the lookup happen once, and a null result is remembered too.
ResponsibleCall responsibleCall() {
  static const ResponsibleCall call = [] {
    void* self = ::dlopen(nullptr, RTLD_LAZY);
    if (!self) return ResponsibleCall{nullptr};
    return reinterpret_cast<ResponsibleCall>(::dlsym(self, "responsibility_get_pid_responsible_for_pid"));
  }();
  return call;
}

// The whole text must be one number that fits: "1234" passes, while "self", "12a", an empty text
// and an overflowing value give nothing. This is what filters the names in /proc.
std::optional<std::int32_t> number(std::string_view text) {
  std::int32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

// From "42 (a) b) S 7 42" the part after the last parenthesis is " S 7 42"; the state S is skipped
// and 7 returned. An empty text, as left by a stat file that could not be opened, has no
// parenthesis and gives nothing.
std::optional<std::int32_t> SysctlProcessLister::parentOf(const std::string& stat) {
  // "pid (command) state ppid ...": the command may hold blanks and parentheses, so the
  // fields after it are found from its last closing parenthesis.
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::string_view rest(stat);
  rest.remove_prefix(close + 1);
  const auto skipBlanks = [&] {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  };
  skipBlanks();
  const std::size_t stateEnd = rest.find(' ');
  if (stateEnd == std::string_view::npos) return std::nullopt;
  rest.remove_prefix(stateEnd);
  skipBlanks();
  return number(rest.substr(0, rest.find(' ')));
}

std::vector<ProcessEntry> SysctlProcessLister::list() const {
  std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
  if (!proc) return {};
  const ResponsibleCall responsible = responsibleCall();
  std::vector<ProcessEntry> entries;
  while (const dirent* entry = ::readdir(proc.get())) {
    const std::optional<std::int32_t> pid = number(entry->d_name);
    if (!pid) continue;
    std::ifstream file("/proc/" + std::string(entry->d_name) + "/stat");
    const std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // A process that ended while the table was read is left out.
    const std::optional<std::int32_t> ppid = parentOf(stat);
    if (!ppid) continue;
    ProcessEntry listed{*pid, *ppid, std::nullopt};
    if (responsible) {
      const int named = responsible(*pid);
      // Zero and negative answers are not process ids, so the field stays empty for them.
      if (named > 0) listed.responsible = named;
    }
    entries.push_back(listed);
  }
  return entries;
}

}  // namespace qmaudio::platform
