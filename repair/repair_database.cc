#include "repair/repair_database.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>

#include "platform/file_lock.h"

namespace hvq {

std::string BuildCompactionAttributes(const std::string& folder) {
  std::string text;
  text += "COMPACT_DB=";
  text += folder;
  text += "data.mdb ";
  text += folder;
  text += "data_repair.mdb General;PWD=";
  text += kDatabasePassword;
  text += ";DataDirectory=";
  text += folder;
  text += ";MaxScanRows=20";
  // The text's own terminator, then the empty entry that ends the list.
  text.push_back('\0');
  text.push_back('\0');
  return text;
}

RepairEnvironment DefaultRepairEnvironment(MessageSink& messages) {
  RepairEnvironment env;
  env.exe_name = [] { return Result<std::string>(ExeName()); };
  env.files = &PosixFileOps();
  env.installer = &OdbcInstaller();
  env.messages = &messages;
  return env;
}

namespace {

// One run in one folder. The locks live as long as the object; the caller
// shows the outcome after it is gone.
class RepairRun {
 public:
  RepairRun(const RepairEnvironment& env, std::string folder)
      : env_(env),
        files_(*env.files),
        folder_(std::move(folder)),
        database_file_(folder_ + kDatabaseFileName),
        repair_file_(folder_ + kRepairFileName) {}

  // True when the run ends with the success message.
  bool Run();

 private:
  void Step(RepairStep step) {
    if (env_.on_step) env_.on_step(step);
  }
  bool LockFolder();
  void ClearRepairPath();
  bool CallDriver();
  bool KeepOriginal(const std::string& target);
  bool Replace();
  // The file to replace: data.mdb, or the file a link of that name names;
  // empty when it is no longer the file that was held.
  std::string ReplacementTarget();

  const RepairEnvironment& env_;
  FileOps& files_;
  const std::string folder_;
  const std::string database_file_;
  const std::string repair_file_;
  std::unique_ptr<FileLock> folder_lock_;
  std::unique_ptr<FileLock> database_lock_;
  bool keep_original_ = false;  // the copy lacks some of the original
};

bool RepairRun::LockFolder() {
  // The folder as given, without the trailing '/' (except for "/").
  std::string dir =
      folder_.size() > 1 ? folder_.substr(0, folder_.size() - 1) : folder_;
  Result<std::unique_ptr<FileLock>> lock =
      FileLock::TryAcquire(dir, FileLock::Kind::kFolder);
  if (!lock.ok() && lock.status().code() == StatusCode::kBusy) {
    Step(RepairStep::kWaitingForFolder);
    lock = FileLock::Acquire(dir, FileLock::Kind::kFolder, env_.lock_wait);
  }
  if (!lock.ok()) return false;
  folder_lock_ = std::move(*lock);
  Step(RepairStep::kFolderLocked);
  return true;
}

// Makes room for the driver's output at data_repair.mdb. Only called with
// data.mdb present, so nothing found there is the only copy of the data.
void RepairRun::ClearRepairPath() {
  struct stat st;
  if (::lstat(repair_file_.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    if (::rmdir(repair_file_.c_str()) == 0 || errno == ENOENT) return;
    // A folder with contents: kept, under a name of its own.
    std::string kept = repair_file_ + ".kept-XXXXXX";
    if (::mkdtemp(kept.data()) == nullptr) return;
    if (::rename(repair_file_.c_str(), kept.c_str()) != 0) {
      ::rmdir(kept.c_str());
    }
    return;
  }
  // A regular file is a left-over; a link (dangling or not) is removed
  // itself, never what it names; so is a fifo, socket or device node.
  (void)files_.DeleteFile(repair_file_);
}

bool RepairRun::CallDriver() {
  const std::string attributes = BuildCompactionAttributes(folder_);
  std::optional<HeldLockHandover> handover;
  if (database_lock_ != nullptr) handover.emplace(*database_lock_);
  const int result =
      env_.installer->ConfigDataSource(kOdbcAddDsn, kAccessDriver, attributes);
  handover.reset();
  Step(RepairStep::kDriverReturned);
  if ((static_cast<unsigned>(result) & 0xFFFFu) != 1u) return false;
  keep_original_ =
      env_.installer->PostedMessage().rfind(kCompactedWithLossesNotice, 0) == 0;
  return true;
}

// Links `target` (the damaged original) under a name of its own beside it,
// never replacing a file, and flushes the folder.
bool RepairRun::KeepOriginal(const std::string& target) {
  const std::string dir = ExtractFilePath(target);
  char stamp[32];
  std::time_t now = std::time(nullptr);
  std::tm local;
  if (::localtime_r(&now, &local) == nullptr ||
      std::strftime(stamp, sizeof(stamp), "%Y%m%d-%H%M%S", &local) == 0) {
    return false;
  }
  for (int n = 1; n <= 100; ++n) {
    std::string name = dir + kDamagedFilePrefix + stamp;
    if (n > 1) name += "-" + std::to_string(n);
    name += ".mdb";
    Status linked = files_.Link(target, name);
    if (linked.code() == StatusCode::kAlreadyExists) continue;
    if (!linked.ok()) return false;
    // Not flushed: the link stays (it only adds a name), data.mdb as well.
    if (!files_.SyncDir(dir.empty() ? "." : dir).ok()) return false;
    Step(RepairStep::kOriginalKept);
    return true;
  }
  return false;
}

std::string RepairRun::ReplacementTarget() {
  // data.mdb was missing when the run began: nothing was held.
  if (database_lock_ == nullptr) return database_file_;
  struct stat link_st, st;
  if (::lstat(database_file_.c_str(), &link_st) != 0 ||
      ::stat(database_file_.c_str(), &st) != 0 ||
      st.st_dev != database_lock_->device() ||
      st.st_ino != database_lock_->inode()) {
    return "";
  }
  if (!S_ISLNK(link_st.st_mode)) return database_file_;
  char resolved[PATH_MAX];
  if (::realpath(database_file_.c_str(), resolved) == nullptr) return "";
  return resolved;
}

bool RepairRun::Replace() {
  const std::string target = ReplacementTarget();
  bool replaced = false;
  if (keep_original_ && (target.empty() || !KeepOriginal(target))) {
    // The copy lacks part of the original: without the original kept,
    // data.mdb stays as it is.
  } else if (target == database_file_) {
    replaced = SafeReplace(files_, repair_file_, database_file_).replaced;
  } else if (!target.empty()) {
    // The file a link names is replaced in its own folder; the link stays.
    replaced = ReplaceWithCopy(repair_file_, target).ok();
  }
  // Replaced: data.mdb is the complete compacted file even if flushing the
  // folder failed afterwards (the old or the new file survives a crash,
  // both whole), so the repair is reported as done. Not replaced: data.mdb
  // is exactly as it was; the compacted copy is dropped.
  if (files_.FileExists(repair_file_)) (void)files_.DeleteFile(repair_file_);
  if (replaced) Step(RepairStep::kReplaced);
  return replaced;
}

bool RepairRun::Run() {
  if (!LockFolder()) return false;
  (void)RemoveStaleTemporaries(repair_file_);

  if (!files_.FileExists(database_file_)) {
    // Without data.mdb beside it, the scratch file may be the only copy of
    // the data (a replacement that never finished): leave it for the user.
    if (files_.FileExists(repair_file_)) return false;
  } else {
    Result<std::unique_ptr<FileLock>> lock = FileLock::Acquire(
        database_file_, FileLock::Kind::kFile, env_.lock_wait);
    if (!lock.ok()) return false;
    database_lock_ = std::move(*lock);
    Step(RepairStep::kDatabaseLocked);
    ClearRepairPath();
  }
  Step(RepairStep::kFolderCleared);

  if (!CallDriver()) {
    if (files_.FileExists(repair_file_)) (void)files_.DeleteFile(repair_file_);
    return false;
  }
  if (!files_.FileExists(repair_file_)) return true;
  return Replace();
}

}  // namespace

void RepairDatabase(const RepairEnvironment& env) {
  Result<std::string> exe = env.exe_name();
  if (!exe.ok()) {
    env.messages->ShowMessage(kFailureMessage);
    return;
  }
  bool succeeded = false;
  {
    RepairRun run(env, ExtractFilePath(*exe));
    succeeded = run.Run();
  }
  env.messages->ShowMessage(succeeded ? kSuccessMessage : kFailureMessage);
}

}  // namespace hvq
