#pragma once

#include "busnames.h"

#include <QString>

// How clients reach the server on the session bus.
namespace busNames {
inline const QString Service = QString::fromLatin1(raw::Service);
inline const QString Path = QString::fromLatin1(raw::Path);
inline const QString Interface = QString::fromLatin1(raw::Interface);
inline const QString FailureError = QString::fromLatin1(raw::FailureError);
} // namespace busNames
