// The ODBC installer call that hands a request to a driver's setup library.
//
// Installer::ConfigDataSource mirrors SQLConfigDataSource: `attributes` is the
// attribute list exactly as handed over, i.e. each attribute followed by a
// NUL and the list ended by one further NUL. The return value is the
// installer's BOOL, unmodified; callers decide what counts as success.
#ifndef HVQ_PLATFORM_ODBC_INSTALLER_H_
#define HVQ_PLATFORM_ODBC_INSTALLER_H_

#include <cstdint>
#include <string>

namespace hvq {

inline constexpr uint16_t kOdbcAddDsn = 1;  // ODBC_ADD_DSN

// How our Access driver's message begins when it compacted a damaged
// database and the copy lacks some of it (listed in its MSysCompactError
// table): posted while the request still succeeds.
inline constexpr char kCompactedWithLossesNotice[] = "compacted with losses: ";

class Installer {
 public:
  virtual ~Installer() = default;
  virtual int ConfigDataSource(uint16_t request, const std::string& driver,
                               const std::string& attributes) = 0;
  // The first message the driver posted during the last ConfigDataSource
  // (SQLInstallerError), or "" when it posted none.
  virtual std::string PostedMessage() { return std::string(); }
};

// unixODBC's libodbcinst. The driver is looked up in odbcinst.ini (in
// $ODBCSYSINI when set, which unixODBC reads once per process).
Installer& OdbcInstaller();

}  // namespace hvq

#endif  // HVQ_PLATFORM_ODBC_INSTALLER_H_
