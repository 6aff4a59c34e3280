// Test helpers for whole repairs with unixODBC's installer and the real
// driver: a program folder with the driver registered, a repair run in a
// child process that can be held at any RepairStep, and a database made by
// the engine's tool.
#ifndef HVQ_REPAIR_TESTING_REAL_REPAIR_H_
#define HVQ_REPAIR_TESTING_REAL_REPAIR_H_

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>

#include "platform/testing/dump_compare.h"
#include "platform/testing/temp_dir.h"
#include "repair/repair_database.h"
#include "repair/testing/child_process.h"

namespace hvq::testing {

// Writes an odbcinst.ini naming `setup_library` as the Access driver.
inline std::string RegisterDriver(const TempDir& tmp,
                                  const std::string& setup_library) {
  const std::string sysini = tmp.MakeSubdir("odbc");
  WriteFile(sysini + "odbcinst.ini",
            "[Microsoft Access Driver (*.mdb)]\nDriver=" + setup_library +
                "\nSetup=" + setup_library + "\n");
  WriteFile(sysini + "odbc.ini", "");
  return sysini;
}

// A repair of `folder` in a child process. The child reports each step it
// reaches; at `pause_at` it waits until Release() (or Finish()).
class RepairChild {
 public:
  struct Options {
    std::optional<RepairStep> pause_at;
    std::chrono::milliseconds lock_wait{10000};
    std::function<void()> in_child;  // runs in the child first
  };

  RepairChild(const std::string& sysini, const std::string& folder,
              const Options& options) {
    int steps[2], go[2], result[2];
    if (::pipe(steps) != 0 || ::pipe(go) != 0 || ::pipe(result) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(steps[0]);
      ::close(go[1]);
      ::close(result[0]);
      if (options.in_child) options.in_child();
      ::setenv("ODBCSYSINI", sysini.c_str(), 1);
      Sink sink;
      RepairEnvironment env = DefaultRepairEnvironment(sink);
      env.exe_name = [&] { return Result<std::string>(folder + "HVQ_Repair"); };
      env.lock_wait = options.lock_wait;
      env.on_step = [&](RepairStep step) {
        char c = static_cast<char>('0' + static_cast<int>(step));
        (void)!::write(steps[1], &c, 1);
        if (options.pause_at == step) (void)!::read(go[0], &c, 1);
      };
      RepairDatabase(env);
      (void)!::write(result[1], sink.shown.data(), sink.shown.size());
      ::_exit(0);
    }
    ::close(steps[1]);
    ::close(go[0]);
    ::close(result[1]);
    steps_ = steps[0];
    go_ = go[1];
    result_ = result[0];
  }
  ~RepairChild() { (void)Finish(); }
  RepairChild(const RepairChild&) = delete;
  RepairChild& operator=(const RepairChild&) = delete;

  // Reads the child's steps until `step`; false when it ended before.
  bool WaitForStep(RepairStep step) {
    char c;
    while (::read(steps_, &c, 1) == 1) {
      if (c == '0' + static_cast<int>(step)) return true;
    }
    return false;
  }
  void Release() {
    if (go_ >= 0) {
      (void)!::write(go_, "g", 1);
    }
  }
  // Lets the child run to its end; the message it showed, or
  // "<child crashed>" / "<killed>".
  std::string Finish() {
    if (pid_ <= 0) return finished_;
    if (go_ >= 0) ::close(go_);
    go_ = -1;
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = ::read(result_, buf, sizeof buf)) > 0) out.append(buf, n);
    ::close(result_);
    ::close(steps_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    if (WIFSIGNALED(status)) {
      finished_ = "<killed>";
    } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      finished_ = "<child crashed>";
    } else {
      finished_ = out;
    }
    return finished_;
  }

 private:
  class Sink : public MessageSink {
   public:
    void ShowMessage(std::string_view text) override { shown.append(text); }
    std::string shown;
  };
  pid_t pid_ = -1;
  int steps_ = -1, go_ = -1, result_ = -1;
  std::string finished_;
};

// `jettool dump` of `file` with its rows in any order (a compacted copy
// stores them in primary-key order), or a line saying the dump failed.
inline std::string DumpRows(const std::string& jettool,
                            const std::string& file) {
  int rc = 0;
  std::string out = RunCommand(
      ShellQuote(jettool) + " dump " + ShellQuote(file) + " 2>&1", &rc);
  return rc == 0 ? RowOrderFree(out) : "<dump failed: " + out + ">";
}

// True when `jettool check` finds no problem in `file`.
inline bool PassesCheck(const std::string& jettool, const std::string& file) {
  int rc = 0;
  RunCommand(ShellQuote(jettool) + " check " + ShellQuote(file) + " 2>&1", &rc);
  return rc == 0;
}

// Makes a small database with `jettool generate`; empty string on success,
// else the tool's output.
inline std::string GenerateDatabase(const std::string& jettool,
                                    const std::string& path, int rows,
                                    int seed) {
  int rc = 0;
  std::string out = RunCommand(
      ShellQuote(jettool) + " generate " + ShellQuote(path) + " --rows " +
          std::to_string(rows) + " --seed " + std::to_string(seed) + " 2>&1",
      &rc);
  return rc == 0 ? "" : out;
}

}  // namespace hvq::testing

#endif  // HVQ_REPAIR_TESTING_REAL_REPAIR_H_
