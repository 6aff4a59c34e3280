// The repair: compacts data.mdb in the program's folder through the ODBC
// installer's Access driver and puts the compacted file in its place.
//
// Contract, for the program folder F (the executable's folder, with its
// trailing '/'):
//  - One run at a time per folder: a run holds flock on F itself. A run that
//    finds F held waits up to lock_wait, then ends with the failure message
//    having touched nothing.
//  - F"data.mdb" is held (platform/file_lock.h) from before the driver reads
//    it until its replacement is durable, so programs that lock before they
//    write cannot write in between; the lock is handed to the driver, which
//    runs in this process. A database in use for longer than lock_wait ends
//    the run with the failure message, nothing touched.
//  - Temporary files of earlier, killed compactions (".data_repair.mdb.tmp-*"
//    that no live writer holds) are removed first.
//  - A stale F"data_repair.mdb" is cleared before the driver is called,
//    unless F"data.mdb" is missing: then that file may hold the only copy of
//    the data, it is left alone and the run ends with the failure message.
//    A symbolic link of that name is removed (never what it names), an empty
//    folder removed, a folder with contents moved aside to
//    "data_repair.mdb.kept-XXXXXX".
//  - The driver is asked to compact F"data.mdb" into F"data_repair.mdb".
//    Only a result whose low 16 bits equal 1 is success.
//  - On success the compacted file replaces data.mdb through SafeReplace;
//    data.mdb is never missing, and is either unchanged or the complete
//    compacted file, with its mode, owner and group. When data.mdb is a
//    symbolic link the file it names is replaced, in its own folder, and the
//    link stays. If the replacement cannot be made (including owner or group
//    that this user cannot keep, or a data.mdb replaced meanwhile by someone
//    who ignored the lock), the scratch file is removed and the failure
//    message shown. Success without a scratch file leaves data.mdb unchanged
//    and shows the success message.
//  - When the driver says it compacted a damaged database with losses
//    (a posted message beginning with kCompactedWithLossesNotice), the
//    damaged original is kept before the copy takes its place: a hard link
//    "data_damaged_YYYYMMDD-HHMMSS.mdb" (local time; "-2", "-3", ... added
//    rather than replace any file) in the folder of the file replaced, the
//    folder flushed. If it cannot be kept, data.mdb is not replaced and the
//    failure message is shown. Otherwise the success message.
//  - On failure any scratch file is removed.
//  - Exactly one message is shown per run, after every lock is released.
#ifndef HVQ_REPAIR_REPAIR_DATABASE_H_
#define HVQ_REPAIR_REPAIR_DATABASE_H_

#include <chrono>
#include <functional>
#include <string>

#include "platform/file_ops.h"
#include "platform/messages.h"
#include "platform/odbc_installer.h"
#include "platform/program_path.h"
#include "platform/status.h"

namespace hvq {

inline constexpr char kDatabaseFileName[] = "data.mdb";
inline constexpr char kRepairFileName[] = "data_repair.mdb";
// Beginning of the name under which a damaged original is kept.
inline constexpr char kDamagedFilePrefix[] = "data_damaged_";
inline constexpr char kAccessDriver[] = "Microsoft Access Driver (*.mdb)";
// The database's password, a fixed value of the build.
inline constexpr char kDatabasePassword[] = "pinrok36248153xuvqz";

// The outcome messages, code page 950 bytes.
// "資料庫修護成功！"
inline constexpr char kSuccessMessage[] =
    "\xb8\xea\xae\xc6\xae\x77\xad\xd7\xc5\x40\xa6\xa8\xa5\x5c\xa1\x49";
// "資料庫修護失敗！"
inline constexpr char kFailureMessage[] =
    "\xb8\xea\xae\xc6\xae\x77\xad\xd7\xc5\x40\xa5\xa2\xb1\xd1\xa1\x49";

// The COMPACT_DB attribute text for `folder` (which ends with '/'), followed
// by its terminating NUL and the NUL that ends the attribute list.
std::string BuildCompactionAttributes(const std::string& folder);

// Points of a run, reported to RepairEnvironment::on_step.
enum class RepairStep {
  kWaitingForFolder,  // another run holds the folder; this one waits
  kFolderLocked,
  kDatabaseLocked,
  kFolderCleared,   // left-overs removed; the driver is called next
  kDriverReturned,  // the database is still held
  kOriginalKept,    // a damaged original is kept beside the copy
  kReplaced,        // durable; the locks are released next
};

// What the repair uses of the platform; tests substitute each piece.
struct RepairEnvironment {
  std::function<Result<std::string>()> exe_name;
  FileOps* files = nullptr;
  Installer* installer = nullptr;
  MessageSink* messages = nullptr;
  // How long a run waits for another run, or another program, to let go of
  // the folder or the database.
  std::chrono::milliseconds lock_wait{2000};
  // Called at each RepairStep when set (tests pause runs there).
  std::function<void(RepairStep)> on_step;
};

// The real platform, reporting through `messages`.
RepairEnvironment DefaultRepairEnvironment(MessageSink& messages);

// Runs one repair and reports its outcome through env.messages.
void RepairDatabase(const RepairEnvironment& env);

}  // namespace hvq

#endif  // HVQ_REPAIR_REPAIR_DATABASE_H_
