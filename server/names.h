#pragma once

#include <QString>

// How clients reach the server on the session bus.
namespace busNames {
inline const QString Service = QStringLiteral("TarnwickExt.intDownload");
inline const QString Path = QStringLiteral("/TarnwickExt/intDownload");
inline const QString Interface = QStringLiteral("TarnwickExt._intDownload");
inline const QString BusyError = QStringLiteral("TarnwickExt.Error.Busy");
inline const QString FailureError = QStringLiteral("TarnwickExt.Error.Failure");
} // namespace busNames
