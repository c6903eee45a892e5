// The one place that turns a failed system call into message text: "<op> <path>: <reason>".
#pragma once

#include <cerrno>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tidefold {

// Lower-case reason text for an errno value, e.g. "no such file or directory".
std::string errnoText(int err);

// Error{"<op> <path>: <reason>", err}.
Error sysError(std::string_view op, std::string_view path, int err);

// The process itself ran short (of descriptors or memory): the failure says nothing about the
// file it was about, and must not be taken for that file missing or unreadable.
inline bool outOfResources(int err) { return err == EMFILE || err == ENFILE || err == ENOMEM; }

// A path holding a NUL byte would be cut short by the kernel; such paths fail as invalid instead.
inline bool hasNul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

}  // namespace tidefold
