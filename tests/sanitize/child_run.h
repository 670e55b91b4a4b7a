// A demonstration case in a process of its own, whose output the parent
// reads: the test binary runs itself again with VANDREL_SANITIZE_CASE
// naming the case, and a global test environment (ChildCase below) runs
// that case before any test and ends the process. The sanitizer ends the
// child at its first report; the parent checks the report and says in one
// line what it showed.
#pragma once

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

extern char** environ;

namespace sanitize_test {

struct ChildRun {
  int exit_code = -1;  // -1: did not exit normally (signal)
  std::string output;  // stdout and stderr, interleaved
};

// In a child (VANDREL_SANITIZE_CASE set): runs the case of that name with
// `run`, which returns false for a name it does not know, and ends the
// process with status 0 (or 3 for an unknown case) unless the sanitizer
// ended it first. Register one with ::testing::AddGlobalTestEnvironment.
class ChildCase : public ::testing::Environment {
 public:
  explicit ChildCase(bool (*run)(const std::string& name)) : run_(run) {}
  void SetUp() override {
    const char* name = std::getenv("VANDREL_SANITIZE_CASE");
    if (!name) return;
    const bool known = run_(name);
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(known ? 0 : 3);
  }

 private:
  bool (*run_)(const std::string& name);
};

// Runs this binary again with VANDREL_SANITIZE_CASE=case_name added to the
// current environment (and the calling test selected, so that the global
// environments are set up).
inline ChildRun run_child(const std::string& case_name) {
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string child_test = std::string(test->test_suite_name()) + "." + test->name();
  ChildRun run;
  int fds[2];
  if (pipe(fds) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return run;
  }
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    if (std::string(*e).rfind("VANDREL_SANITIZE_CASE=", 0) != 0) env_text.emplace_back(*e);
  }
  env_text.push_back("VANDREL_SANITIZE_CASE=" + case_name);
  std::vector<char*> env;
  for (std::string& s : env_text) env.push_back(s.data());
  env.push_back(nullptr);
  std::string filter = std::string("--gtest_filter=") + child_test;
  std::string exe = "/proc/self/exe";
  char* argv[] = {exe.data(), filter.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addclose(&actions, fds[1]);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, env.data());
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (spawned != 0) {
    close(fds[0]);
    ADD_FAILURE() << "posix_spawn: " << std::strerror(spawned);
    return run;
  }
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) run.output.append(buf, std::size_t(n));
  }
  close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// The sanitizer's report in a child's output: from its first line
// ("==<pid>==ERROR: ..." or "WARNING: ThreadSanitizer: ..."), at most 64 KiB.
inline std::string report_of(const std::string& output) {
  std::size_t at = output.find("==ERROR: ");
  if (at == std::string::npos) at = output.find("WARNING: ThreadSanitizer: ");
  if (at == std::string::npos) return "";
  at = output.rfind('\n', at);
  at = at == std::string::npos ? 0 : at + 1;
  return output.substr(at, 64 * 1024);
}

// Whether `text` matches `pattern`, a POSIX extended expression in which
// ".*" spans anything, newlines included (as in GoogleTest's death-test
// expressions). The pieces between the ".*" are matched one after another:
// the standard library's matcher recurses once per character that ".*"
// covers, which a report of a few kilobytes turns into a stack overflow.
inline bool matches(const std::string& text, const std::string& pattern) {
  std::size_t from = 0, begin = 0;
  while (true) {
    const std::size_t stop = pattern.find(".*", begin);
    const std::string piece = pattern.substr(begin, stop == std::string::npos ? std::string::npos : stop - begin);
    if (!piece.empty()) {
      std::smatch m;
      if (!std::regex_search(text.begin() + std::ptrdiff_t(from), text.end(), m,
                             std::regex(piece, std::regex::extended)))
        return false;
      from += std::size_t(m.position(0) + m.length(0));
    }
    if (stop == std::string::npos) return true;
    begin = stop + 2;
  }
}

// The first kernel source line at or after `from` in a report's stacks:
// "mainloop.h:231", past the architecture layer's wrappers (arch.h).
inline std::string kernel_site(const std::string& report, std::size_t from) {
  for (std::size_t at = report.find("vandrel/", from); at != std::string::npos; at = report.find("vandrel/", at + 1)) {
    std::size_t end = at + 8;
    while (end < report.size() && (std::isalnum(static_cast<unsigned char>(report[end])) || report[end] == '_' ||
                                   report[end] == '.' || report[end] == ':'))
      ++end;
    const std::string site = report.substr(at + 8, end - at - 8);
    if (site.find(".h:") != std::string::npos && site.rfind("arch.h:", 0) != 0) return site;
  }
  return "?";
}

// The first match of `pattern` in `text` at or after `from`, group
// `group`; "" if none. `end` receives where the match ends.
inline std::string first_match(const std::string& text, const std::string& pattern, int group = 1, std::size_t from = 0,
                               std::size_t* end = nullptr) {
  std::smatch m;
  if (from > text.size() ||
      !std::regex_search(text.begin() + std::ptrdiff_t(from), text.end(), m, std::regex(pattern, std::regex::extended)))
    return "";
  if (end) *end = from + std::size_t(m.position(0) + m.length(0));
  return m[group].str();
}

// The demonstration's one line: "<stage> demonstration <case>: <what> —
// reported as expected".
inline void say_shown(const char* stage, const std::string& name, const std::string& what) {
  std::printf("%s demonstration %s: %s \u2014 reported as expected\n", stage, name.c_str(), what.c_str());
  std::fflush(stdout);
}

}  // namespace sanitize_test
