#pragma once

// How clients reach the server on the session bus, as plain strings: the command-line client speaks to the
// bus without Qt, so that it starts in a few milliseconds.
namespace busNames::raw {
inline constexpr char Service[] = "TarnwickExt.intDownload";
inline constexpr char Path[] = "/TarnwickExt/intDownload";
inline constexpr char Interface[] = "TarnwickExt._intDownload";
inline constexpr char GetFile[] = "getFile";
inline constexpr char FailureError[] = "TarnwickExt.Error.Failure";
} // namespace busNames::raw
