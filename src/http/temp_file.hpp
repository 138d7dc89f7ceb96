#pragma once
// Temporary files that have no name: request bodies and replies that outgrow memory.
#include "base/error.hpp"
#include "base/file_descriptor.hpp"

namespace zarvo::http {

// An empty file in the temp directory ($TMPDIR, else /tmp) that has no name at any
// moment (O_TMPFILE), or, where the file system cannot do that, one whose name is
// removed right after it is made. Nothing stays on disk once the descriptor is closed,
// also when the process is killed.
base::Result<base::FileDescriptor> openUnnamedTempFile();

}  // namespace zarvo::http
